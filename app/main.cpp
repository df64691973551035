// tidewire: the bridge between the CRM's conversations and Messages.

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "app/create_report_view.h"
#include "app/login_item_helper.h"
#include "app/menu_bar_extra.h"
#include "app/shell_actions.h"
#include "app/shutdown_signals.h"
#include "app/startup.h"
#include "app/updater.h"
#include "app/upkeep_delegates.h"
#include "crm/connection_manager.h"
#include "crm/crm_client.h"
#include "crm/crm_link_runner.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "permissions/permissions_manager.h"
#include "platform/accessibility.h"
#include "platform/emoji_recents.h"
#include "platform/file_change_watch.h"
#include "platform/process.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"
#include "sim/messages_setup.h"
#include "sim/simulated_permissions.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <cstdio>
#include <memory>

namespace {

// Without a display the application runs on Qt's offscreen platform: no windows appear, the link
// and the monitor work as usual.
bool chooseOffscreenWhenNoDisplay() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return qgetenv("QT_QPA_PLATFORM") == "offscreen";
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

// Starts the bridge for a location: the monitor (which decides itself whether it runs) and the
// backend connection.
void startBridge(const QString& locationId) { ConnectionManager::shared().start(locationId); }

void quitGracefully() {
    // Nothing that ends from here on can reach the backend: the journal keeps what was under way
    // for the next start.
    if (OutboundJournal* journal = CRMClient::shared().outbound().journal()) journal->stopRecordingOutcomes();
    CRMLinkRunner::stop([] { QCoreApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
    const bool offscreen = chooseOffscreenWhenNoDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(Constants::appName());
    QApplication::setApplicationVersion(Constants::appVersion());
    // A tray application: closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // What the settings store cannot read or write is reported in the log.
    platform::UserDefaults::setWarningHook([](const QString& warning) { logger.warning(warning); });

    // Signals are caught before anything else happens, so a stop request is never lost.
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &app, [](int sig) {
        logger.info(QStringLiteral("tidewireApp - Received signal %1, shutting down").arg(sig));
        quitGracefully();
    });

    // The privacy settings of this machine: the simulated Mac's.
    static sim::SimulatedPermissions simulatedPermissions;
    PermissionsManager::shared().setPlatform(&simulatedPermissions);

    logger.info("tidewireApp.init() - Starting " + Constants::versionString());
    logger.info("tidewireApp.init() - " + Constants::osVersion());

    // The Accessibility facilities: on this build, Messages is the simulated one, set up from its
    // configuration file; its databases are there from the start, as on a Mac where Messages has
    // run once.
    const auto simulatedMessages = messages_sim::startSimulatedMessages(messages_sim::loadConfig());
    platform::ax::setAccessibility(simulatedMessages);
    platform::emoji_recents::setRecencyRuntime(simulatedMessages->emojiRecents());

    // The Messages database monitor hands its events to the CRM link on the main thread.
    MessagesMonitor::shared().setFullDiskAccessProbe(
        [] { return PermissionsManager::shared().checkFullDiskAccessPermission(); });
    // New rows are polled as soon as chat.db changes; the timer stays as the fallback.
    MessagesMonitor::shared().setChangeWatchFactory(platform::makeSystemFileChangeWatch);
    MessagesMonitor::shared().setEventSink(&CRMClient::shared(), &CRMClient::shared());

    // Each send-message is carried out at most once per hlMessageId, also across a crash: the
    // outbound journal in the support folder remembers what was done and what was under way.
    const std::shared_ptr<OutboundJournal> outboundJournal = OutboundJournal::open(
        OutboundJournal::optionsFrom(CRMClient::shared().tuning().outbound, OutboundJournal::defaultPath()));
    CRMClient::shared().outbound().setJournal(outboundJournal);

    // What the windows ask of the application.
    ShellActions& actions = ShellActions::shared();
    actions.startConnection = startBridge;
    actions.startMonitoring = [] { MessagesMonitor::shared().startMonitoring(); };
    actions.stopMonitoring = [] { MessagesMonitor::shared().stopMonitoring(); };
    actions.setLoginItem = [](bool on) { LoginItemHelper::setLoginItem(on); };
    actions.showMainWindow = [] {
        if (AppDelegate* d = AppDelegate::shared()) d->showMainWindow();
    };
    actions.setRegularPolicy = [] { AppState::shared().setActivationPolicy(AppState::ActivationPolicy::regular); };
    actions.checkForUpdates = [] {
        AppDelegate::updaterDelegate().userDidClickCheckForUpdateButton = true;
        AppDelegate::updaterController().checkForUpdates();
    };
    actions.canCheckForUpdates = [] {
        Updater* updater = AppDelegate::updaterController().updater();
        return updater && updater->canCheckForUpdates();
    };
    actions.showReportWindow = [] { CreateReportWindowController::shared().showWindow(); };
    actions.quit = [] {
        logger.info(QStringLiteral("tidewireApp - Quit"));
        quitGracefully();
    };

    // The delegate first, so the start-up below always finds it.
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    QObject::connect(AppDelegate::updaterController().updater(), &Updater::canCheckForUpdatesChanged, &actions,
                     [&actions] { actions.postCanCheckForUpdatesChanged(); });

    MenuBarExtra menuBar(AppState::shared(), CRMClient::shared(), PermissionsManager::shared(),
                         platform::UserDefaults::standard(), actions);
    actions.closeKeyWindow = [&menuBar] { menuBar.closeDropDown(); };
    const bool hasTray = !offscreen && menuBar.show();
    if (!hasTray && !offscreen) logger.info(QStringLiteral("tidewireApp - No system tray on this display"));

    StartupEnvironment startup;
    startup.defaults = &platform::UserDefaults::standard();
    startup.permissions = &PermissionsManager::shared();
    startup.startConnection = startBridge;
    startup.backgroundUpdateCheck = [] {
        if (Updater* updater = AppDelegate::updaterController().updater()) updater->checkForUpdatesInBackground();
    };
    startup.setAccessoryPolicy = [hasTray, offscreen] {
        AppState::shared().setActivationPolicy(AppState::ActivationPolicy::accessory);
        // Without a tray the tray-only mode would leave nothing on screen: the window stands in.
        if (!hasTray && !offscreen) {
            if (AppDelegate* d = AppDelegate::shared()) d->showMainWindow();
        }
    };
    startup.setRegularPolicy = actions.setRegularPolicy;
    startup.showMainWindow = actions.showMainWindow;
    startup.setLoginItem = actions.setLoginItem;
    startup.updateCheckDelay = shellTuning().launchUpdateCheckDelay;
    // The start-up line says what the decision did: once it has been taken.
    runStartupDecision(startup, [offscreen, hasTray](StartMode mode) {
        StartupLine line;
        line.version = Constants::versionString();
        line.logPath = ScribeCenter::shared().logsDirectory() + "/ScribeKit.log";
        line.offscreen = offscreen;
        line.hasTray = hasTray;
        line.configured = mode == StartMode::configured;
        if (!line.configured) {
            line.locationIdMissing =
                platform::UserDefaults::standard().stringOr(QStringLiteral("crmLocationId")).trimmed().isEmpty();
            const PermissionsStatus status = PermissionsManager::shared().checkAllPermissions();
            for (const PermissionID id : permission_id::allCases)
                if (!status.value(id, false)) line.missingPermissions << id;
        }
        line.toolsDirectory = QCoreApplication::applicationDirPath() + "/../tools";
        line.defaultsPath = platform::UserDefaults::standard().filePath();
        std::printf("%s\n", qPrintable(startupLineText(line)));
        std::fflush(stdout);
    });

    const int status = QApplication::exec();
    // Script children still running (a send Messages hangs on, a permission prompt, an archive)
    // are ended by their pid, and nothing new starts: the threads waiting on them come free.
    platform::endRunningChildren(std::chrono::milliseconds(500));
    delegate.saveMainWindowPosition();
    // Work still running on the pool (permission probes, report archives) ends before the last line.
    QThreadPool::globalInstance()->waitForDone();
    // The monitor's queue ends before the process does (the client, its sink, is never destroyed).
    MessagesMonitor::shared().shutdown();
    // Conversation ids and watermarks changed just before the stop are committed.
    ConversationStore::shared().waitForPendingWrites();
    platform::StateStore::shared().flush();
    // Every setting changed up to here is on disk.
    platform::UserDefaults::standard().synchronize();
    // The journal's last records are on disk.
    if (outboundJournal) outboundJournal->waitForWrites();
    logger.info(QStringLiteral("tidewireApp - Stopped"));
    platform::emoji_recents::setRecencyRuntime(nullptr);
    platform::ax::setAccessibility(nullptr);
    ScribeCenter::shared().waitUntilWritten();
    return status;
}
