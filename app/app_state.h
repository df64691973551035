#pragma once
// The process-wide state of the shell: the tray icon that follows the link's `isConnected` (the
// plain icon while connected, the crossed one otherwise) and the activation policy (regular: the
// main window is offered; accessory: the tray icon is the only surface). Main thread.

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

    ActivationPolicy activationPolicy() const { return m_policy; }
    void setActivationPolicy(ActivationPolicy policy);

    // The application's menu-bar artwork ("MenuBarExtraIcon"), unscaled, at twice the pixel size.
    static QImage loadMenuBarExtraAsset();
    // Height 18 points, the width keeping the aspect ratio.
    static QPixmap scaledIcon(const QImage& asset);
    // The icon with the "xmark" cross drawn over its whole area, as a template (one colour).
    static QPixmap crossedTemplate(const QPixmap& icon);

signals:
    void currentMenuBarExtraIconChanged();
    void activationPolicyChanged(AppState::ActivationPolicy policy);

private:
    void apply(bool connected);

    std::optional<QPixmap> m_current;
    std::optional<QPixmap> m_connected;
    std::optional<QPixmap> m_disconnected;
    bool m_showsConnected = false;
    ActivationPolicy m_policy = ActivationPolicy::regular;
};
