// CRMClient: incoming frame dispatch, connection acknowledgement, rate limit, location taken,
// server errors and the barrier after each acknowledged connection.

#include "crm/crm_client.h"

#include "crm/crm_log_format.h"
#include "crm/main_thread_wait.h"
#include "logging/scribe_center.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/precise_sleep.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMetaObject>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::optional<QString> stringMember(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// An integer member: a JSON number with an integral value; anything else counts as absent.
std::optional<qint64> integerMember(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
    // Any integral value a signed 64-bit integer holds; beyond that range the value is no integer
    // of ours and the conversion would be undefined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (d < -kTwoTo63 || d >= kTwoTo63) return std::nullopt;
    return static_cast<qint64>(d);
}

}  // namespace

void CRMClient::handleIncomingMessage(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() ||
        !doc.object().value(QStringLiteral("type")).isString()) {
        logger.warning(QStringLiteral("CRMClient.handleIncomingMessage() - Received invalid JSON"));
        return;
    }
    const QJsonObject frame = doc.object();
    const InboundFrameType type(frame.value(QStringLiteral("type")).toString());
    logger.info(QStringLiteral("CRMClient.handleIncomingMessage() - Received message of type: ") + type.rawValue());
    routeIncoming(type, frame);
}

void CRMClient::routeIncoming(const InboundFrameType& type, const QJsonObject& frame) {
    using K = InboundFrameType::Kind;
    switch (type.kind()) {
    case K::sendMessage:
        if (!m_inboundBarrierActive) {
            m_outbound.handleSendMessage(frame);
        } else {
            m_deferredActionFrames.push_back(DeferredFrame{m_connectionId, frame});
            logger.info(
                QStringLiteral("CRMClient.routeIncoming() - Barrier active; deferring send-message (deferred: %1)")
                    .arg(m_deferredActionFrames.size()));
        }
        break;
    case K::setDefaultLocation:
        if (const auto location = stringMember(frame, QStringLiteral("locationId"))) {
            setLocationId(*location);
            logger.info(QStringLiteral("CRMClient.handleIncomingMessage() - Default location updated: ") + *location);
        }
        break;
    case K::welcome: acknowledgeConnection(type); break;
    case K::registrationSuccess:
    case K::resetSuccess:
        acknowledgeConnection(type);
        requestOAuthToken();
        break;
    case K::oauthToken: handleOAuthToken(frame); break;
    case K::oauthTokenError: handleOAuthTokenError(frame); break;
    case K::locationTaken: handleLocationTaken(frame); break;
    case K::error: handleError(frame); break;
    case K::unknown:
        logger.info(QStringLiteral("CRMClient.handleIncomingMessage() - Unknown message type received: ") +
                    type.rawValue());
        break;
    }
}

void CRMClient::acknowledgeConnection(const InboundFrameType& type) {
    logger.info(QStringLiteral("CRMClient - Server confirmed connection (") + type.rawValue() + QStringLiteral(")"));
    setIsConnected(true);
    setConnectionStatus(ConnectionStatus::connected());
    resetReconnectBackoff();
    resetRateLimitBackoff();
    if (m_barrierOrchestrationConnectionId == m_connectionId) {
        logger.info(
            QStringLiteral("CRMClient.acknowledgeConnection() - Skipping barrier raise (already handled for "
                           "this connection)"));
        return;
    }
    const QUuid id = m_connectionId;
    m_barrierOrchestrationConnectionId = id;
    m_inboundBarrierActive = true;
    yieldInboundSignal();
    QMetaObject::invokeMethod(
        this, [this, id] { handleReconnectBarrier(id); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Barrier after an acknowledged connection

bool CRMClient::isBarrierConnectionCurrent(QUuid connectionId) const {
    return connectionId == m_connectionId && m_isConnected && !m_userManuallyDisconnected;
}

void CRMClient::takeStaleBarrierExit(QUuid connectionId, const QString& reason) {
    // The CRM asked for these sends: they are never dropped. The next barrier that completes on an
    // acknowledged connection replays them with its own, in arrival order.
    std::size_t carried = 0;
    for (auto& f : m_deferredActionFrames) {
        if (f.connectionId != connectionId || f.carried) continue;
        f.carried = true;
        ++carried;
    }
    logger.warning(QStringLiteral("CRMClient.handleReconnectBarrier() - %1; carrying %2 deferred frame(s) of the stale "
                                  "connection to the next acknowledged connection (%3 held in all) and exiting")
                       .arg(reason)
                       .arg(carried)
                       .arg(m_deferredActionFrames.size()));
}

std::vector<QJsonObject> CRMClient::deferredActionFrames() const {
    std::vector<QJsonObject> out;
    for (const auto& f : m_deferredActionFrames) out.push_back(f.frame);
    return out;
}

namespace {

QCoro::Task<void> pollInto(QPointer<MessagesMonitor> monitor, main_thread_wait::OneShot<bool> done) {
    if (monitor) {
        QCoro::Task<void> polling = monitor->requestImmediatePoll();
        co_await polling;
    }
    done.complete(true);
}

}  // namespace

QCoro::Task<void> CRMClient::handleReconnectBarrier(QUuid connectionId) {
    QPointer<CRMClient> self(this);
    const QString idText = connectionId.toString(QUuid::WithoutBraces).toUpper();
    logger.info(QStringLiteral("CRMClient.handleReconnectBarrier() - Started for connectionId=%1 (queued: %2, "
                               "inflight: %3)")
                    .arg(idText)
                    .arg(m_inbound.size())
                    .arg(m_inbound.inflightCount()));
    if (!isBarrierConnectionCurrent(connectionId)) {
        takeStaleBarrierExit(connectionId, QStringLiteral("Stale before poll"));
        co_return;
    }
    // The monitor's poll first, to its end: it runs on the monitor's queue and hops to this
    // thread, so it is awaited, never blocked on. Only then does the deadline of the wait start.
    const main_thread_wait::OneShot<bool> polled;
    pollInto(QPointer<MessagesMonitor>(&monitor()), polled);
    const QDeadlineTimer slowPoll(m_tuning.barrierTimeout, Qt::PreciseTimer);
    bool slowPollLogged = false;
    while (!polled.isComplete()) {
        QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.barrierStep, this);
        co_await sleeping;
        if (!self) co_return;
        if (!isBarrierConnectionCurrent(connectionId)) {
            takeStaleBarrierExit(connectionId, QStringLiteral("Stale during poll"));
            co_return;
        }
        if (!slowPollLogged && slowPoll.hasExpired() && !polled.isComplete()) {
            slowPollLogged = true;
            logger.warning(QStringLiteral("CRMClient.handleReconnectBarrier() - Poll still running after %1ms; "
                                          "holding the deferred frames until it has finished")
                               .arg(m_tuning.barrierTimeout.count()));
        }
    }
    if (!isBarrierConnectionCurrent(connectionId)) {
        takeStaleBarrierExit(connectionId, QStringLiteral("Stale after poll"));
        co_return;
    }
    const QDeadlineTimer deadline(m_tuning.barrierTimeout, Qt::PreciseTimer);
    while (!deadline.hasExpired()) {
        if (!isBarrierConnectionCurrent(connectionId)) {
            takeStaleBarrierExit(connectionId, QStringLiteral("Stale during wait"));
            co_return;
        }
        if (!m_inbound.busy()) break;
        QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.barrierStep, this);
        co_await sleeping;
        if (!self) co_return;
    }
    if (deadline.hasExpired()) {
        logger.warning(QStringLiteral("CRMClient.handleReconnectBarrier() - Timeout (%1ms); releasing with %2 queued + "
                                      "%3 inflight remaining (consumer continues draining concurrently)")
                           .arg(m_tuning.barrierTimeout.count())
                           .arg(m_inbound.size())
                           .arg(m_inbound.inflightCount()));
        if (!isBarrierConnectionCurrent(connectionId)) {
            takeStaleBarrierExit(connectionId, QStringLiteral("Stale during wait"));
            co_return;
        }
    }
    m_inboundBarrierActive = false;
    // This connection is current: every held frame is its own or one carried from an older
    // connection whose barrier can no longer complete. All go, in arrival order.
    std::vector<DeferredFrame> replay = std::move(m_deferredActionFrames);
    m_deferredActionFrames.clear();
    if (!replay.empty()) {
        const auto carried = std::count_if(replay.begin(), replay.end(),
                                           [&](const DeferredFrame& f) { return f.connectionId != connectionId; });
        logger.info(QStringLiteral("CRMClient.handleReconnectBarrier() - Replaying %1 deferred send-message frame(s) "
                                   "(left %2 for successor)")
                        .arg(replay.size())
                        .arg(m_deferredActionFrames.size()));
        if (carried > 0)
            logger.info(QStringLiteral("CRMClient.handleReconnectBarrier() - %1 of them carried over from earlier "
                                       "connection(s)")
                            .arg(carried));
        for (const auto& f : replay) m_outbound.handleSendMessage(f.frame);
    }
    flushMessageQueue();
    logger.info(QStringLiteral("CRMClient.handleReconnectBarrier() - Completed for connectionId=") + idText);
}

// ---------------------------------------------------------------------------------------------
// Location taken, server errors, rate limit

void CRMClient::handleLocationTaken(const QJsonObject& frame) {
    const QString reason = stringMember(frame, QStringLiteral("reason"))
                               .value_or(QStringLiteral("Another Mac connected with this location"));
    const std::optional<QString> deviceName = stringMember(frame, QStringLiteral("deviceName"));
    logger.warning(QStringLiteral("CRMClient.handleLocationTaken() - ") + reason + QStringLiteral(", deviceName: ") +
                   deviceName.value_or(QStringLiteral("unknown")));
    setLocationTakenByAnotherMac(true);
    setLocationTakenByDeviceName(deviceName);
    setConnectionStatus(ConnectionStatus::failed(QStringLiteral("Location taken by another Mac")));
    disconnectFromBackend(QStringLiteral("location_taken"), false, true);
}

void CRMClient::handleError(const QJsonObject& frame) {
    const std::optional<QString> code = stringMember(frame, QStringLiteral("error"));
    if (!code) {
        logger.warning(QStringLiteral("CRMClient.handleError() - Missing error code in error message"));
        return;
    }
    logger.warning(QStringLiteral("CRMClient.handleError() - Received error: ") + *code);
    if (*code == QLatin1String("WS_RATE_LIMIT_EXCEEDED")) {
        handleRateLimitError(frame);
        return;
    }
    logger.info(QStringLiteral("CRMClient.handleError() - Unhandled error type: ") + *code);
}

void CRMClient::handleRateLimitError(const QJsonObject& frame) {
    const QString message =
        stringMember(frame, QStringLiteral("message")).value_or(QStringLiteral("Rate limit exceeded"));
    const std::optional<qint64> retryAfterMs = integerMember(frame, QStringLiteral("retryAfterMs"));
    const std::optional<qint64> limit = integerMember(frame, QStringLiteral("limit"));
    const std::optional<qint64> windowMs = integerMember(frame, QStringLiteral("windowMs"));

    logger.warning(QStringLiteral("CRMClient.handleRateLimitError() - ") + message);
    if (limit && windowMs)
        logger.warning(QStringLiteral("CRMClient.handleRateLimitError() - Limit: %1 messages per %2ms")
                           .arg(*limit)
                           .arg(*windowMs));

    const double delay = m_reconnectPolicy.rateLimitDelay(retryAfterMs);

    setRateLimitExceeded(true);
    const QDateTime until = now().addMSecs(millisecondsOf(delay).count());
    m_reconnectPolicy.setRateLimitBackoffUntil(until);
    setConnectionStatus(
        ConnectionStatus::failed(QStringLiteral("Rate limit exceeded (retry in %1s)").arg(static_cast<qint64>(delay))));
    logger.info(QStringLiteral("CRMClient.handleRateLimitError() - Backoff until: ") + formatLogDate(until));
    runRateLimitExpiry(delay, m_connectionId);
}

QCoro::Task<void> CRMClient::runRateLimitExpiry(double delaySeconds, QUuid connectionId) {
    QPointer<CRMClient> self(this);
    const std::optional<QDateTime> until = m_reconnectPolicy.rateLimitBackoffUntil();
    std::chrono::milliseconds wait = millisecondsOf(delaySeconds);
    for (;;) {
        QCoro::Task<void> sleeping = sleepPrecisely(wait, this);
        co_await sleeping;
        if (!self) co_return;
        // The clock may not have reached the end of this backoff yet (the timer and the clock are
        // different clocks); reconnect would refuse, and nothing would retry it.
        const qint64 left = until && m_reconnectPolicy.rateLimitBackoffUntil() == until ? now().msecsTo(*until) : 0;
        if (left <= 0) break;
        wait = std::chrono::milliseconds(left + 1);
    }
    // The backoff belonged to a connection that has since been replaced; the newer one is not ours
    // to tear down.
    if (connectionId != m_connectionId) co_return;
    if (!m_rateLimitExceeded || m_userManuallyDisconnected || m_locationTakenByAnotherMac) co_return;
    logger.info(QStringLiteral("CRMClient.handleRateLimitError() - Backoff period expired, scheduling reconnect"));
    // The reconnect runs in a later turn; a connect that comes first has already replaced the link.
    QMetaObject::invokeMethod(
        this,
        [this, connectionId] {
            if (connectionId != m_connectionId) return;
            reconnect();
        },
        Qt::QueuedConnection);
}
