#pragma once
// The tray icon: its picture and tooltip follow AppState's status (connected, connecting or
// crossed out, with a warning mark); clicking it opens the drop-down, a small window holding the
// settings in their menu-bar form, as tall as its texts need; its context menu starts with the
// status as a line that cannot be chosen and Connect or Disconnect, then the drop-down's footer
// actions. Main thread.

#include "app/settings_view.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class AppState;
class CRMClient;
class PermissionsManager;
class QAction;
class QMenu;
class WindowFit;
class ShellActions;
namespace platform {
class UserDefaults;
}

class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    MenuBarExtra(AppState& state, CRMClient& client, PermissionsManager& permissions, platform::UserDefaults& defaults,
                 ShellActions& actions, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Shows the tray icon when the desktop has a tray; false when it has none.
    bool show();
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QMenu* contextMenu() const { return m_menu; }
    // The drop-down window (made on first use) and whether it is open.
    QWidget* dropDown();
    SettingsView* dropDownSettings();
    void openDropDown();
    void closeDropDown();
    bool isDropDownOpen() const;

    // The tray menu's first line (the status) and its Connect or Disconnect.
    QAction* statusLine() const { return m_statusLine; }
    QAction* connectAction() const { return m_connectAction; }

private:
    void updateIcon();
    void updateStatus();

    AppState& m_state;
    CRMClient& m_client;
    PermissionsManager& m_permissions;
    platform::UserDefaults& m_defaults;
    ShellActions& m_actions;
    QSystemTrayIcon* m_tray;
    QMenu* m_menu;
    QPointer<QWidget> m_dropDown;
    QPointer<SettingsView> m_settings;
    QAction* m_statusLine = nullptr;
    QAction* m_connectAction = nullptr;
    WindowFit* m_fit = nullptr;
};
