// tidewire: the bridge between the CRM's conversations and Messages.

#include "app/shutdown_signals.h"
#include "crm/crm_link_runner.h"
#include "logging/constants/app_helpers.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Constants::appName());
    QCoreApplication::setApplicationVersion(Constants::appVersion());

    logger.info("tidewireApp.init() - Starting " + Constants::versionString());
    logger.info("tidewireApp.init() - " + Constants::osVersion());
    logger.info("tidewireApp.init() - Platform UUID: " +
                AppHelpers::ioPlatformUUID().value_or(QStringLiteral("unavailable")));

    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &app, [](int sig) {
        logger.info(QStringLiteral("tidewireApp - Received signal %1, shutting down").arg(sig));
        CRMLinkRunner::stop([] { QCoreApplication::quit(); });
    });
    CRMLinkRunner::startFromStoredLocation();

    const int status = QCoreApplication::exec();
    logger.info(QStringLiteral("tidewireApp - Stopped"));
    ScribeCenter::shared().waitUntilWritten();
    return status;
}
