// CRMClient: state, construction, connection lifecycle, heartbeat and outgoing frames.

#include "crm/crm_client.h"

#include "crm/precise_sleep.h"

#include "crm/backend_config.h"
#include "crm/socket_link.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaObject>
#include <QThread>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroTimer>

#include <algorithm>
#include <cmath>

namespace {

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

std::chrono::milliseconds millisecondsOf(double seconds) {
    return std::chrono::milliseconds(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

double secondsOf(std::chrono::milliseconds ms) { return double(ms.count()) / 1000.0; }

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

CRMClient::CRMClient(CRMTuning tuning, Environment environment, QObject* parent)
    : QObject(parent), m_tuning(tuning), m_env(std::move(environment)) {
    if (!m_env.now) m_env.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!m_env.deviceIdentity) m_env.deviceIdentity = [] { return DeviceIdentity::current(); };
    if (!m_env.backendURL) m_env.backendURL = [] { return backendWebSocketURL(); };
    m_rateLimitBackoffDelay = secondsOf(m_tuning.minRateLimitBackoff);
}

CRMClient::~CRMClient() {
    if (m_link) {
        SocketLink* link = m_link;
        m_link = nullptr;
        link->closeAndRetire();
    }
}

QString CRMClient::formatSeconds(double seconds) {
    if (!std::isfinite(seconds)) return QString::number(seconds);
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
}

QString CRMClient::formatLogDate(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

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

void CRMClient::setLocationId(const std::optional<QString>& value) {
    m_locationId = value;
    emit locationIdChanged(value);
}

void CRMClient::setOAuthToken(const std::optional<QString>& token, const std::optional<QDateTime>& expiresAt) {
    m_oauthAccessToken = token;
    m_oauthAccessTokenExpiresAt = expiresAt;
    emit oauthAccessTokenChanged(token);
    emit oauthAccessTokenExpiresAtChanged(expiresAt);
}

void CRMClient::yieldInboundSignal() { emit inboundSignalled(); }

// ---------------------------------------------------------------------------------------------
// Connection lifecycle

QCoro::Task<void> CRMClient::connect(QString url, QString locationId) {
    logger.info(QStringLiteral("CRMClient.connect() called"));
    if (m_isConnecting) {
        logger.warning(QStringLiteral("CRMClient.connect() - Ignoring connect request (already connecting)"));
        co_return;
    }
    m_isConnecting = true;

    setConnectionStatus(ConnectionStatus::connecting());
    setUserManuallyDisconnected(false);
    setLocationTakenByAnotherMac(false);
    setLocationTakenByDeviceName(std::nullopt);
    m_rateLimitBackoffUntil.reset();
    setAutomationQueueOverflowed(false);
    ++m_automationOverflowAutoclearGeneration;  // the pending auto-clear, if any, is forgotten

    const std::optional<QUrl> parsed = parseBackendURL(url);
    if (!parsed) {
        logger.warning(QStringLiteral("CRMClient.connect() - Invalid WebSocket URL: ") + url);
        setConnectionStatus(ConnectionStatus::failed(QStringLiteral("Invalid URL")));
        m_isConnecting = false;
        co_return;
    }

    logger.info(QStringLiteral("CRMClient.connect() - Connecting to ") + url);
    m_currentLocationId = locationId;
    setLocationId(locationId);
    setOAuthToken(std::nullopt, std::nullopt);

    // A new identity before the old socket goes: its late callbacks already see themselves as stale.
    m_connectionId = QUuid::createUuid();
    disconnect(QStringLiteral("CRMClient.connect()"), false, false);
    setRateLimitExceeded(false);

    m_link = new SocketLink(this);
    m_link->open(*parsed, {QString::fromLatin1(kSubprotocol)});
    listenForMessages();
    sendRegisterMessage();
    m_lastPongDate = now();
    startHeartbeat();
    m_isConnecting = false;
    co_return;
}

void CRMClient::disconnect(const QString& caller, bool markManual, bool markDisconnected) {
    logger.info(QStringLiteral("CRMClient.disconnect(caller: ") + caller + QStringLiteral(")"));
    cancelHeartbeat();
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
        if (m_rateLimitBackoffUntil && *m_rateLimitBackoffUntil > current) {
            const qint64 remaining = current.msecsTo(*m_rateLimitBackoffUntil) / 1000;
            logger.info(QStringLiteral("CRMClient.reconnect() - Skipping reconnect (rate limited, backoff remaining: %1s)")
                            .arg(remaining));
            co_return;
        }
        logger.info(QStringLiteral("CRMClient.reconnect() - Rate limit backoff period expired, clearing flag"));
        setRateLimitExceeded(false);
        m_rateLimitBackoffUntil.reset();
    }
    if (!m_currentLocationId) {
        logger.warning(QStringLiteral("CRMClient.reconnect() - Missing stored locationId"));
        co_return;
    }
    const QString url = m_env.backendURL();
    logger.info(QStringLiteral("CRMClient.reconnect() - Reconnecting to ") + url);
    setConnectionStatus(ConnectionStatus::connecting());
    const QString location = *m_currentLocationId;
    QCoro::Task<void> connecting = connect(url, location);
    co_await connecting;
}

double CRMClient::calculateBackoffDelay() {
    const int n = m_reconnectAttempt;
    m_reconnectAttempt = n + 1;
    const double minDelay = secondsOf(m_tuning.minReconnectDelay);
    const double maxDelay = secondsOf(m_tuning.maxReconnectDelay);
    // 2^n overflows to infinity for large n, which the cap absorbs.
    const double delay = std::min(minDelay * std::pow(2.0, double(n)), maxDelay);
    logger.info(QStringLiteral("CRMClient.reconnect() - Calculated backoff delay: ") + formatSeconds(delay) +
                QStringLiteral("s (attempt %1)").arg(n + 1));
    return delay;
}

void CRMClient::resetReconnectBackoff() {
    if (m_reconnectAttempt > 0)
        logger.info(QStringLiteral("CRMClient.reconnect() - Resetting reconnect backoff after successful connection "
                                   "(was %1 attempts)")
                        .arg(m_reconnectAttempt));
    m_reconnectAttempt = 0;
}

void CRMClient::resetBlockingFlags() {
    setUserManuallyDisconnected(false);
    setLocationTakenByAnotherMac(false);
    setLocationTakenByDeviceName(std::nullopt);
    setRateLimitExceeded(false);
    m_rateLimitBackoffUntil.reset();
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
    m_lastPongDate = now();
    handleWebSocketMessage(received);
}

void CRMClient::handleWebSocketMessage(const SocketLink::Received& message) {
    static const QString kTakenMarker = QStringLiteral("\"type\":\"location_taken\"");
    std::optional<QString> frame;
    switch (message.kind) {
    case SocketLink::Received::Kind::text:
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Raw WS frame: ") + redactForLog(message.text));
        if (message.text.contains(kTakenMarker)) {
            logger.info(QStringLiteral("CRMClient.handleWebSocketMessage() - Early detection of location_taken, "
                                       "setting flag immediately"));
            setLocationTakenByAnotherMac(true);
        }
        frame = message.text;
        break;
    case SocketLink::Received::Kind::binary: {
        logger.info(QStringLiteral("CRMClient.listenForMessages() - Raw WS frame (data): ") +
                    redactForLog(QString::fromUtf8(message.data)));
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(message.data);
        if (!decoder.hasError()) {
            if (text.contains(kTakenMarker)) {
                logger.info(QStringLiteral("CRMClient.handleWebSocketMessage() - Early detection of location_taken "
                                           "(data), setting flag immediately"));
                setLocationTakenByAnotherMac(true);
            }
            frame = text;
        }
        break;
    }
    default:
        logger.warning(QStringLiteral("CRMClient.listenForMessages() - Unhandled WS frame"));
        break;
    }
    // The frame stream: frames are handled in order, one at a time, in later turns of the main thread.
    if (frame)
        QMetaObject::invokeMethod(this, [this, text = *frame] { handleIncomingMessage(text); }, Qt::QueuedConnection);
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
    QCoro::Task<void> sleeping = sleepPrecisely(millisecondsOf(delaySeconds));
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

void CRMClient::startHeartbeat() {
    cancelHeartbeat();
    logger.info(QStringLiteral("CRMClient.heartbeat - Starting heartbeat loop"));
    m_heartbeatRunning = true;
    runHeartbeat(m_connectionId, m_heartbeatGeneration);
}

void CRMClient::cancelHeartbeat() {
    ++m_heartbeatGeneration;
    m_heartbeatRunning = false;
}

QCoro::Task<void> CRMClient::runHeartbeat(QUuid connectionId, quint64 generation) {
    QPointer<CRMClient> self(this);
    for (;;) {
        QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.heartbeatInterval);
        co_await sleeping;
        if (!self || m_heartbeatGeneration != generation) co_return;  // cancelled
        if (connectionId != m_connectionId) {
            logger.info(QStringLiteral("CRMClient.heartbeat - connection changed, stopping heartbeat task"));
            co_return;
        }
        pingCurrentSocket();
        checkHeartbeat();
    }
}

void CRMClient::pingCurrentSocket() {
    if (!m_link) return;
    QPointer<CRMClient> self(this);
    const quint64 pinged = m_link->serial();
    m_link->ping([self, pinged](std::optional<QString> error) {
        if (!self) return;
        if (!self->m_link || self->m_link->serial() != pinged) {
            logger.info(QStringLiteral("CRMClient.heartbeat - Ignoring ping result for stale socket"));
            return;
        }
        if (error) {
            logger.error(QStringLiteral("CRMClient.heartbeat - Ping error: ") + *error + QStringLiteral(" (") + *error +
                         QStringLiteral(")"));
            return;
        }
        self->m_lastPongDate = self->now();
        logger.info(QStringLiteral("CRMClient.heartbeat - Ping acknowledged!"));
    });
}

void CRMClient::checkHeartbeat() {
    if (!m_link) return;
    const QUuid remembered = m_connectionId;
    if (!m_link->isRunning()) {
        logger.warning(QStringLiteral("CRMClient.heartbeat - Task not running, forcing reconnect"));
        scheduleHeartbeatReconnect(QStringLiteral("task not running"), remembered);
        return;
    }
    const QDateTime current = now();
    const QDateTime last = m_lastPongDate.value_or(current);
    const qint64 silence = last.msecsTo(current);
    if (silence > (m_tuning.heartbeatInterval + m_tuning.heartbeatTimeout).count()) {
        logger.warning(QStringLiteral("CRMClient.heartbeat - No pong within timeout, reconnecting"));
        scheduleHeartbeatReconnect(QStringLiteral("heartbeat timeout"), remembered);
    }
}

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
    reconnectAfter(delay, connectionId,
                   QStringLiteral("CRMClient.heartbeat - Stale heartbeat reconnect skipped (") + reason +
                       QStringLiteral(")"));
}

// ---------------------------------------------------------------------------------------------
// Outgoing frames

void CRMClient::send(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream) {
    if (payload.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("message_received"))) {
        insertInbound(payload, rowId, stream, true);
        return;
    }
    // Frames are serialised off the main thread; the send-or-queue decisions are taken in the order
    // the frames were handed over, each with the state at the end of its serialisation.
    PendingSend pending;
    pending.sequence = ++m_nextSendSequence;
    pending.payload = payload;
    m_sendPipeline.push_back(std::move(pending));
    serialiseAndSend(m_nextSendSequence);
}

QCoro::Task<void> CRMClient::serialiseAndSend(quint64 sequence) {
    QPointer<CRMClient> self(this);
    const auto it = std::find_if(m_sendPipeline.begin(), m_sendPipeline.end(),
                                 [&](const PendingSend& p) { return p.sequence == sequence; });
    if (it == m_sendPipeline.end()) co_return;
    // (The future is a named local: g++ 12 mishandles temporaries inside a co_await expression.)
    QFuture<QByteArray> serialised = QtConcurrent::run(
        [payload = it->payload] { return QJsonDocument(payload).toJson(QJsonDocument::Compact); });
    QByteArray bytes = co_await serialised;
    if (!self) co_return;
    for (auto& p : m_sendPipeline) {
        if (p.sequence != sequence) continue;
        p.ready = true;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        p.json = (bytes.isEmpty() || decoder.hasError()) ? QString() : text;
        break;
    }
    drainSendPipeline();
}

void CRMClient::drainSendPipeline() {
    while (!m_sendPipeline.empty() && m_sendPipeline.front().ready) {
        PendingSend p = std::move(m_sendPipeline.front());
        m_sendPipeline.pop_front();
        if (p.json.isEmpty()) {
            logger.warning(QStringLiteral("CRMClient.send() - Failed to serialize JSON message"));
            continue;
        }
        sendSerialised(p.payload, p.json);
    }
}

void CRMClient::sendSerialised(const QJsonObject& payload, const QString& json) {
    if (m_rateLimitExceeded) {
        if (m_messageQueue.size() < m_tuning.maxQueueSize) {
            m_messageQueue.push_back(payload);
            logger.info(QStringLiteral("CRMClient.send() - Queued non-inbound payload (rate limited, queue: %1)")
                            .arg(m_messageQueue.size()));
        } else {
            logger.warning(QStringLiteral("CRMClient.send() - Queue full, dropping non-inbound payload"));
        }
        return;
    }
    if (!m_link) {
        logger.warning(QStringLiteral("CRMClient.send() - No WebSocket connection to send message on"));
        return;
    }
    const QString redacted = redactForLog(json);
    logger.info(QStringLiteral("CRMClient.send() - Preparing to send JSON: ") + redacted);
    m_link->sendText(json, [redacted](std::optional<QString> error) {
        if (error)
            logger.error(QStringLiteral("CRMClient.send() - WebSocket send error: ") + *error);
        else
            logger.info(QStringLiteral("CRMClient.send() - Sent JSON: ") + redacted);
    });
}

void CRMClient::flushMessageQueue() {
    if (m_messageQueue.empty()) return;
    logger.info(QStringLiteral("CRMClient.flushMessageQueue() - Flushing %1 queued messages").arg(m_messageQueue.size()));
    std::vector<QJsonObject> taken(m_messageQueue.begin(), m_messageQueue.end());
    m_messageQueue.clear();
    runFlush(std::move(taken));
}

QCoro::Task<void> CRMClient::runFlush(std::vector<QJsonObject> payloads) {
    QPointer<CRMClient> self(this);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (i > 0) {
            QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.flushSpacing);
            co_await sleeping;
            if (!self) co_return;
        }
        send(payloads[i]);
    }
    logger.info(QStringLiteral("CRMClient.flushMessageQueue() - Completed flushing %1 messages").arg(payloads.size()));
}

void CRMClient::updateMessageStatus(const QString& hlMessageId, const QString& status,
                                    const std::optional<QJsonObject>& error) {
    logger.info(QStringLiteral("CRMClient.updateMessageStatus() - Updating message status"));
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("message_status")},
                      {QStringLiteral("hlMessageId"), hlMessageId},
                      {QStringLiteral("status"), status}};
    if (error) {
        logger.error(QStringLiteral("CRMClient.updateMessageStatus() - Error: ") +
                     QString::fromUtf8(QJsonDocument(*error).toJson(QJsonDocument::Compact)));
        frame.insert(QStringLiteral("error"), *error);
    }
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

// The ordered inbound buffer. Its forwarder, which drains it with delivery tracking, comes with
// the inbound reports; until then entries wait here in row order.
void CRMClient::insertInbound(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream,
                              bool notify) {
    std::size_t index = m_inboundQueue.size();
    if (rowId) {
        for (std::size_t i = 0; i < m_inboundQueue.size(); ++i) {
            const auto& entry = m_inboundQueue[i];
            if (!entry.rowId || *entry.rowId > *rowId) {
                index = i;
                break;
            }
        }
    }
    m_inboundQueue.insert(m_inboundQueue.begin() + std::ptrdiff_t(index), InboundEntry{rowId, payload, stream});
    const auto rowText = [](const std::optional<qint64>& id) {
        return id ? QString::number(*id) : QStringLiteral("nil");
    };
    if (m_inboundQueue.size() > m_tuning.maxInboundQueue) {
        const InboundEntry dropped = m_inboundQueue.front();
        m_inboundQueue.pop_front();
        logger.warning(QStringLiteral("CRMClient.insertInbound() - Queue at cap (%1); dropped oldest (rowId: %2)")
                           .arg(m_tuning.maxInboundQueue)
                           .arg(rowText(dropped.rowId)));
    }
    logger.info(QStringLiteral("CRMClient.insertInbound() - Buffered inbound at idx %1 (rowId: %2, queue: %3%4)")
                    .arg(index)
                    .arg(rowText(rowId))
                    .arg(m_inboundQueue.size())
                    .arg(notify ? QString() : QStringLiteral(", silent re-insert")));
    if (notify) yieldInboundSignal();
}
