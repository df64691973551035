#pragma once
// The process-wide state of the shell: the tray icon that follows the link's status (the plain
// icon while connected, faded while connecting, crossed otherwise, each with a warning mark while
// something needs the user's eye) and the activation policy (regular: the main window is offered;
// accessory: the tray icon is the only surface). Main thread.

#include "app/shell_status.h"

#include <QObject>
#include <QPixmap>

#include <optional>

class CRMClient;

class AppState : public QObject {
    Q_OBJECT
public:
    enum class ActivationPolicy { regular, accessory };
    Q_ENUM(ActivationPolicy)

    // Over the shared client; made on first use.
    static AppState& shared();
    explicit AppState(CRMClient& client, QObject* parent = nullptr);

    std::optional<QPixmap> currentMenuBarExtraIcon() const { return m_current; }
    std::optional<QPixmap> menuBarIconConnected() const { return m_connected; }
    std::optional<QPixmap> menuBarIconDisConnected() const { return m_disconnected; }
    bool showsConnectedIcon() const { return m_showsConnected; }
    bool showsWarningMark() const { return m_showsWarning; }
    // The status every surface shows (the tray's tooltip and menu read it too).
    ShellStatusModel& statusModel() { return m_model; }
    const ShellStatus& status() const { return m_model.status(); }

    ActivationPolicy activationPolicy() const { return m_policy; }
    void setActivationPolicy(ActivationPolicy policy);

    // The application's menu-bar artwork ("MenuBarExtraIcon"), unscaled, at twice the pixel size.
    static QImage loadMenuBarExtraAsset();
    // Height 18 points, the width keeping the aspect ratio.
    static QPixmap scaledIcon(const QImage& asset);
    // The icon with the "xmark" cross drawn over its whole area, as a template (one colour).
    static QPixmap crossedTemplate(const QPixmap& icon);
    // The icon as it shows while connecting: the same picture, faded.
    static QPixmap fadedIcon(const QPixmap& icon);
    // The icon with the warning mark (an orange dot with "!") in its lower right corner.
    static QPixmap withWarningMark(const QPixmap& icon);

signals:
    void currentMenuBarExtraIconChanged();
    void activationPolicyChanged(AppState::ActivationPolicy policy);

private:
    void apply();

    ShellStatusModel m_model;
    std::optional<QPixmap> m_current;
    std::optional<QPixmap> m_connected;
    std::optional<QPixmap> m_disconnected;
    std::optional<QPixmap> m_connecting;
    bool m_showsConnected = false;
    bool m_showsWarning = false;
    ActivationPolicy m_policy = ActivationPolicy::regular;
};
