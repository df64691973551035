#include "crm/outgoing_frame_pipeline.h"

#include "crm/socket_link.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "platform/precise_sleep.h"

#include <QJsonDocument>
#include <QStringDecoder>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>

OutgoingFramePipeline::OutgoingFramePipeline(const CRMTuning& tuning, Hooks hooks)
    : m_tuning(tuning), m_hooks(std::move(hooks)) {
    m_serialiser.setObjectName(QStringLiteral("CRMFrameSerialiser"));
    m_serialiser.setMaxThreadCount(1);
}

OutgoingFramePipeline::~OutgoingFramePipeline() {
    m_alive.reset();
    m_serialiser.waitForDone();
}

void OutgoingFramePipeline::submit(const QJsonObject& payload) {
    PendingSend pending;
    pending.sequence = ++m_nextSequence;
    pending.payload = payload;
    m_pipeline.push_back(std::move(pending));
    serialiseAndSend(m_nextSequence);
}

QCoro::Task<void> OutgoingFramePipeline::serialiseAndSend(quint64 sequence) {
    const std::weak_ptr<const bool> alive = m_alive;
    const auto it = std::find_if(m_pipeline.begin(), m_pipeline.end(),
                                 [&](const PendingSend& p) { return p.sequence == sequence; });
    if (it == m_pipeline.end()) co_return;
    // (The future is a named local: g++ 12 mishandles temporaries inside a co_await expression.)
    QFuture<QByteArray> serialised = QtConcurrent::run(
        &m_serialiser, [payload = it->payload] { return QJsonDocument(payload).toJson(QJsonDocument::Compact); });
    QByteArray bytes = co_await serialised;
    if (alive.expired()) co_return;
    for (auto& p : m_pipeline) {
        if (p.sequence != sequence) continue;
        p.ready = true;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        p.json = (bytes.isEmpty() || decoder.hasError()) ? QString() : text;
        break;
    }
    drain();
}

void OutgoingFramePipeline::drain() {
    while (!m_pipeline.empty() && m_pipeline.front().ready) {
        PendingSend p = std::move(m_pipeline.front());
        m_pipeline.pop_front();
        if (p.json.isEmpty()) {
            logger.warning(QStringLiteral("CRMClient.send() - Failed to serialize JSON message"));
            continue;
        }
        sendSerialised(p.payload, p.json);
    }
}

void OutgoingFramePipeline::sendSerialised(const QJsonObject& payload, const QString& json) {
    if (m_hooks.rateLimited()) {
        if (m_held.size() < m_tuning.maxQueueSize) {
            m_held.push_back(payload);
            logger.info(QStringLiteral("CRMClient.send() - Queued non-inbound payload (rate limited, queue: %1)")
                            .arg(m_held.size()));
        } else {
            logger.warning(QStringLiteral("CRMClient.send() - Queue full, dropping non-inbound payload"));
        }
        return;
    }
    SocketLink* link = m_hooks.link();
    if (!link) {
        logger.warning(QStringLiteral("CRMClient.send() - No WebSocket connection to send message on"));
        return;
    }
    const QString redacted = redactForLog(json);
    logger.info(QStringLiteral("CRMClient.send() - Preparing to send JSON: ") + redacted);
    link->sendText(json, [redacted](std::optional<QString> error) {
        if (error) logger.error(QStringLiteral("CRMClient.send() - WebSocket send error: ") + *error);
        else logger.info(QStringLiteral("CRMClient.send() - Sent JSON: ") + redacted);
    });
}

void OutgoingFramePipeline::flushHeld() {
    if (m_held.empty()) return;
    logger.info(QStringLiteral("CRMClient.flushMessageQueue() - Flushing %1 queued messages").arg(m_held.size()));
    std::vector<QJsonObject> taken(m_held.begin(), m_held.end());
    m_held.clear();
    runFlush(std::move(taken));
}

QCoro::Task<void> OutgoingFramePipeline::runFlush(std::vector<QJsonObject> payloads) {
    const std::weak_ptr<const bool> alive = m_alive;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (i > 0) {
            QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.flushSpacing, &m_sleepOwner);
            co_await sleeping;
            if (alive.expired()) co_return;
        }
        submit(payloads[i]);
    }
    logger.info(QStringLiteral("CRMClient.flushMessageQueue() - Completed flushing %1 messages").arg(payloads.size()));
}
