#pragma once
// The content of the main window: the onboarding flow until every permission is granted, the
// settings from then on. It owns the window's title text, which the onboarding flow may change,
// and reports every change of it. Main thread.

#include "app/settings_view.h"
#include "permissions/permissions_flow_view.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QWidget>

class CRMClient;
class PermissionsManager;
class ShellActions;
class QVBoxLayout;
namespace platform {
class UserDefaults;
}

class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(CRMClient& client, PermissionsManager& permissions, platform::UserDefaults& defaults,
                ShellActions& actions, QWidget* parent = nullptr);
    ~ContentView() override;

    QString windowTitleText() const { return m_windowTitle; }
    bool allPermissionsGranted() const { return m_allPermissionsGranted; }
    bool hasAppeared() const { return m_appeared; }
    SettingsView* settingsView() const { return m_settings; }
    PermissionsFlowView* onboardingView() const { return m_onboarding; }

    void setAllPermissionsGranted(bool granted);

signals:
    void windowTitleChanged(const QString& title);
    // The first permission answer has been applied.
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setWindowTitleText(const QString& title);
    void showContent();

    CRMClient& m_client;
    PermissionsManager& m_permissions;
    platform::UserDefaults& m_defaults;
    ShellActions& m_actions;
    QVBoxLayout* m_layout;
    QString m_windowTitle;
    bool m_allPermissionsGranted = true;
    bool m_appeared = false;
    bool m_probeStarted = false;
    QFutureWatcher<bool> m_probe;
    QPointer<QWidget> m_page;
    QPointer<SettingsView> m_settings;
    QPointer<PermissionsFlowView> m_onboarding;
};
