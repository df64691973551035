#include "crm/inbound_buffer.h"

#include "crm/socket_link.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "platform/precise_sleep.h"

#include <QJsonDocument>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <limits>

namespace {

QString rowText(const std::optional<qint64>& id) { return id ? QString::number(*id) : QStringLiteral("nil"); }

// What an unserialisable payload is, for the log: its keys and its type, never its values.
QString describePayload(const QJsonObject& payload) {
    return QStringLiteral("JSON object (type: %1, keys: %2)")
        .arg(payload.value(QStringLiteral("type")).toString(QStringLiteral("?")),
             payload.keys().join(QStringLiteral(", ")));
}

}  // namespace

InboundBuffer::InboundBuffer(const CRMTuning& tuning, Hooks hooks) : m_tuning(tuning), m_hooks(std::move(hooks)) {}

InboundBuffer::~InboundBuffer() {
    m_alive.reset();
    m_signal.close();
}

void InboundBuffer::start() {
    if (m_started) return;
    m_started = true;
    runInboundForwarder();
}

// ---------------------------------------------------------------------------------------------
// Rows of the monitor and the delivery trackers

void InboundBuffer::markInboundInflight(qint64 rowId, InboundStream stream) {
    m_inflightRowIds.push_back(InflightRow{rowId, m_epoch});
    wake();
    trackerOf(stream).pending.insert(rowId);
}

void InboundBuffer::releaseInflightRow(std::optional<qint64> rowId, std::optional<std::uint64_t> epoch) {
    const auto it =
        std::find(m_inflightRowIds.begin(), m_inflightRowIds.end(), InflightRow{rowId, epoch.value_or(m_epoch)});
    if (it != m_inflightRowIds.end()) m_inflightRowIds.erase(it);
    wake();
}

void InboundBuffer::markInboundDelivered(qint64 rowId, InboundStream stream) {
    DeliveryTracker& t = trackerOf(stream);
    t.pending.erase(rowId);
    if (rowId > t.watermark) t.handledAbove.insert(rowId);
    recomputeDeliveryWatermark(stream);
}

void InboundBuffer::restartRowIds() {
    ++m_epoch;
    m_messageDelivery = DeliveryTracker{};
    m_reactionDelivery = DeliveryTracker{};
    logger.info(QStringLiteral("CRMClient.restartRowIds() - chat.db was replaced; delivery tracking starts again for "
                               "its row ids (queued: %1, inflight: %2)")
                    .arg(m_queue.size())
                    .arg(m_inflightRowIds.size()));
}

void InboundBuffer::settleInboundRow(qint64 rowId, InboundStream stream) {
    releaseInflightRow(rowId);
    markInboundDelivered(rowId, stream);
}

void InboundBuffer::recomputeDeliveryWatermark(InboundStream stream) {
    DeliveryTracker& t = trackerOf(stream);
    qint64 candidate = t.cursor;
    if (!t.pending.empty()) {
        const qint64 lowest = *t.pending.begin();
        if (lowest == std::numeric_limits<qint64>::min()) return;  // no row below it can exist
        candidate = std::min(candidate, lowest - 1);
    }
    if (candidate <= t.watermark) return;
    t.watermark = candidate;
    t.handledAbove.erase(t.handledAbove.begin(), t.handledAbove.upper_bound(candidate));
    if (m_hooks.persistWatermark) m_hooks.persistWatermark(stream, candidate);
}

void InboundBuffer::advanceDeliveryWatermark(qint64 messageScanHead, qint64 reactionScanHead) {
    for (const auto& [stream, head] :
         {std::pair{InboundStream::message, messageScanHead}, std::pair{InboundStream::reaction, reactionScanHead}}) {
        DeliveryTracker& t = trackerOf(stream);
        if (head <= t.cursor) continue;
        t.cursor = head;
        recomputeDeliveryWatermark(stream);
    }
}

std::size_t InboundBuffer::room() const {
    const std::size_t used = waitingCount();
    return used >= m_tuning.maxInboundQueue ? 0 : m_tuning.maxInboundQueue - used;
}

std::vector<std::optional<qint64>> InboundBuffer::unconfirmedRowIds() const {
    std::vector<std::optional<qint64>> out;
    for (const auto& e : m_unconfirmed) out.push_back(e.rowId);
    return out;
}

std::vector<std::optional<qint64>> InboundBuffer::queuedRowIds() const {
    std::vector<std::optional<qint64>> out;
    out.reserve(m_queue.size());
    for (const auto& e : m_queue) out.push_back(e.rowId);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The queue

std::optional<QString> InboundBuffer::duplicateReason(const Entry& entry) const {
    if (!entry.rowId) return std::nullopt;
    const auto same = [&](const Entry& e) {
        return e.rowId == entry.rowId && e.stream == entry.stream && e.epoch == entry.epoch;
    };
    if (std::any_of(m_queue.begin(), m_queue.end(), same)) return QStringLiteral("already queued");
    if (m_inTransit && same(*m_inTransit)) return QStringLiteral("being sent");
    if (std::any_of(m_unconfirmed.begin(), m_unconfirmed.end(), same)) return QStringLiteral("in transit");
    if (entry.epoch != m_epoch) return std::nullopt;  // the trackers know only the current file's rows
    const DeliveryTracker& t = tracker(entry.stream);
    if (*entry.rowId <= t.watermark || t.handledAbove.count(*entry.rowId)) return QStringLiteral("already delivered");
    return std::nullopt;
}

std::size_t InboundBuffer::insertionIndex(const Entry& entry) const {
    if (!entry.rowId) return m_queue.size();
    for (std::size_t i = 0; i < m_queue.size(); ++i) {
        const Entry& queued = m_queue[i];
        if (!queued.rowId || queued.epoch > entry.epoch ||
            (queued.epoch == entry.epoch && *queued.rowId > *entry.rowId))
            return i;
    }
    return m_queue.size();
}

bool InboundBuffer::insertInbound(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream,
                                  bool notify, std::optional<std::uint64_t> epoch) {
    const Entry entry{rowId, payload, stream, epoch.value_or(m_epoch)};
    if (const std::optional<QString> reason = duplicateReason(entry)) {
        logger.info(QStringLiteral("CRMClient.insertInbound() - Ignoring inbound already handled (rowId: %1, %2, %3)")
                        .arg(rowText(rowId), inboundStreamName(stream), *reason));
        // A row registered again after its delivery must not hold the watermark back.
        if (*reason == QLatin1String("already delivered")) markInboundDelivered(*rowId, stream);
        return false;
    }
    const std::size_t index = insertionIndex(entry);
    m_queue.insert(m_queue.begin() + std::ptrdiff_t(index), entry);
    if (m_queue.size() > m_tuning.maxInboundQueue)
        logger.warning(QStringLiteral("CRMClient.insertInbound() - Queue above cap (%1); keeping every entry (rowId: "
                                      "%2, queue: %3)")
                           .arg(m_tuning.maxInboundQueue)
                           .arg(rowText(rowId))
                           .arg(m_queue.size()));
    logger.info(QStringLiteral("CRMClient.insertInbound() - Buffered inbound at idx %1 (rowId: %2, queue: %3%4)")
                    .arg(index)
                    .arg(rowText(rowId))
                    .arg(m_queue.size())
                    .arg(notify ? QString() : QStringLiteral(", silent re-insert")));
    if (notify) wake();
    return true;
}

bool InboundBuffer::canSendInboundHead() const {
    if (!m_hooks.connected() || m_hooks.rateLimited() || m_queue.empty()) return false;
    const Entry& head = m_queue.front();
    if (!head.rowId) return true;
    // A row of a replaced chat.db still in flight comes before every row of the current file.
    return std::none_of(m_inflightRowIds.begin(), m_inflightRowIds.end(), [&](const InflightRow& r) {
        return r.rowId && (r.epoch < head.epoch || (r.epoch == head.epoch && *r.rowId < *head.rowId));
    });
}

// ---------------------------------------------------------------------------------------------
// The forwarder

void InboundBuffer::scheduleRetryWake() {
    if (m_retryWakeScheduled) return;
    m_retryWakeScheduled = true;
    const std::weak_ptr<const bool> alive = m_alive;
    QTimer::singleShot(m_tuning.inboundRetryDelay, QCoreApplication::instance(), [this, alive] {
        if (alive.expired()) return;
        m_retryWakeScheduled = false;
        wake();
    });
}

QCoro::Task<void> InboundBuffer::runInboundForwarder() {
    const std::weak_ptr<const bool> alive = m_alive;
    const main_thread_wait::WakeSignal signal = m_signal;
    logger.info(QStringLiteral("CRMClient.runInboundForwarder() - Consumer started"));
    for (;;) {
        main_thread_wait::WakeSignal::Awaiter next = signal.next();
        const bool woken = co_await next;
        if (!woken || alive.expired()) {
            logger.info(QStringLiteral("CRMClient.runInboundForwarder() - Consumer exited (stream closed)"));
            co_return;
        }
        reclaimUnconfirmed();
        while (canSendInboundHead()) {
            Entry entry = std::move(m_queue.front());
            m_queue.pop_front();
            m_inTransit = entry;
            m_sendInProgress = true;
            QCoro::Task<SendOutcome> sending = sendInbound(entry.payload);
            const SendOutcome outcome = co_await sending;
            if (alive.expired()) co_return;
            m_sendInProgress = false;
            m_inTransit.reset();
            // A row of a replaced chat.db leaves the queue without touching the new file's trackers.
            const bool tracked = entry.rowId && entry.epoch == m_epoch;
            if (outcome.result == SendResult::sent) {
                // Delivered only once the backend shows it read it (confirmThrough).
                entry.link = outcome.link;
                entry.confirmedByPing = outcome.confirmedByPing;
                m_unconfirmed.push_back(std::move(entry));
                if (m_queue.empty() || ++m_sentSincePing >= m_tuning.inboundConfirmEvery) requestConfirmation();
                QCoro::Task<void> pausing = sleepPrecisely(m_tuning.inboundSendSpacing, &m_sleepOwner);
                co_await pausing;
                if (alive.expired()) co_return;
                reclaimUnconfirmed();
                continue;
            }
            if (outcome.result == SendResult::unserializable) {
                if (tracked) markInboundDelivered(*entry.rowId, entry.stream);
                logger.error(
                    QStringLiteral("CRMClient.runInboundForwarder() - Dropping unserializable inbound (rowId: ") +
                    rowText(entry.rowId) + QStringLiteral(")"));
                continue;
            }
            // Put back in its place; look again shortly, even if no connection flag changes.
            insertInbound(entry.payload, entry.rowId, entry.stream, false, entry.epoch);
            scheduleRetryWake();
            break;
        }
        // The end of a batch: the last frames sent are followed by a ping.
        requestConfirmation();
    }
}

void InboundBuffer::watchPongs(SocketLink* link) {
    if (link->serial() == m_watchedLink) return;
    m_watchedLink = link->serial();
    const quint64 serial = link->serial();
    // Ends with the link (or with this buffer).
    QObject::connect(link, &SocketLink::pongReceived, &m_sleepOwner,
                     [this, serial](quint64 sequence) { confirmThrough(serial, sequence); });
}

void InboundBuffer::requestConfirmation() {
    SocketLink* link = m_hooks.link();
    if (!link || !link->isRunning()) return;
    const quint64 next = link->nextPingSequence();
    const bool uncovered = std::any_of(m_unconfirmed.begin(), m_unconfirmed.end(), [&](const Entry& e) {
        return e.link == link->serial() && e.confirmedByPing >= next;
    });
    if (!uncovered) return;
    m_sentSincePing = 0;
    // The pong itself arrives through pongReceived (also when a later ping's pong answers it).
    link->ping([](std::optional<QString>) {});
}

void InboundBuffer::confirmThrough(quint64 linkSerial, quint64 pingSequence) {
    std::size_t confirmed = 0;
    qint64 highest = 0;
    for (auto it = m_unconfirmed.begin(); it != m_unconfirmed.end();) {
        if (it->link != linkSerial || it->confirmedByPing > pingSequence) {
            ++it;
            continue;
        }
        ++confirmed;
        if (it->rowId) highest = std::max(highest, *it->rowId);
        if (it->rowId && it->epoch == m_epoch) markInboundDelivered(*it->rowId, it->stream);
        it = m_unconfirmed.erase(it);
    }
    if (confirmed == 0) return;
    logger.info(QStringLiteral("CRMClient.runInboundForwarder() - Backend confirmed %1 inbound row(s) (up to rowId: "
                               "%2, in transit: %3)")
                    .arg(confirmed)
                    .arg(highest)
                    .arg(m_unconfirmed.size()));
    wake();  // room for more rows
}

void InboundBuffer::reclaimUnconfirmed() {
    if (m_unconfirmed.empty()) return;
    SocketLink* link = m_hooks.link();
    const bool usable = link && link->isRunning();
    std::size_t reclaimed = 0;
    for (auto it = m_unconfirmed.begin(); it != m_unconfirmed.end();) {
        if (usable && it->link == link->serial()) {
            ++it;
            continue;
        }
        Entry entry = std::move(*it);
        it = m_unconfirmed.erase(it);
        entry.link = 0;
        entry.confirmedByPing = 0;
        // Back in its place by row id: before every newer row, in row order.
        const std::size_t index = insertionIndex(entry);
        m_queue.insert(m_queue.begin() + std::ptrdiff_t(index), std::move(entry));
        ++reclaimed;
    }
    if (reclaimed == 0) return;
    logger.warning(QStringLiteral("CRMClient.runInboundForwarder() - Connection ended before the backend confirmed %1 "
                                  "sent inbound row(s); sending them again on the next connection (queue: %2)")
                       .arg(reclaimed)
                       .arg(m_queue.size()));
}

QCoro::Task<InboundBuffer::SendOutcome> InboundBuffer::sendInbound(QJsonObject payload) {
    const std::weak_ptr<const bool> alive = m_alive;
    const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString json = decoder.decode(bytes);
    if (bytes.isEmpty() || decoder.hasError()) {
        logger.error(QStringLiteral("CRMClient.sendInbound() - Failed to serialize inbound (dropping): ") +
                     describePayload(payload));
        co_return SendOutcome{SendResult::unserializable, 0, 0};
    }
    SocketLink* link = m_hooks.link();
    if (!link) {
        logger.warning(QStringLiteral("CRMClient.sendInbound() - No WebSocket connection"));
        co_return SendOutcome{SendResult::retryLater, 0, 0};
    }
    const QString redacted = redactForLog(json);
    logger.info(QStringLiteral("CRMClient.sendInbound() - Preparing: ") + redacted);

    struct Outcome {
        bool timedOut = false;
        std::optional<QString> error;
    };
    const main_thread_wait::OneShot<Outcome> done;
    const QPointer<SocketLink> sentOn(link);
    watchPongs(link);
    // The first ping written after this frame (pings and frames go out in the order asked for).
    const SendOutcome written{SendResult::sent, link->serial(), link->nextPingSequence()};
    link->sendText(json, [done](std::optional<QString> error) { done.complete(Outcome{false, std::move(error)}); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [done] { done.complete(Outcome{true, std::nullopt}); });
    limit.start(m_tuning.inboundSendTimeout);
    main_thread_wait::OneShot<Outcome>::Awaiter waiting = done.wait();
    const Outcome outcome = co_await waiting;

    if (outcome.timedOut) {
        logger.error(QStringLiteral("CRMClient.sendInbound() - WS send timed out after %1ms; closing the socket to "
                                    "reconnect")
                         .arg(m_tuning.inboundSendTimeout.count()));
        if (!alive.expired() && sentOn && m_hooks.sendTimedOut) m_hooks.sendTimedOut(sentOn.data());
        co_return SendOutcome{SendResult::retryLater, 0, 0};
    }
    if (outcome.error) {
        logger.error(QStringLiteral("CRMClient.sendInbound() - WS send error: ") + *outcome.error);
        co_return SendOutcome{SendResult::retryLater, 0, 0};
    }
    logger.info(QStringLiteral("CRMClient.sendInbound() - Sent: ") + redacted);
    co_return written;
}
