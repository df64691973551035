// tidewire: the bridge between the CRM's conversations and Messages.

#include "app/shutdown_signals.h"
#include "crm/crm_client.h"
#include "crm/crm_link_runner.h"
#include "logging/constants/app_helpers.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "permissions/permissions_manager.h"
#include "platform/accessibility.h"
#include "platform/emoji_recents.h"
#include "platform/user_defaults.h"
#include "sim/messages_database.h"
#include "sim/simulated_messages_app.h"
#include "sim/simulated_permissions.h"

#include <QCoreApplication>

#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Constants::appName());
    QCoreApplication::setApplicationVersion(Constants::appVersion());
    // What the settings store cannot read or write is reported in the log.
    platform::UserDefaults::setWarningHook([](const QString& warning) { logger.warning(warning); });

    // Signals are caught before anything else happens, so a stop request is never lost.
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &app, [](int sig) {
        logger.info(QStringLiteral("tidewireApp - Received signal %1, shutting down").arg(sig));
        CRMLinkRunner::stop([] { QCoreApplication::quit(); });
    });

    // The privacy settings of this machine: the simulated Mac's.
    static sim::SimulatedPermissions simulatedPermissions;
    PermissionsManager::shared().setPlatform(&simulatedPermissions);

    logger.info("tidewireApp.init() - Starting " + Constants::versionString());
    logger.info("tidewireApp.init() - " + Constants::osVersion());
    logger.info("tidewireApp.init() - Platform UUID: " +
                AppHelpers::ioPlatformUUID().value_or(QStringLiteral("unavailable")));

    // The Accessibility facilities: on this build, Messages is the simulated one.
    const auto simulatedMessages = std::make_shared<messages_sim::SimulatedMessagesApp>();
    platform::ax::setAccessibility(simulatedMessages);
    platform::emoji_recents::setRecencyRuntime(simulatedMessages->emojiRecents());
    // Its database is there from the start, as on a Mac where Messages has run once.
    QString chatDatabaseError;
    if (!messages_sim::ensureChatDatabase(&chatDatabaseError))
        logger.warning(QStringLiteral("tidewireApp.init() - Messages database could not be made: ") +
                       chatDatabaseError);

    // The Messages database monitor hands its events to the CRM link on the main thread.
    MessagesMonitor& monitor = MessagesMonitor::shared();
    monitor.setFullDiskAccessProbe([] { return PermissionsManager::shared().checkFullDiskAccessPermission(); });
    monitor.setEventSink(&CRMClient::shared(), &CRMClient::shared());
    // With a location the connection manager starts the monitor and the link; without one the
    // monitor still runs when monitoring is on (its events are settled without a frame).
    if (!CRMLinkRunner::startFromStoredLocation() &&
        platform::UserDefaults::standard().boolOr(MessagesMonitor::kMonitoringEnabledKey, false))
        monitor.startMonitoring();

    const int status = QCoreApplication::exec();
    // The monitor's queue ends before the process does (the client, its sink, is never destroyed).
    monitor.shutdown();
    // Conversation ids saved just before the stop still reach the user defaults.
    ConversationStore::shared().waitForPendingWrites();
    logger.info(QStringLiteral("tidewireApp - Stopped"));
    platform::emoji_recents::setRecencyRuntime(nullptr);
    platform::ax::setAccessibility(nullptr);
    ScribeCenter::shared().waitUntilWritten();
    return status;
}
