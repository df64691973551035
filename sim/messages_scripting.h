#pragma once
// The scripting side of the simulated Messages: what osascript and Messages do when a send script
// runs. The script is read statement by statement (sim/applescript_reader.h: what Messages'
// scripting understands), a script it cannot read is refused the way osascript refuses a script it
// cannot compile, and what the script says is applied to the store; failures are reported as
// osascript prints them. Configured through sim/messages_config.h.

#include <QByteArray>
#include <QStringList>

namespace messages_sim {

struct RunResult {
    int exitStatus = 0;
    QByteArray standardOutput;
    QByteArray standardError;
};

// One osascript run: `arguments` are the command-line arguments after the program name.
RunResult runOsascript(const QStringList& arguments);

}  // namespace messages_sim
