// OutboundActions: the outbound journal's side of the frames. The entry that carries a frame out
// at most once per hlMessageId, the answer to a repeated frame, the records made along a send,
// and the taking up, after a restart, of what was under way when the process stopped.

#include "crm/crm_client.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/scribe_center.h"

#include <QDateTime>
#include <QJsonValue>
#include <QTimer>

namespace {

const QString kLog = QStringLiteral("CRMClient.handleSendMessage() - ");
const QString kResumeLog = QStringLiteral("CRMClient.resumeOutbound() - ");

const QString kExpiredCode = QStringLiteral("SEND_EXPIRED");
const QString kExpiredMessage = QStringLiteral(
    "Tidewire stopped before this message was sent, and it is now too old to send. Send the message "
    "again if it is still wanted.");
const QString kUnknownCode = QStringLiteral("SEND_OUTCOME_UNKNOWN");
const QString kUnknownMessage = QStringLiteral(
    "Tidewire stopped while sending this message and can't tell whether it went out, so it wasn't sent "
    "again. Check the conversation in Messages before sending it again.");

std::optional<QString> frameId(const QJsonObject& frame) {
    const QJsonValue v = frame.value(QStringLiteral("hlMessageId"));
    if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
    return v.toString();
}

TrackedSend trackedSendFrom(const OutboundJournal::Entry& entry) {
    const OutboundJournal::SendDetails& d = *entry.details;
    TrackedSend send;
    send.hlMessageId = entry.id;
    send.handle = d.handle;
    send.body = d.body;
    send.attachments = d.attachments;
    send.via = conversation_metadata::trackedSendServiceFromRaw(d.via).value_or(TrackedSend::Service::iMessage);
    send.textMessageWentOut = d.textMessageWentOut;
    send.toShortCode = d.toShortCode;
    return send;
}

}  // namespace

void OutboundActions::setJournal(std::shared_ptr<OutboundJournal> journal) {
    m_journal = std::move(journal);
    m_resumed = false;
    if (!m_journal) return;
    // What an earlier run left unfinished is taken up once the backend can hear the answers and,
    // like the frames held after a connect, only once the barrier has let the inbound side catch
    // up.
    m_resumeWait = std::make_unique<QTimer>();
    m_resumeWait->setInterval(m_client.tuning().barrierStep);
    QObject::connect(m_resumeWait.get(), &QTimer::timeout, &m_client, [this] {
        if (m_resumed) {
            m_resumeWait->stop();
            return;
        }
        if (!m_client.isConnected() || m_client.inboundBarrierActive()) return;
        m_resumeWait->stop();
        resumeFromJournal();
    });
    m_resumeWait->start();
}

void OutboundActions::handleSendMessage(const QJsonObject& frame) {
    const std::optional<QString> id = frameId(frame);
    if (!m_journal || !id) {
        carryOut(frame);
        return;
    }
    if (m_journal->find(*id)) {
        answerRepeat(*id);
        return;
    }
    m_journal->accept(*id, frame);
    // Held while the frame is handled: a frame answered at once (or not at all) ends here.
    const OutboundJournal::Hold handling = m_journal->hold(*id);
    carryOut(frame);
}

void OutboundActions::answerRepeat(const QString& hlMessageId) {
    const OutboundJournal::Entry entry = *m_journal->find(hlMessageId);
    if (entry.state != OutboundJournal::State::ended) {
        logger.warning(kLog + QStringLiteral("hlMessageId=") + hlMessageId + QStringLiteral(" is already under way (") +
                       OutboundJournal::stateName(entry.state) + QStringLiteral("); repeated frame ignored"));
        return;
    }
    if (entry.lastStatus.isEmpty()) {
        logger.warning(kLog + QStringLiteral("hlMessageId=") + hlMessageId +
                       QStringLiteral(" was handled before and nothing was reported for it; repeated frame ignored"));
        return;
    }
    logger.info(kLog + QStringLiteral("hlMessageId=") + hlMessageId +
                QStringLiteral(" was carried out before; reporting its last status again (") + entry.lastStatus +
                QLatin1Char(')'));
    m_client.updateMessageStatus(hlMessageId, entry.lastStatus, entry.lastError);
}

OutboundJournal::Hold OutboundActions::holdEntry(const std::optional<QString>& id) {
    if (!m_journal || !id || !m_journal->find(*id)) return nullptr;
    return m_journal->hold(*id);
}

void OutboundActions::noteStatus(const QString& hlMessageId, const QString& status,
                                 const std::optional<QJsonObject>& error) {
    if (m_journal) m_journal->noteStatus(hlMessageId, status, error);
}

QCoro::Task<void> OutboundActions::recordStarted(QPointer<CRMClient> client, QString hlMessageId,
                                                 OutboundJournal::SendDetails details) {
    if (!client) co_return;
    OutboundJournal* journal = client->outbound().journal();
    if (!journal || !journal->find(hlMessageId)) co_return;
    QCoro::Task<bool> recording = journal->markStarted(hlMessageId, std::move(details));
    const bool recorded = co_await recording;
    if (!recorded && client)
        logger.warning(kLog + QStringLiteral("the journal could not record the send of hlMessageId=") + hlMessageId +
                       QStringLiteral(" before its script; sending anyway"));
}

void OutboundActions::resumeFromJournal() {
    if (!m_journal || m_resumed) return;
    m_resumed = true;
    const QList<OutboundJournal::Entry> entries = m_journal->unfinished();
    if (entries.isEmpty()) return;
    logger.info(kResumeLog + QString::number(entries.size()) +
                QStringLiteral(" send(s) were under way when Tidewire stopped"));

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 deadline = qint64(m_client.tuning().outbound.journalResumeDeadline.count());
    QList<OutboundJournal::Entry> underWay;
    QList<OutboundJournal::Hold> holds;
    for (const OutboundJournal::Entry& entry : entries) {
        if (m_journal->busy(entry.id)) continue;  // already taken up in this run
        switch (entry.state) {
        case OutboundJournal::State::accepted: {
            if (now - entry.acceptedAtMs <= deadline) {
                logger.info(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                            QStringLiteral(" was accepted but not started; carrying it out now"));
                const OutboundJournal::Hold handling = m_journal->hold(entry.id);
                carryOut(entry.frame);
            } else {
                logger.warning(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                               QStringLiteral(" was accepted but not started and is too old to send now"));
                const OutboundJournal::Hold handling = m_journal->hold(entry.id);
                m_client.updateMessageStatus(entry.id, QStringLiteral("failed"),
                                             errorObject(kExpiredCode, kExpiredMessage));
            }
            break;
        }
        case OutboundJournal::State::started:
            if (!entry.details || !entry.details->baseline || entry.details->isGroup) {
                // A tapback, a sticker or a group send: nothing in chat.db tells whether it happened.
                logger.warning(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                               QStringLiteral(" had started and its outcome can't be read; not sending it again"));
                const OutboundJournal::Hold handling = m_journal->hold(entry.id);
                m_client.updateMessageStatus(entry.id, QStringLiteral("failed"),
                                             errorObject(kUnknownCode, kUnknownMessage));
                break;
            }
            [[fallthrough]];
        case OutboundJournal::State::tracking:
            underWay << entry;
            holds << m_journal->hold(entry.id);
            break;
        case OutboundJournal::State::ended: break;
        }
    }
    if (underWay.isEmpty()) return;
    QCoro::Task<void> resuming = resumeUnderWay(QPointer<CRMClient>(&m_client), underWay, holds);
    (void)resuming;
}

QCoro::Task<void> OutboundActions::resumeUnderWay(QPointer<CRMClient> client, QList<OutboundJournal::Entry> entries,
                                                  QList<OutboundJournal::Hold> holds) {
    // Rows already tied to a send are never taken for another one.
    QSet<std::int64_t> claimed;
    for (const OutboundJournal::Entry& e : entries)
        for (std::int64_t row : e.rowIds) claimed.insert(row);

    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!client) co_return;
        const OutboundJournal::Entry& entry = entries[i];
        const TrackedSend send = trackedSendFrom(entry);
        if (entry.state == OutboundJournal::State::tracking && !entry.rowIds.isEmpty()) {
            logger.info(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                        QStringLiteral(": watching its rows again"));
            client->outbound().watchRows(send, entry.rowIds);
        } else {
            // Started with an unknown outcome: its rows tell whether Messages took it.
            auto job = std::make_shared<AutomationJobContext>();
            QCoro::Task<bool> tracking = startTracking(client, job, send, *entry.details->baseline, claimed);
            const bool watching = co_await tracking;
            if (!client) co_return;
            if (watching) {
                logger.info(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                            QStringLiteral(": its rows were found; following them"));
                if (const OutboundJournal::Entry* now = client->outbound().journal()->find(entry.id))
                    for (std::int64_t row : now->rowIds) claimed.insert(row);
            } else {
                logger.warning(kResumeLog + QStringLiteral("hlMessageId=") + entry.id +
                               QStringLiteral(" had started and no row of it was found; not sending it again"));
                client->updateMessageStatus(entry.id, QStringLiteral("failed"),
                                            errorObject(kUnknownCode, kUnknownMessage));
            }
        }
        holds[i].reset();
    }
}
