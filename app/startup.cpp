#include "app/startup.h"

#include "logging/constants/app_helpers.h"
#include "logging/scribe_center.h"
#include "permissions/permissions_manager.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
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
