#include "app/startup.h"

#include "logging/constants/app_helpers.h"
#include "logging/scribe_center.h"
#include "permissions/permissions_manager.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent>

void runStartupDecision(StartupEnvironment env, std::function<void(StartMode)> decided) {
    const std::optional<QString> uuid = AppHelpers::ioPlatformUUID();
    logger.info("tidewireApp.init() - ioPlatformUUID: " +
                (uuid ? QStringLiteral("Optional(\"%1\")").arg(*uuid) : QStringLiteral("nil")));

    PermissionsManager* permissions = env.permissions;
    auto* watcher = new QFutureWatcher<bool>(QCoreApplication::instance());
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, env, decided] {
        watcher->deleteLater();
        const bool allGranted = watcher->result();
        const QString locationId = env.defaults->stringOr(QStringLiteral("crmLocationId"));
        const bool loginItem = env.defaults->boolOr(QStringLiteral("isLoginItem"), true);
        StartMode mode = StartMode::notSetUp;
        if (!locationId.isEmpty() && allGranted) {
            mode = StartMode::configured;
            if (env.startConnection) env.startConnection(env.defaults->stringOr(QStringLiteral("crmLocationId")));
            auto check = env.backgroundUpdateCheck;
            QTimer::singleShot(env.updateCheckDelay, QCoreApplication::instance(), [check] {
                if (check) check();
            });
            if (env.setAccessoryPolicy) env.setAccessoryPolicy();
        } else {
            if (env.setRegularPolicy) env.setRegularPolicy();
            if (env.showMainWindow) env.showMainWindow();
        }
        if (env.setLoginItem) env.setLoginItem(loginItem);
        if (decided) decided(mode);
    });
    watcher->setFuture(QtConcurrent::run([permissions] { return permissions->allPermissionsGranted(); }));
}

namespace {

QString permissionWord(PermissionID id) {
    switch (id) {
    case PermissionID::accessibility: return QStringLiteral("accessibility");
    case PermissionID::fullDiskAccess: return QStringLiteral("full-disk-access");
    case PermissionID::automation: return QStringLiteral("automation");
    }
    return {};
}

}  // namespace

QString startupLineText(const StartupLine& line) {
    QString where;
    if (line.offscreen) {
        where = QStringLiteral(" on the offscreen platform (no display found, so no window)");
    } else if (!line.hasTray) {
        where = QStringLiteral(" (window; this desktop has no tray)");
    } else if (line.configured) {
        where = QStringLiteral(" in the tray (its menu opens the window)");
    } else {
        where = QStringLiteral(" (tray icon and window)");
    }
    QString text = line.version + " is running" + where + "; log: " + line.logPath;
    if (line.configured || !line.offscreen) return text;

    // Not set up, and no window to do it in: say what is missing and how to set it up from here.
    QStringList missing;
    if (line.locationIdMissing) missing << QStringLiteral("a CRM location id");
    for (const PermissionID id : line.missingPermissions) missing << permissionWord(id);
    text += QStringLiteral("\nNot set up yet: missing ") + missing.join(QStringLiteral(", ")) + QStringLiteral(".");
    if (!line.missingPermissions.isEmpty()) {
        QStringList words;
        for (const PermissionID id : line.missingPermissions) words << permissionWord(id);
        const QString tool = QDir::cleanPath(line.toolsDirectory + "/sim-privacy");
        text += QStringLiteral("\n  Grant the permissions in the simulated Mac: ") + tool + " grant " +
                (words.size() == int(permission_id::allCases.size()) ? QStringLiteral("all") : words.join(' '));
    }
    if (line.locationIdMissing)
        text += QStringLiteral(
                    "\n  Store the location id: add \"crmLocationId\": \"<your location id>\" to the JSON object in ") +
                line.defaultsPath;
    text += QStringLiteral("\n  Then start tidewire again; or start it on a display to set it up in its window.");
    return text;
}
