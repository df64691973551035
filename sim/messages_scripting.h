#pragma once
// The scripting side of the simulated Messages: what osascript and Messages do when Tidewire's own
// scripts run. It knows exactly the three scripts Tidewire sends (any other script text is refused
// the way osascript refuses a script it cannot run), applies the rules they encode to the store
// and reports failures as osascript prints them. Configured through sim/messages_config.h.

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
