// Stand-in for /usr/bin/osascript on the Linux build: runs Tidewire's send scripts against the
// simulated Messages (see sim/messages_scripting.h).

#include "sim/messages_scripting.h"
#include "sim/messages_store.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (!arguments.isEmpty() && arguments[0] == QLatin1String(messages_sim::kApplyLaterSwitch))
        return messages_sim::applyLater(arguments.mid(1));
    const messages_sim::RunResult result = messages_sim::runOsascript(arguments);
    std::fwrite(result.standardOutput.constData(), 1, size_t(result.standardOutput.size()), stdout);
    std::fwrite(result.standardError.constData(), 1, size_t(result.standardError.size()), stderr);
    return result.exitStatus;
}
