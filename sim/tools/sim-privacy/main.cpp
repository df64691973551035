// The simulated Mac's System Settings > Privacy & Security, from the command line: grants or
// revokes the permissions Tidewire asks for, the way a user switches them on a Mac, and shows them.
//
//   sim-privacy grant accessibility|full-disk-access|automation|all [more names]
//   sim-privacy revoke accessibility|full-disk-access|automation|all [more names]
//   sim-privacy status
//
// Accessibility and Automation (of Messages and System Events) are kept in the simulated privacy
// settings (~/Library/Preferences/com.tidewire.permissions-sim.json). Full Disk Access is what a
// Mac shows it as: whether ~/Library/Messages can be read, so granting makes that folder readable
// and revoking takes its permissions away (a process running as root reads it all the same).

#include "sim/simulated_permissions.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

const QString kMessages = QStringLiteral("com.apple.MobileSMS");
const QString kSystemEvents = QStringLiteral("com.apple.systemevents");

// Messages' folder in this home (where chat.db lives).
QString messagesDirectory() { return QDir::homePath() + QStringLiteral("/Library/Messages"); }

int usage() {
    std::fprintf(stderr,
                 "usage: sim-privacy grant|revoke accessibility|full-disk-access|automation|all ...\n"
                 "       sim-privacy status\n");
    return 2;
}

bool setFullDiskAccess(bool granted) {
    const QString dir = messagesDirectory();
    if (granted && !QDir().mkpath(dir)) return false;
    if (!QFileInfo::exists(dir)) return true;  // nothing to read: not granted anyway
    const QFile::Permissions readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    return QFile::setPermissions(dir, granted ? readable : QFile::Permissions());
}

bool fullDiskAccessGranted() { return QDir(messagesDirectory()).isReadable(); }

void printStatus() {
    const sim::PermissionsState s = sim::loadPermissionsState();
    auto word = [](bool on) { return on ? "granted" : "not granted"; };
    const bool automation = s.automation.value(kMessages) == QLatin1String("granted") &&
                            s.automation.value(kSystemEvents) == QLatin1String("granted");
    std::printf("accessibility: %s\nfull-disk-access: %s\nautomation: %s\n", word(s.accessibilityTrusted),
                word(fullDiskAccessGranted()), word(automation));
    std::printf("(settings: %s)\n", qPrintable(sim::permissionsStatePath()));
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    if (args.size() == 1 && args[0] == QLatin1String("status")) {
        printStatus();
        return 0;
    }
    if (args.size() < 2 || (args[0] != QLatin1String("grant") && args[0] != QLatin1String("revoke"))) return usage();
    const bool grant = args[0] == QLatin1String("grant");
    const QStringList known{QStringLiteral("accessibility"), QStringLiteral("full-disk-access"),
                            QStringLiteral("automation"), QStringLiteral("all")};
    for (const QString& name : args.mid(1))
        if (!known.contains(name)) return usage();
    const bool all = args.mid(1).contains(QStringLiteral("all"));
    auto named = [&](const char* name) { return all || args.mid(1).contains(QLatin1String(name)); };

    if (named("accessibility") || named("automation")) {
        sim::updatePermissionsState([&](sim::PermissionsState& s) {
            if (named("accessibility")) s.accessibilityTrusted = grant;
            if (named("automation")) {
                const QString answer = grant ? QStringLiteral("granted") : QStringLiteral("denied");
                s.automation.insert(kMessages, answer);
                s.automation.insert(kSystemEvents, answer);
                // Both targets are running, so the answer is read from them and not from memory.
                for (const QString& id : {kMessages, kSystemEvents})
                    if (!s.running.contains(id)) s.running << id;
            }
        });
    }
    if (named("full-disk-access") && !setFullDiskAccess(grant)) {
        std::fprintf(stderr, "sim-privacy: cannot change %s\n", qPrintable(messagesDirectory()));
        return 1;
    }
    if (named("full-disk-access") && !grant && fullDiskAccessGranted())
        std::printf("note: running as root, %s stays readable, so Full Disk Access still reads as granted\n",
                    qPrintable(messagesDirectory()));
    printStatus();
    return 0;
}
