#include "app/shell_status.h"

#include "app/shell_actions.h"
#include "app/shell_tuning.h"
#include "crm/crm_client.h"
#include "logging/constants/constants.h"
#include "platform/user_defaults.h"

#include <QLocale>
#include <QPointer>

namespace {

const QString kQueueFull =
    QStringLiteral("Automation queue full — Messages.app can't keep up with CRM. Some actions were dropped.");
const QString kRelayFault = QStringLiteral("Your iPhone isn't relaying text messages, so SMS/RCS fallbacks fail.");

}  // namespace

ConnectionStatusLine connectionStatusLine(const ConnectionStatusInputs& in) {
    using Kind = ConnectionStatus::Kind;
    ConnectionStatusLine line;
    if (in.locationTakenByAnotherMac && in.locationTakenByDeviceName) {
        line.text = *in.locationTakenByDeviceName + " is connected";
    } else if (in.locationTakenByAnotherMac) {
        line.text = QStringLiteral("Another Mac is connected");
    } else if (in.connectionRejectedReason) {
        line.text = *in.connectionRejectedReason;
    } else if (in.userManuallyDisconnected && in.status.kind() != Kind::connected) {
        line.text = QStringLiteral("Disconnected");
    } else {
        switch (in.status.kind()) {
        case Kind::idle: line.text = QStringLiteral("Not connected"); break;
        case Kind::connecting: line.text = QStringLiteral("Connecting…"); break;
        case Kind::connected: line.text = QStringLiteral("Connected"); break;
        case Kind::disconnected: line.text = QStringLiteral("Disconnected"); break;
        case Kind::failed: line.text = "Failed: " + in.status.message(); break;
        }
    }
    if (in.locationTakenByAnotherMac || in.connectionRejectedReason) {
        line.colour = ConnectionStatusLine::Colour::orange;
    } else {
        switch (in.status.kind()) {
        case Kind::idle:
        case Kind::disconnected: line.colour = ConnectionStatusLine::Colour::secondary; break;
        case Kind::connecting: line.colour = ConnectionStatusLine::Colour::orange; break;
        case Kind::connected: line.colour = ConnectionStatusLine::Colour::green; break;
        case Kind::failed: line.colour = ConnectionStatusLine::Colour::red; break;
        }
    }
    return line;
}

ShellStatusInputs ShellStatusInputs::of(const CRMClient& client, const QDateTime& now) {
    ShellStatusInputs in;
    in.line = {client.connectionStatus(), client.userManuallyDisconnected(), client.locationTakenByAnotherMac(),
               client.locationTakenByDeviceName(), client.connectionRejectedReason()};
    in.rateLimitExceeded = client.rateLimitExceeded();
    in.rateLimitUntil = client.rateLimitBackoffUntil();
    in.automationQueueOverflowed = client.automationQueueOverflowed();
    in.textRelayWarning = client.textRelayWarning();
    in.now = now;
    return in;
}

ShellStatus shellStatus(const ShellStatusInputs& in) {
    using Kind = ConnectionStatus::Kind;
    using Colour = ConnectionStatusLine::Colour;
    const ConnectionStatusLine line = connectionStatusLine(in.line);
    const Kind kind = in.line.status.kind();
    ShellStatus s;
    s.text = line.text;
    s.colour = line.colour;
    if (in.line.locationTakenByAnotherMac) {
        s.state = LinkState::locationTaken;
        // Who has it, what that did to this Mac, and how to get it back.
        s.text = line.text + QStringLiteral(
                                 ". This Mac was disconnected; switch on Connection to CRM to use this Mac "
                                 "instead.");
    } else if (in.line.connectionRejectedReason) {
        s.state = LinkState::rejected;
    } else if (in.line.userManuallyDisconnected && kind != Kind::connected) {
        s.state = LinkState::disconnected;
    } else if (in.rateLimitExceeded && kind != Kind::connected && kind != Kind::connecting) {
        // The link waits out the backend's rate limit and then reconnects by itself.
        s.state = LinkState::rateLimited;
        s.colour = Colour::orange;
        const qint64 left = in.rateLimitUntil && in.now.isValid()
                                ? std::max<qint64>(0, (in.now.msecsTo(*in.rateLimitUntil) + 999) / 1000)
                                : 0;
        s.secondsUntilRetry = left;
        s.text = left > 0 ? QStringLiteral("Rate limit exceeded (retry in %1s)").arg(left)
                          : QStringLiteral("Rate limit exceeded (retrying now)");
    } else {
        switch (kind) {
        case Kind::idle: s.state = LinkState::notConnected; break;
        case Kind::connecting: s.state = LinkState::connecting; break;
        case Kind::connected: s.state = LinkState::connected; break;
        case Kind::disconnected: s.state = LinkState::disconnected; break;
        case Kind::failed: s.state = LinkState::failed; break;
        }
    }
    s.switchOn =
        s.state == LinkState::connected || s.state == LinkState::connecting || s.state == LinkState::rateLimited;
    s.icon = s.state == LinkState::connected    ? ShellStatus::Icon::connected
             : s.state == LinkState::connecting ? ShellStatus::Icon::connecting
                                                : ShellStatus::Icon::disconnected;
    if (in.automationQueueOverflowed) s.warnings << kQueueFull;
    if (in.textRelayWarning) s.warnings << kRelayFault;
    s.warning = !s.warnings.isEmpty() || s.state == LinkState::rateLimited || s.state == LinkState::locationTaken ||
                s.state == LinkState::rejected;
    s.statusText = s.text;
    if (in.inboundWaiting > 0) {
        const QString count = QLocale(QLocale::English).toString(in.inboundWaiting);
        if (in.inboundWaitingAtCap)
            s.text += QStringLiteral(" · %1 or more incoming messages waiting to be delivered").arg(count);
        else if (in.inboundWaiting == 1) s.text += QStringLiteral(" · 1 incoming message waiting to be delivered");
        else s.text += QStringLiteral(" · %1 incoming messages waiting to be delivered").arg(count);
    }
    s.tooltip = Constants::appName() + QStringLiteral(": ") + s.text;
    for (const QString& w : s.warnings) s.tooltip += "\n" + w;
    s.menuAction = s.switchOn ? QStringLiteral("Disconnect") : QStringLiteral("Connect");
    return s;
}

namespace {

bool sameStatus(const ShellStatus& a, const ShellStatus& b) {
    return a.state == b.state && a.text == b.text && a.colour == b.colour && a.switchOn == b.switchOn &&
           a.icon == b.icon && a.warning == b.warning && a.warnings == b.warnings;
}

}  // namespace

ShellStatusModel::ShellStatusModel(CRMClient& client, QObject* parent) : QObject(parent), m_client(client) {
    m_tick.setSingleShot(true);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &ShellStatusModel::refresh);
    auto update = [this] { refresh(); };
    connect(&client, &CRMClient::connectionStatusChanged, this, update);
    connect(&client, &CRMClient::isConnectedChanged, this, update);
    connect(&client, &CRMClient::userManuallyDisconnectedChanged, this, update);
    connect(&client, &CRMClient::locationTakenByAnotherMacChanged, this, update);
    connect(&client, &CRMClient::locationTakenByDeviceNameChanged, this, update);
    connect(&client, &CRMClient::connectionRejectedReasonChanged, this, update);
    connect(&client, &CRMClient::rateLimitExceededChanged, this, update);
    connect(&client, &CRMClient::automationQueueOverflowedChanged, this, update);
    connect(&client, &CRMClient::textRelayWarningChanged, this, update);
    m_waitingTimer.setSingleShot(true);
    connect(&m_waitingTimer, &QTimer::timeout, this, [this] {
        m_waitingShown = m_client.inboundWaitingCount() > 0;
        refresh();
    });
    connect(&client, &CRMClient::inboundWaitingChanged, this, &ShellStatusModel::onInboundWaitingChanged);
    refresh();
}

void ShellStatusModel::onInboundWaitingChanged(qint64 count) {
    if (count <= 0) {
        m_waitingTimer.stop();
        if (!m_waitingShown) return;
        m_waitingShown = false;
        refresh();
        return;
    }
    if (m_waitingTimer.isActive()) return;
    m_waitingTimer.start(m_waitingShown ? std::chrono::milliseconds(250) : shellTuning().inboundWaitingShowDelay);
}

void ShellStatusModel::refresh() {
    ShellStatusInputs inputs = ShellStatusInputs::of(m_client);
    if (m_waitingShown) {
        inputs.inboundWaiting = m_client.inboundWaitingCount();
        inputs.inboundWaitingAtCap = inputs.inboundWaiting >= qint64(m_client.tuning().maxInboundQueue);
    }
    ShellStatus next = shellStatus(inputs);
    // While a rate limit waits, the count goes down once a second, on the wait's own second
    // boundaries, so every view of the status turns to the next number at the same moment.
    if (next.secondsUntilRetry && *next.secondsUntilRetry > 0 && inputs.rateLimitUntil) {
        const qint64 left = inputs.now.msecsTo(*inputs.rateLimitUntil);
        m_tick.start(int((left - 1) % 1000) + 1 + 2);
    } else {
        m_tick.stop();
    }
    const bool differs = m_first || !sameStatus(next, m_status);
    m_first = false;
    m_status = std::move(next);
    if (differs) emit changed();
}

bool setConnectionWanted(CRMClient& client, platform::UserDefaults& defaults, ShellActions& actions, bool on) {
    if (!on) {
        client.setUserManuallyDisconnected(true);
        client.resetReconnectBackoff();
        client.disconnectFromBackend(QStringLiteral("SettingsView"), false, true);
        return true;
    }
    client.resetBlockingFlags();
    const QString stored = defaults.stringOr(QStringLiteral("crmLocationId"));
    QString trimmed = stored;
    while (!trimmed.isEmpty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.chop(1);
    if (trimmed.isEmpty()) {
        // Refused: the location field is outlined; automatic reconnects stay blocked.
        QPointer<CRMClient> c(&client);
        QTimer::singleShot(0, &client, [c] {
            if (!c) return;
            c->setUserManuallyDisconnected(true);
            c->resetReconnectBackoff();
        });
        return false;
    }
    // Through the one entry that starts the bridge, so monitoring starts with the connection.
    if (actions.startConnection) actions.startConnection(stored);
    return true;
}
