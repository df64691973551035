#pragma once
// One status of the link for every surface of the shell: the settings line and its switch, the
// tray icon, its tooltip and the first line of its menu all read the same `ShellStatus`, so they
// can never disagree. `ShellStatusModel` follows a client's published state and, while a rate
// limit runs, ticks once a second so the wait counts down. Main thread.

#include "crm/connection_status.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

class CRMClient;
class ShellActions;
namespace platform {
class UserDefaults;
}

// The status line of the connection row, from the link's published state (the first rule that
// applies gives the text and the colour).
struct ConnectionStatusLine {
    enum class Colour { secondary, orange, green, red };
    QString text;
    Colour colour = Colour::secondary;
};
struct ConnectionStatusInputs {
    ConnectionStatus status;
    bool userManuallyDisconnected = false;
    bool locationTakenByAnotherMac = false;
    std::optional<QString> locationTakenByDeviceName;
    std::optional<QString> connectionRejectedReason;
};
ConnectionStatusLine connectionStatusLine(const ConnectionStatusInputs& inputs);

enum class LinkState {
    connected,
    connecting,
    rateLimited,
    locationTaken,
    rejected,
    disconnected,
    failed,
    notConnected
};

struct ShellStatusInputs {
    ConnectionStatusInputs line;
    bool rateLimitExceeded = false;
    std::optional<QDateTime> rateLimitUntil;
    bool automationQueueOverflowed = false;
    bool textRelayWarning = false;
    // Incoming messages on their way to the backend and not yet confirmed by it (0: none shown).
    // `inboundWaitingAtCap`: the buffer is full, so more may be waiting in chat.db.
    qint64 inboundWaiting = 0;
    bool inboundWaitingAtCap = false;
    QDateTime now;

    static ShellStatusInputs of(const CRMClient& client, const QDateTime& now = QDateTime::currentDateTimeUtc());
};

struct ShellStatus {
    LinkState state = LinkState::notConnected;
    // The settings line and the tray menu's first line; while incoming messages wait for the
    // backend it ends with how many.
    QString text;
    // The text without the count of waiting messages (what the log follows).
    QString statusText;
    ConnectionStatusLine::Colour colour = ConnectionStatusLine::Colour::secondary;
    // The connection switch is on: the link is up or on its way (also while a rate limit waits).
    bool switchOn = false;
    // The tray icon: the plain picture while connected, faded while connecting, crossed otherwise.
    enum class Icon { connected, connecting, disconnected };
    Icon icon = Icon::disconnected;
    // Something needs the user's eye (a full queue, a text-relay fault, a rate limit, the location
    // taken, a refusal): the tray icon carries a warning mark and the tooltip says what.
    bool warning = false;
    QStringList warnings;
    // The tray icon's tooltip: the application, the status, then each warning on its own line.
    QString tooltip;
    // Seconds left of a rate limit's wait (the view ticks while it is set).
    std::optional<qint64> secondsUntilRetry;
    // The tray menu's action: "Connect" or "Disconnect".
    QString menuAction;
};

ShellStatus shellStatus(const ShellStatusInputs& inputs);

class ShellStatusModel : public QObject {
    Q_OBJECT
public:
    explicit ShellStatusModel(CRMClient& client, QObject* parent = nullptr);
    const ShellStatus& status() const { return m_status; }
    CRMClient& client() const { return m_client; }
    // Computes the status again (and emits changed when it differs).
    void refresh();

signals:
    void changed();

private:
    // The count of waiting messages changed: shown once some have waited a moment (one passing
    // through at once never shows), brought up to date a few times a second, gone at once.
    void onInboundWaitingChanged(qint64 count);

    CRMClient& m_client;
    ShellStatus m_status;
    QTimer m_tick;
    QTimer m_waitingTimer;
    bool m_waitingShown = false;
    bool m_first = true;
};

// Switches the link as the settings' switch and the tray menu do. On: clears the blocking flags
// and starts the bridge for the stored location id; without one the request is refused (false),
// reconnects stay blocked. Off: a manual disconnect.
bool setConnectionWanted(CRMClient& client, platform::UserDefaults& defaults, ShellActions& actions, bool on);
