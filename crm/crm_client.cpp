// CRMClient: state, construction, connection lifecycle, receiving and the hand-over of outgoing
// frames to their pipeline.

#include "crm/crm_client.h"

#include "crm/outbound/status_text.h"

#include "crm/backend_config.h"
#include "crm/crm_log_format.h"
#include "crm/socket_link.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/precise_sleep.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QStringDecoder>

#include <QCoroTimer>

namespace {

QString boolText(bool value) { return crm_log::boolean(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

CRMClient& CRMClient::shared() {
    static CRMClient* instance = [] {
        auto* client = new CRMClient();
        if (auto* app = QCoreApplication::instance()) client->moveToThread(app->thread());
        return client;
    }();
    return *instance;
}

namespace {

CRMClient::Environment completed(CRMClient::Environment env) {
    if (!env.now) env.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!env.deviceIdentity) env.deviceIdentity = [] { return DeviceIdentity::current(); };
    if (!env.backendURL) env.backendURL = [] { return backendWebSocketURL(); };
    return env;
}

}  // namespace

CRMClient::CRMClient(CRMTuning tuning, Environment environment, QObject* parent)
    : QObject(parent), m_tuning(tuning), m_env(completed(std::move(environment))), m_reconnectPolicy(m_tuning),
      m_heartbeat(m_tuning, Heartbeat::Hooks{[this] { return m_connectionId; }, [this] { return m_link; },
                                             [this] { return now(); },
                                             [this](const QString& reason, QUuid connectionId) {
                                                 scheduleHeartbeatReconnect(reason, connectionId);
                                             }}),
      m_outgoing(m_tuning,
                 OutgoingFramePipeline::Hooks{[this] { return m_rateLimitExceeded; }, [this] { return m_link; }}),
      m_oauth(
          m_tuning, [this] { return now(); },
          [this] {
              emit oauthAccessTokenChanged(m_oauth.token());
              emit oauthAccessTokenExpiresAtChanged(m_oauth.expiresAt());
          }),
      m_inbound(m_tuning, InboundBuffer::Hooks{[this] { return m_isConnected; }, [this] { return m_rateLimitExceeded; },
                                               [this] { return m_link; },
                                               [this](InboundStream stream, qint64 watermark) {
                                                   if (stream == InboundStream::message)
                                                       monitor().setLastDeliveredRowId(watermark);
                                                   else monitor().setLastDeliveredReactionRowId(watermark);
                                               },
                                               [this](SocketLink* link) { onInboundSendTimedOut(link); }}),
      m_automationDispatcher(m_tuning.outbound.automation), m_outboundDeliveryTracker(m_tuning.outbound.delivery),
      m_outbound(*this) {
    m_inbound.setOnChange([this] { emit inboundWaitingChanged(qint64(m_inbound.waitingCount())); });
    m_inbound.start();
}

MessagesMonitor& CRMClient::monitor() const { return m_env.monitor ? *m_env.monitor : MessagesMonitor::shared(); }

CRMClient::~CRMClient() {
    if (m_link) {
        SocketLink* link = m_link;
        m_link = nullptr;
        link->closeAndRetire();
    }
}

QString CRMClient::formatSeconds(double seconds) { return crm_log::seconds(seconds); }

QString CRMClient::formatLogDate(const QDateTime& date) { return crm_log::date(date); }

// ---------------------------------------------------------------------------------------------
// Published state

void CRMClient::setConnectionStatus(const ConnectionStatus& value) {
    m_connectionStatus = value;
    logger.info(QStringLiteral("CRMCLient.connectionStatus - changed to: ") + value.render());
    emit connectionStatusChanged(value);
}

void CRMClient::setIsConnected(bool value) {
    m_isConnected = value;
    logger.info(QStringLiteral("CRMClient.isConnected - changed to: ") + boolText(value));
    emit isConnectedChanged(value);
    yieldInboundSignal();
}

void CRMClient::setUserManuallyDisconnected(bool value) {
    m_userManuallyDisconnected = value;
    logger.info(QStringLiteral("CRMCLient.userManuallyDisconnected - changed to: ") + boolText(value));
    emit userManuallyDisconnectedChanged(value);
}

void CRMClient::setLocationTakenByAnotherMac(bool value) {
    m_locationTakenByAnotherMac = value;
    logger.info(QStringLiteral("CRMClient.locationTakenByAnotherMac - changed to: ") + boolText(value));
    emit locationTakenByAnotherMacChanged(value);
}

void CRMClient::setLocationTakenByDeviceName(const std::optional<QString>& value) {
    m_locationTakenByDeviceName = value;
    emit locationTakenByDeviceNameChanged(value);
}

void CRMClient::setRateLimitExceeded(bool value) {
    m_rateLimitExceeded = value;
    logger.info(QStringLiteral("CRMClient.rateLimitExceeded - changed to: ") + boolText(value));
    emit rateLimitExceededChanged(value);
    yieldInboundSignal();
}

void CRMClient::setAutomationQueueOverflowed(bool value) {
    m_automationQueueOverflowed = value;
    logger.info(QStringLiteral("CRMClient.automationQueueOverflowed - changed to: ") + boolText(value));
    emit automationQueueOverflowedChanged(value);
}

void CRMClient::setTextRelayWarning(bool value) {
    m_textRelayWarning = value;
    emit textRelayWarningChanged(value);
}

void CRMClient::setConnectionRejectedReason(const std::optional<QString>& value) {
    m_connectionRejectedReason = value;
    emit connectionRejectedReasonChanged(value);
}

void CRMClient::setLocationId(const std::optional<QString>& value) {
    m_locationId = value;
    emit locationIdChanged(value);
}

void CRMClient::yieldInboundSignal() {
    m_inbound.wake();
    emit inboundSignalled();
}

// ---------------------------------------------------------------------------------------------
// Connection lifecycle

QCoro::Task<void> CRMClient::connectToBackend(QString url, QString locationId) {
    logger.info(QStringLiteral("CRMClient.connect() called"));
    if (m_isConnecting) {
        logger.warning(QStringLiteral("CRMClient.connect() - Ignoring connect request (already connecting)"));
        // Not lost: the latest request made meanwhile runs once the running connect ends.
        m_pendingConnect = ConnectRequest{url, locationId};
        logger.info(
            QStringLiteral("CRMClient.connect() - Will connect with the latest requested location once the "
                           "running connect ends"));
        co_return;
    }
    m_isConnecting = true;
    // Whichever way this connect ends, a request made while it ran comes next (in a later turn).
    struct PendingRun {
        CRMClient* client;
        ~PendingRun() {
            client->m_isConnecting = false;
            if (!client->m_pendingConnect) return;
            const ConnectRequest next = *std::exchange(client->m_pendingConnect, std::nullopt);
            QPointer<CRMClient> self(client);
            QMetaObject::invokeMethod(
                client,
                [self, next] {
                    if (self) self->connectToBackend(next.url, next.locationId);
                },
                Qt::QueuedConnection);
        }
    } pendingRun{this};

    setConnectionStatus(ConnectionStatus::connecting());
    setUserManuallyDisconnected(false);
    setLocationTakenByAnotherMac(false);
    setLocationTakenByDeviceName(std::nullopt);
    m_reconnectPolicy.setRateLimitBackoffUntil(std::nullopt);
    setAutomationQueueOverflowed(false);
    ++m_automationOverflowAutoclearGeneration;  // the pending auto-clear, if any, is forgotten

    const std::optional<QUrl> parsed = parseBackendURL(url);
    if (!parsed) {
        logger.warning(QStringLiteral("CRMClient.connect() - Invalid WebSocket URL: ") + url);
        setConnectionStatus(ConnectionStatus::failed(QStringLiteral("Invalid URL")));
        co_return;
    }

    logger.info(QStringLiteral("CRMClient.connect() - Connecting to ") + url);
    m_currentLocationId = locationId;
    setLocationId(locationId);
    m_oauth.clear();

    // A new identity before the old socket goes: its late callbacks already see themselves as stale.
    m_connectionId = QUuid::createUuid();
    disconnectFromBackend(QStringLiteral("CRMClient.connect()"), false, false);
    setRateLimitExceeded(false);

    m_link = new SocketLink(this);
    // Every pong is a sign of life, also one that answers the inbound forwarder's pings or none.
    const QPointer<SocketLink> created(m_link);
    const auto signOfLife = [this, created] {
        if (created && created.data() == m_link) m_heartbeat.recordSignOfLife();
    };
    QObject::connect(m_link, &SocketLink::pongReceived, this, signOfLife);
    QObject::connect(m_link, &SocketLink::strayPong, this, signOfLife);
    m_link->open(*parsed, {QString::fromLatin1(kSubprotocol)});
    listenForMessages();
    sendRegisterMessage();
    m_heartbeat.recordSignOfLife();
    m_heartbeat.start();
    co_return;
}

void CRMClient::disconnectFromBackend(const QString& caller, bool markManual, bool markDisconnected) {
    logger.info(QStringLiteral("CRMClient.disconnect(caller: ") + caller + QStringLiteral(")"));
    m_heartbeat.cancel();
    if (m_link) {
        SocketLink* link = m_link;
        m_link = nullptr;
        link->closeAndRetire();
    }
    setIsConnected(false);
    if (markDisconnected) setConnectionStatus(ConnectionStatus::disconnected());
    if (markManual) setUserManuallyDisconnected(true);
}

QCoro::Task<void> CRMClient::reconnect() {
    if (m_userManuallyDisconnected) {
        logger.info(QStringLiteral("CRMClient.reconnect() - Skipping reconnect (user manually disconnected)"));
        co_return;
    }
    if (m_locationTakenByAnotherMac) {
        logger.info(QStringLiteral("CRMClient.reconnect() - Skipping reconnect (location taken by another Mac)"));
        co_return;
    }
    if (m_rateLimitExceeded) {
        const QDateTime current = now();
        const std::optional<QDateTime> until = m_reconnectPolicy.rateLimitBackoffUntil();
        if (until && *until > current) {
            const qint64 remaining = current.msecsTo(*until) / 1000;
            logger.info(
                QStringLiteral("CRMClient.reconnect() - Skipping reconnect (rate limited, backoff remaining: %1s)")
                    .arg(remaining));
            co_return;
        }
        logger.info(QStringLiteral("CRMClient.reconnect() - Rate limit backoff period expired, clearing flag"));
        setRateLimitExceeded(false);
        m_reconnectPolicy.setRateLimitBackoffUntil(std::nullopt);
    }
    if (!m_currentLocationId) {
        logger.warning(QStringLiteral("CRMClient.reconnect() - Missing stored locationId"));
        co_return;
    }
    const QString url = m_env.backendURL();
    logger.info(QStringLiteral("CRMClient.reconnect() - Reconnecting to ") + url);
    setConnectionStatus(ConnectionStatus::connecting());
    const QString location = *m_currentLocationId;
    QCoro::Task<void> connecting = connectToBackend(url, location);
    co_await connecting;
}

void CRMClient::resetBlockingFlags() {
    setUserManuallyDisconnected(false);
    setLocationTakenByAnotherMac(false);
    setLocationTakenByDeviceName(std::nullopt);
    setConnectionRejectedReason(std::nullopt);
    setRateLimitExceeded(false);
    m_reconnectPolicy.setRateLimitBackoffUntil(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void CRMClient::listenForMessages() {
    if (!m_link) {
        logger.warning(QStringLiteral("CRMClient.listenForMessages() - No WebSocket task to receive messages on"));
        return;
    }
    const QUuid remembered = m_connectionId;
    logger.info(QStringLiteral("CRMClient.listenForMessages()"));
    QPointer<CRMClient> self(this);
    QPointer<SocketLink> link(m_link);
    m_link->receive([self, remembered, link](SocketLink::Received received) {
        if (!self) return;
        self->onReceiveCompleted(remembered, link, std::move(received));
    });
}

void CRMClient::onReceiveCompleted(QUuid rememberedId, QPointer<SocketLink> link, SocketLink::Received received) {
    if (rememberedId != m_connectionId) {
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Stale receive callback; ignoring"));
        return;
    }
    // The socket was closed here (disconnect) while the receive was pending: the receive simply ends.
    if (received.closedLocally || !link || link != m_link) {
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Receive ended on a locally closed socket"));
        return;
    }
    if (received.kind == SocketLink::Received::Kind::failure) {
        handleReceiveFailure(received.error);
        return;
    }
    m_heartbeat.recordSignOfLife();
    handleWebSocketMessage(received);
}

void CRMClient::handleWebSocketMessage(const SocketLink::Received& message) {
    static const QString kTakenMarker = QStringLiteral("\"type\":\"location_taken\"");
    std::optional<QString> frame;
    switch (message.kind) {
    case SocketLink::Received::Kind::text:
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Raw WS frame: ") + redactFrameForLog(message.text));
        if (message.text.contains(kTakenMarker)) {
            logger.info(
                QStringLiteral("CRMClient.handleWebSocketMessage() - Early detection of location_taken, "
                               "setting flag immediately"));
            setLocationTakenByAnotherMac(true);
        }
        frame = message.text;
        break;
    case SocketLink::Received::Kind::binary: {
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Raw WS frame (data): ") +
                    redactFrameForLog(message.data));
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(message.data);
        if (!decoder.hasError()) {
            if (text.contains(kTakenMarker)) {
                logger.info(
                    QStringLiteral("CRMClient.handleWebSocketMessage() - Early detection of location_taken "
                                   "(data), setting flag immediately"));
                setLocationTakenByAnotherMac(true);
            }
            frame = text;
        }
        break;
    }
    default: logger.warning(QStringLiteral("CRMClient.listenForMessages() - Unhandled WS frame")); break;
    }
    // The frame stream: frames are handled in order, one at a time, in later turns of the main thread.
    if (frame)
        QMetaObject::invokeMethod(
            this, [this, text = *frame] { handleIncomingMessage(text); }, Qt::QueuedConnection);
    listenForMessages();
}

void CRMClient::handleReceiveFailure(const QString& description) {
    logger.error(QStringLiteral("CRMClient.listenForMessages() - WebSocket receive error: ") + description);
    setIsConnected(false);
    setConnectionStatus(ConnectionStatus::failed(description));
    if (!m_userManuallyDisconnected && !m_locationTakenByAnotherMac && !m_rateLimitExceeded) {
        const double delay = calculateBackoffDelay();
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Scheduling reconnect in ") + formatSeconds(delay) +
                    QStringLiteral("s"));
        reconnectAfter(delay, m_connectionId,
                       QStringLiteral("CRMClient.listenForMessages() - Stale reconnect skipped (connection replaced "
                                      "while waiting)"));
        return;
    }
    logger.info(QStringLiteral("CRMClient.listenForMessages() - Not scheduling reconnect (manual disconnect: %1, "
                               "location taken: %2, rate limited: %3)")
                    .arg(boolText(m_userManuallyDisconnected), boolText(m_locationTakenByAnotherMac),
                         boolText(m_rateLimitExceeded)));
}

QCoro::Task<void> CRMClient::reconnectAfter(double delaySeconds, QUuid connectionId, QString staleLine) {
    QPointer<CRMClient> self(this);
    QCoro::Task<void> sleeping = sleepPrecisely(millisecondsOf(delaySeconds), this);
    co_await sleeping;
    if (!self) co_return;
    // A newer connect happened while we slept: that connection is not ours to replace.
    if (connectionId != m_connectionId) {
        logger.info(staleLine);
        co_return;
    }
    QCoro::Task<void> reconnecting = reconnect();
    co_await reconnecting;
}

// ---------------------------------------------------------------------------------------------
// Heartbeat

void CRMClient::scheduleHeartbeatReconnect(const QString& reason, QUuid connectionId) {
    if (connectionId != m_connectionId) {
        logger.info(QStringLiteral("CRMClient.heartbeat - Stale heartbeat reconnect skipped (") + reason +
                    QStringLiteral(")"));
        return;
    }
    if (m_userManuallyDisconnected || m_locationTakenByAnotherMac) {
        logger.info(QStringLiteral("CRMClient.heartbeat - Skipping reconnect (") + reason +
                    QStringLiteral(", userManuallyDisconnected=%1, locationTakenByAnotherMac=%2)")
                        .arg(boolText(m_userManuallyDisconnected), boolText(m_locationTakenByAnotherMac)));
        return;
    }
    const double delay = calculateBackoffDelay();
    logger.info(QStringLiteral("CRMClient.heartbeat - ") + reason + QStringLiteral(", reconnecting in ") +
                formatSeconds(delay) + QStringLiteral("s"));
    reconnectAfter(
        delay, connectionId,
        QStringLiteral("CRMClient.heartbeat - Stale heartbeat reconnect skipped (") + reason + QStringLiteral(")"));
}

// ---------------------------------------------------------------------------------------------
// Outgoing frames

void CRMClient::send(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream) {
    if (payload.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("message_received"))) {
        m_inbound.insertInbound(payload, rowId, stream, true);
        return;
    }
    m_outgoing.submit(payload);
}

void CRMClient::updateMessageStatus(const QString& hlMessageId, const QString& status,
                                    const std::optional<QJsonObject>& error) {
    logger.info(QStringLiteral("CRMClient.updateMessageStatus() - Updating message status"));
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("message_status")},
                      {QStringLiteral("hlMessageId"), hlMessageId},
                      {QStringLiteral("status"), status}};
    std::optional<QJsonObject> shown = error;
    if (shown) {
        // Messages' error texts name our script's path and the user's home folder: not for the CRM.
        const QJsonValue message = shown->value(QStringLiteral("message"));
        if (message.isString()) shown->insert(QStringLiteral("message"), withoutLocalPaths(message.toString()));
        logger.error(QStringLiteral("CRMClient.updateMessageStatus() - Error: ") +
                     QString::fromUtf8(QJsonDocument(*shown).toJson(QJsonDocument::Compact)));
        frame.insert(QStringLiteral("error"), *shown);
    }
    // The journal keeps the last status of each id, the answer to a repeated frame.
    m_outbound.noteStatus(hlMessageId, status, shown);
    send(frame);
}

void CRMClient::sendRegisterMessage() {
    if (!m_locationId) {
        logger.warning(QStringLiteral("CRMClient.sendRegisterMessage() - Cannot register: no locationId"));
        return;
    }
    const DeviceIdentity identity = m_env.deviceIdentity();
    logger.info(QStringLiteral("CRMClient.sendRegisterMessage() - Registering"));
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("register")},
                     {QStringLiteral("locationId"), *m_locationId},
                     {QStringLiteral("deviceName"), identity.deviceName},
                     {QStringLiteral("deviceId"), identity.deviceId}});
}

void CRMClient::onInboundSendTimedOut(SocketLink* link) {
    if (!link || link != m_link) return;  // that socket has already been replaced
    disconnectFromBackend(QStringLiteral("CRMClient.sendInbound()"), false, false);
    setConnectionStatus(ConnectionStatus::failed(QStringLiteral("Inbound send timed out")));
    if (m_userManuallyDisconnected || m_locationTakenByAnotherMac || m_rateLimitExceeded) return;
    const double delay = calculateBackoffDelay();
    logger.info(QStringLiteral("CRMClient.sendInbound() - Scheduling reconnect in ") + formatSeconds(delay) +
                QStringLiteral("s"));
    reconnectAfter(delay, m_connectionId,
                   QStringLiteral("CRMClient.sendInbound() - Stale reconnect skipped (connection replaced while "
                                  "waiting)"));
}
