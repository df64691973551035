#include "app/menu_bar_extra.h"

#include "app/app_state.h"
#include "app/settings_view.h"
#include "app/shell_actions.h"
#include "app/window_fit.h"
#include "logging/constants/constants.h"
#include "platform/user_defaults.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>

MenuBarExtra::MenuBarExtra(AppState& state, CRMClient& client, PermissionsManager& permissions,
                           platform::UserDefaults& defaults, ShellActions& actions, QObject* parent)
    : QObject(parent), m_state(state), m_client(client), m_permissions(permissions), m_defaults(defaults),
      m_actions(actions), m_tray(new QSystemTrayIcon(this)), m_menu(new QMenu) {
    ShellActions* a = &m_actions;
    // The status first, as a line that cannot be chosen, then the way to change it.
    m_statusLine = m_menu->addAction(QString());
    m_statusLine->setEnabled(false);
    m_connectAction = m_menu->addAction(QStringLiteral("Connect"), this, [this, a] {
        const bool on = !m_state.status().switchOn;
        if (!setConnectionWanted(m_client, m_defaults, *a, on)) {
            // No location id yet: the window is where it is entered.
            closeDropDown();
            if (a->setRegularPolicy) a->setRegularPolicy();
            if (a->showMainWindow) a->showMainWindow();
        }
    });
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Show Window"), this, [this, a] {
        closeDropDown();
        if (a->setRegularPolicy) a->setRegularPolicy();
        if (a->showMainWindow) a->showMainWindow();
    });
    QAction* check = m_menu->addAction(QStringLiteral("Check for Updates"), this, [this, a] {
        closeDropDown();
        if (a->setRegularPolicy) a->setRegularPolicy();
        if (a->checkForUpdates) a->checkForUpdates();
    });
    m_menu->addAction(Constants::createReportTitle(), this, [this, a] {
        closeDropDown();
        if (a->showReportWindow) a->showReportWindow();
    });
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Quit"), this, [a] {
        if (a->quit) a->quit();
    });
    connect(m_menu, &QMenu::aboutToShow, this,
            [check, a] { check->setEnabled(a->canCheckForUpdates ? a->canCheckForUpdates() : false); });
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            if (isDropDownOpen()) {
                closeDropDown();
            } else {
                openDropDown();
            }
        }
    });
    connect(&m_state, &AppState::currentMenuBarExtraIconChanged, this, &MenuBarExtra::updateIcon);
    connect(&m_state.statusModel(), &ShellStatusModel::changed, this, &MenuBarExtra::updateStatus);
    updateIcon();
    updateStatus();
}

MenuBarExtra::~MenuBarExtra() {
    delete m_dropDown;
    delete m_menu;
}

bool MenuBarExtra::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    m_tray->show();
    return true;
}

void MenuBarExtra::updateIcon() {
    const std::optional<QPixmap> icon = m_state.currentMenuBarExtraIcon();
    if (icon) {
        m_tray->setIcon(QIcon(*icon));
    } else {
        m_tray->setIcon(QIcon());
    }
}

void MenuBarExtra::updateStatus() {
    const ShellStatus& status = m_state.status();
    m_tray->setToolTip(status.tooltip);
    m_statusLine->setText(status.text);
    m_connectAction->setText(status.menuAction);
}

QWidget* MenuBarExtra::dropDown() {
    if (!m_dropDown) {
        auto* panel = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        panel->setMinimumWidth(680);
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setAlignment(Qt::AlignTop);
        auto* settings = new SettingsView({true, true}, m_client, m_permissions, m_defaults, m_actions, panel);
        layout->addWidget(settings);
        m_dropDown = panel;
        m_settings = settings;
        // As wide as the settings need (at least 680), as tall as their texts need at that width.
        panel->layout()->activate();
        m_fit = new WindowFit(panel, std::max(680, panel->layout()->totalMinimumSize().width()));
    }
    return m_dropDown;
}

SettingsView* MenuBarExtra::dropDownSettings() {
    dropDown();
    return m_settings;
}

void MenuBarExtra::openDropDown() {
    QWidget* panel = dropDown();
    m_fit->fit();
    // Under the icon. Some X11 trays report the icon's place inside the tray (at 0,0), not on the
    // screen: then the pointer, which just clicked the icon, is the better anchor.
    QRect anchor = m_tray->geometry();
    if (!anchor.isValid() || anchor.topLeft() == QPoint(0, 0)) anchor = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QPoint at(anchor.center().x() - panel->width() / 2, anchor.bottom() + 4);
    if (screen) {
        const QRect area = screen->availableGeometry();
        if (at.y() + panel->height() > area.bottom()) at.setY(anchor.top() - panel->height() - 4);
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel->width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel->height())));
    }
    panel->move(at);
    bringToFront(panel);
}

void MenuBarExtra::closeDropDown() {
    if (m_dropDown) m_dropDown->hide();
}

bool MenuBarExtra::isDropDownOpen() const { return m_dropDown && m_dropDown->isVisible(); }
