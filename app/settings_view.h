#pragma once
// The application's control surface, shown in the main window and in the drop-down of the tray
// icon: the CRM location id, the connection switch with the link's state and warnings, the
// monitoring, UI-automation and login switches, the permissions with a way back into onboarding,
// and the update check, the support report, the main window and Quit. It keeps no state of the
// link: it observes the client and calls it. Texts that come from the backend (device names,
// reasons) are shown as plain text. Main thread.

#include "app/shell_status.h"
#include "crm/connection_status.h"
#include "permissions/permissions_manager.h"

#include "permissions/permissions_flow_view.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class CRMClient;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ShellActions;
namespace platform {
class UserDefaults;
}

// The card with a title and one text field.
class SettingsField : public QWidget {
    Q_OBJECT
public:
    SettingsField(const QString& title, const QString& prompt, QWidget* parent = nullptr);
    QLineEdit* lineEdit() const { return m_edit; }
    void setInvalid(bool invalid);
    bool isInvalid() const { return m_invalid; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void applyReadableDisabledText();
    QLineEdit* m_edit;
    bool m_invalid = false;
    bool m_applyingPalette = false;
};

// The colour of disabled text that stays readable on the palette's window colour.
QColor readableDisabledText(const QPalette& palette, QPalette::ColorRole background = QPalette::Window);

class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kLocationIdKey = "crmLocationId";
    static constexpr const char* kMonitoringKey = "messagesMonitoringEnabled";
    static constexpr const char* kUIAutomationKey = "uiAutomationEnabled";
    static constexpr const char* kLoginItemKey = "isLoginItem";

    struct Configuration {
        bool showsFooterActions = true;
        bool isMenuBarPresentation = false;
    };

    SettingsView(Configuration configuration, CRMClient& client, PermissionsManager& permissions,
                 platform::UserDefaults& defaults, ShellActions& actions, QWidget* parent = nullptr);
    ~SettingsView() override;

    const Configuration& configuration() const { return m_config; }
    // What the view shows now (tests read them).
    QString statusText() const;
    bool locationIdMissing() const;
    bool editingLocked() const;
    bool allPermissionsGranted() const;
    const PermissionsStatus& permissionsStatus() const { return m_permissionsStatus; }
    bool isPresentingOnboarding() const { return m_sheet != nullptr; }
    QDialog* onboardingSheet() const { return m_sheet; }

    QLineEdit* locationField() const;
    QCheckBox* connectionToggle() const { return m_connection; }
    QCheckBox* monitoringToggle() const { return m_monitoring; }
    QCheckBox* uiAutomationToggle() const { return m_uiAutomation; }
    QCheckBox* loginItemToggle() const { return m_loginItem; }
    QLabel* statusLabel() const { return m_status; }
    // A second, shorter text after the status (hidden while empty), for notes about the link.
    QLabel* statusNote() const { return m_statusNote; }
    // A notice above everything else (hidden while empty), for problems of the settings themselves.
    QLabel* noticeLabel() const { return m_notice; }
    const ShellStatus& shellStatus() const { return m_statusModel.status(); }
    QLabel* queueOverflowWarning() const { return m_queueWarning; }
    QLabel* textRelayWarning() const { return m_relayWarning; }
    QPushButton* rerunOnboardingButton() const { return m_rerun; }
    // The button with this text, when the view has one.
    QPushButton* button(const QString& text) const;

    // Asks the permission probes again (off the main thread).
    void refreshPermissions();

signals:
    void permissionsRefreshed();
    // What the view shows changed in a way that may change its height.
    void contentChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    QWidget* buildConnectionRow();
    QWidget* buildTogglesRow();
    QWidget* buildPermissionsRow();
    QWidget* buildMenuBarFooter();
    QPushButton* makeButton(const QString& text, QWidget* parent);
    void reloadSettings();
    void refresh();
    void applyPermissions();
    void onConnectionToggled(bool on);
    void onLocationEdited(const QString& text);
    void rerunOnboarding();
    void presentOnboarding();
    void dismissOnboarding();
    void writeSetting(const char* key, const QVariant& value);
    bool storedBool(const char* key, bool fallback) const;

    Configuration m_config;
    CRMClient& m_client;
    PermissionsManager& m_permissions;
    platform::UserDefaults& m_defaults;
    ShellActions& m_actions;

    PermissionsStatus m_permissionsStatus;
    QFutureWatcher<PermissionsStatus> m_probe;
    bool m_probeQueued = false;
    QPointer<QDialog> m_sheet;
    QPointer<PermissionsFlowView> m_flow;
    QString m_onboardingWindowTitle;
    QString m_lastLoggedStatus;
    bool m_lastLoggedRateLimit = false;
    ShellStatusModel m_statusModel;

    SettingsField* m_account = nullptr;
    QCheckBox* m_connection = nullptr;
    QWidget* m_spinner = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_statusNote = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_queueWarning = nullptr;
    QLabel* m_relayWarning = nullptr;
    QCheckBox* m_monitoring = nullptr;
    QCheckBox* m_uiAutomation = nullptr;
    QCheckBox* m_loginItem = nullptr;
    QPushButton* m_rerun = nullptr;
    QPushButton* m_checkForUpdates = nullptr;
    QList<QPushButton*> m_buttons;
    struct PermItem {
        PermissionID id;
        QWidget* icon;
        QLabel* label;
    };
    QList<PermItem> m_permItems;
};
