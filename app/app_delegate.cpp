#include "app/app_delegate.h"

#include "app/app_state.h"
#include "app/appcast_updater.h"
#include "app/content_view.h"
#include "app/old_installation_cleanup.h"
#include "app/shell_actions.h"
#include "app/upkeep_delegates.h"
#include "app/window_fit.h"
#include "crm/crm_client.h"
#include "permissions/permissions_manager.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

QPointer<AppDelegate>& sharedDelegate() {
    static QPointer<AppDelegate> delegate;
    return delegate;
}

constexpr const char* kWindowPositionKey = "mainWindowPosition";

// The main window: closing it only hides it; the same window comes back, where it was left, also
// after a restart. Ctrl+W closes it, Ctrl+Q quits.
class MainWindow : public QWidget {
public:
    MainWindow(platform::UserDefaults& defaults, ShellActions& actions)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                               Qt::CustomizeWindowHint),
          m_defaults(defaults) {
        auto* close = new QShortcut(QKeySequence::Close, this);
        close->setContext(Qt::WindowShortcut);
        connect(close, &QShortcut::activated, this, &QWidget::close);
        auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
        quit->setContext(Qt::WindowShortcut);
        ShellActions* a = &actions;
        connect(quit, &QShortcut::activated, this, [a] {
            if (a->quit) a->quit();
        });
    }

    // The stored place when it is still on a screen; none otherwise.
    std::optional<QPoint> storedPosition() const {
        const QStringList parts = m_defaults.stringOr(kWindowPositionKey).split(',');
        if (parts.size() != 2) return std::nullopt;
        bool okX = false, okY = false;
        const QPoint at(parts[0].toInt(&okX), parts[1].toInt(&okY));
        if (!okX || !okY) return std::nullopt;
        // Enough of the window (its title bar) must land on a screen that is there now.
        const QRect titleBar(at, QSize(width(), 40));
        for (const QScreen* screen : QGuiApplication::screens())
            if (screen->availableGeometry().intersected(titleBar).width() >= 100) return at;
        return std::nullopt;
    }

    void savePosition() {
        if (!m_placed) return;
        const QPoint at = pos();
        m_defaults.setValue(kWindowPositionKey, QStringLiteral("%1,%2").arg(at.x()).arg(at.y()));
    }

    void place() {
        if (const std::optional<QPoint> at = storedPosition()) {
            move(*at);
        } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
        m_placed = true;
    }

protected:
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (isVisible()) savePosition();
    }
    void hideEvent(QHideEvent* event) override {
        savePosition();
        QWidget::hideEvent(event);
    }

private:
    platform::UserDefaults& m_defaults;
    bool m_placed = false;
};

}  // namespace

// ---- UpdaterController ----

UpdaterController& UpdaterController::shared() {
    static UpdaterController* instance = new UpdaterController;
    return *instance;
}

std::unique_ptr<Updater> UpdaterController::installUpdater(std::unique_ptr<Updater> updater) {
    std::swap(shared().m_updater, updater);
    return updater;
}

UpdaterController::UpdaterController() {
    m_updater = std::make_unique<AppcastUpdater>(&AppDelegate::updaterDelegate(), &AppDelegate::userDriverDelegate());
}

void UpdaterController::startUpdater() { m_updater->start(); }
void UpdaterController::checkForUpdates() { m_updater->checkForUpdates(); }

// ---- AppDelegate ----

AppDelegate* AppDelegate::shared() { return sharedDelegate().data(); }

UpkeepUpdaterDelegate& AppDelegate::updaterDelegate() {
    static UpkeepUpdaterDelegate* delegate = [] {
        UpkeepUpdaterDelegate::Hooks hooks;
        hooks.setAccessoryPolicy = [] {
            AppState::shared().setActivationPolicy(AppState::ActivationPolicy::accessory);
        };
        hooks.requestCriticalAttention = [] {
            if (AppDelegate* d = AppDelegate::shared(); d && d->mainWindow()) QApplication::alert(d->mainWindow());
        };
        hooks.controllerUpdater = [] { return UpdaterController::shared().updater(); };
        hooks.checkForUpdatesInBackground = [] {
            if (AppDelegate* d = AppDelegate::shared()) d->checkForUpdatesInBackground();
        };
        return new UpkeepUpdaterDelegate(hooks);
    }();
    return *delegate;
}

UpkeepUserDriverDelegate& AppDelegate::userDriverDelegate() {
    static UpkeepUserDriverDelegate* delegate = new UpkeepUserDriverDelegate;
    return *delegate;
}

AppDelegate::AppDelegate(Services services, ShellTuning tuning, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_tuning(tuning) {
    if (!m_services.client) m_services.client = &CRMClient::shared();
    if (!m_services.permissions) m_services.permissions = &PermissionsManager::shared();
    if (!m_services.defaults) m_services.defaults = &platform::UserDefaults::standard();
    if (!m_services.actions) m_services.actions = &ShellActions::shared();
}

AppDelegate::~AppDelegate() { delete m_mainWindow; }

void AppDelegate::showMainWindow() {
    if (!m_mainWindow) {
        auto* window = new MainWindow(*m_services.defaults, *m_services.actions);
        window->setWindowTitle(QStringLiteral("Tidewire"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* content = new ContentView(*m_services.client, *m_services.permissions, *m_services.defaults,
                                        *m_services.actions, window);
        layout->addWidget(content);
        // 1024 wide; as tall as the page needs (the onboarding's 778, the settings' own height),
        // so no empty band is left under the settings and no text is cut.
        new WindowFit(window, kMainWindowSize.width());
        // The root view's title becomes the window's.
        connect(content, &ContentView::windowTitleChanged, window, [](const QString& title) {
            if (AppDelegate* d = AppDelegate::shared(); d && d->mainWindow()) d->mainWindow()->setWindowTitle(title);
        });
        window->place();
        m_mainWindow = window;
        m_content = content;
    }
    bringToFront(m_mainWindow);
}

void AppDelegate::saveMainWindowPosition() {
    if (auto* window = static_cast<MainWindow*>(m_mainWindow.data())) window->savePosition();
}

void AppDelegate::applicationDidFinishLaunching() {
    sharedDelegate() = this;
    updaterController().startUpdater();
    scheduleHourlyUpdateTimer();
    if (m_services.cleanupOldApp) {
        m_services.cleanupOldApp();
    } else {
        OldInstallationCleanup::cleanupOldApp();
    }
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    showMainWindow();
    return true;
}

void AppDelegate::checkForUpdatesInBackground() {
    Updater* updater = updaterController().updater();
    if (updater && !updater->sessionInProgress()) updater->checkForUpdatesInBackground();
}

void AppDelegate::scheduleHourlyUpdateTimer() {
    if (m_hourlyUpdateTimer) {
        m_hourlyUpdateTimer->stop();
        m_hourlyUpdateTimer->deleteLater();
    }
    m_hourlyUpdateTimer = new QTimer(this);
    m_hourlyUpdateTimer->setInterval(m_tuning.hourlyUpdateInterval);
    // Second-accurate: well inside the allowed drift.
    m_hourlyUpdateTimer->setTimerType(m_tuning.hourlyUpdateTolerance >= std::chrono::seconds(1) ? Qt::VeryCoarseTimer
                                                                                                : Qt::PreciseTimer);
    connect(m_hourlyUpdateTimer, &QTimer::timeout, this, [] {
        Updater* updater = updaterController().updater();
        if (updater && updater->canCheckForUpdates()) updater->checkForUpdatesInBackground();
    });
    m_hourlyUpdateTimer->start();
}
