// Stand-in for /usr/bin/osascript on the Linux build: runs Tidewire's send scripts against the
// simulated Messages (see sim/messages_scripting.h).

#include "sim/messages_scripting.h"
#include "sim/simulated_permissions.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // The Automation prompt scripts are answered by the simulated privacy settings.
    if (const auto prompt = sim::runPermissionPromptScript(arguments)) {
        std::fwrite(prompt->standardOutput.constData(), 1, size_t(prompt->standardOutput.size()), stdout);
        std::fwrite(prompt->standardError.constData(), 1, size_t(prompt->standardError.size()), stderr);
        return prompt->exitStatus;
    }
    const messages_sim::RunResult result = messages_sim::runOsascript(arguments);
    std::fwrite(result.standardOutput.constData(), 1, size_t(result.standardOutput.size()), stdout);
    std::fwrite(result.standardError.constData(), 1, size_t(result.standardError.size()), stderr);
    return result.exitStatus;
}
