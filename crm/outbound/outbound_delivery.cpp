// OutboundActions: the send step of the message, short-code and attachment jobs, the text path
// (RCS, SMS), the tracking of the rows a send left in chat.db, the fallbacks from iMessage to RCS
// to SMS, the text-relay bookkeeping and the final status reports.

#include "crm/crm_client.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/scribe_center.h"
#include "messages/automation/messages_helper.h"
#include "platform/precise_sleep.h"
#include "platform/sqlite/chat_db_one_shot.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

#include <algorithm>

namespace {

using Service = TrackedSend::Service;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The chat.db reads of a send run on the thread pool; the job waits for them.
QCoro::Task<std::optional<std::int64_t>> latestRowIdOffThread() {
    QFuture<std::optional<std::int64_t>> reading = QtConcurrent::run([] { return OutboundDelivery::latestRowId(); });
    std::optional<std::int64_t> value = co_await reading;
    co_return value;
}

QCoro::Task<QList<std::int64_t>> findSentRowsOffThread(std::int64_t baseline, QString handle, QString body) {
    QFuture<QList<std::int64_t>> reading =
        QtConcurrent::run([baseline, handle, body] { return OutboundDelivery::findSentRows(baseline, handle, body); });
    QList<std::int64_t> rows = co_await reading;
    co_return rows;
}

QCoro::Task<QString> firstRowGuidOffThread(std::int64_t rowId) {
    QFuture<QString> reading = QtConcurrent::run([rowId] {
        const auto db = chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
        if (!db) return QString();
        auto row = db->queryRow(QStringLiteral("SELECT guid FROM message WHERE ROWID = ?"), {rowId});
        return row ? row->text(0).value_or(QString()) : QString();
    });
    QString guid = co_await reading;
    co_return guid;
}

std::optional<Service> nextService(Service via) {
    switch (via) {
    case Service::iMessage: return Service::RCS;
    case Service::RCS: return Service::SMS;
    case Service::SMS: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

QCoro::Task<void> OutboundActions::runMessageJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                                 OutboundMessageJob send) {
    QCoro::Task<void> sending = sendStep(client, std::move(job), std::move(send));
    co_await sending;
}

QCoro::Task<void> OutboundActions::sendStep(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                            OutboundMessageJob send) {
    if (!client) co_return;
    std::optional<std::int64_t> baseline;
    std::optional<quint64> order;
    if (send.hlMessageId && !send.isGroup) {
        QCoro::Task<std::optional<std::int64_t>> reading = latestRowIdOffThread();
        baseline = co_await reading;
        if (!client || job->abandoned()) co_return;
        if (baseline) order = client->outbound().noteBaseline(*baseline);
    }

    if (send.hlMessageId) {
        OutboundJournal::SendDetails details;
        details.baseline = baseline;
        details.handle = send.target;
        details.body = send.body;
        details.attachments = send.attachments;
        details.isGroup = send.isGroup;
        QCoro::Task<void> recording = recordStarted(client, *send.hlMessageId, details);
        co_await recording;
        if (!client || job->abandoned()) co_return;
    }

    MessagesSendRequest request;
    request.to = send.number;
    request.recipients = send.recipients;
    request.body = send.body;
    request.contactId = send.contactId;
    request.attachments = send.attachments;
    request.animation = send.effect;
    request.chatGuid = send.chatGuid;
    request.chatId = send.chatId;
    request.groupDisplayName = send.displayName;
    MessagesHelper& helper = client->outbound().messages();
    QCoro::Task<SendOutcome> sending = helper.send(request);
    const SendOutcome outcome = co_await sending;
    if (!client || job->abandoned()) co_return;

    if (outcome.sent && baseline && send.hlMessageId) {
        const TrackedSend tracked{*send.hlMessageId, send.target, send.body, send.attachments,
                                  Service::iMessage, false,       false};
        QCoro::Task<bool> tracking = startTracking(client, job, tracked, *baseline, {}, order);
        const bool watching = co_await tracking;
        if (watching || !client) co_return;
    }
    if (outcome.sent && send.isGroup && send.hlMessageId)
        logger.warning(QStringLiteral("CRMClient.reportSendResult() - group send accepted by Messages; reporting "
                                      "delivered untracked (no delivery evidence) hlMessageId=") +
                       *send.hlMessageId);
    client->outbound().reportSendResult(job, send.hlMessageId, outcome.sent, outcome.error);
}

QCoro::Task<void> OutboundActions::runShortCodeJob(QPointer<CRMClient> client,
                                                   std::shared_ptr<AutomationJobContext> job, OutboundMessageJob send) {
    if (!client) co_return;
    if (send.hlMessageId) {
        const TrackedSend tracked{*send.hlMessageId, send.number, send.body, send.attachments,
                                  Service::SMS,      false,       true};
        QCoro::Task<void> sending = performTextSend(client, std::move(job), tracked);
        co_await sending;
        co_return;
    }
    MessagesHelper& helper = client->outbound().messages();
    QCoro::Task<SendOutcome> sending =
        helper.sendViaCarrierService(QStringLiteral("SMS"), send.number, send.body, send.attachments);
    co_await sending;
}

QCoro::Task<void> OutboundActions::performTextSend(QPointer<CRMClient> client,
                                                   std::shared_ptr<AutomationJobContext> job, TrackedSend send) {
    if (!client) co_return;
    const QString service = send.serviceName();
    QCoro::Task<std::optional<std::int64_t>> reading = latestRowIdOffThread();
    const std::optional<std::int64_t> baseline = co_await reading;
    if (!client || job->abandoned()) co_return;
    std::optional<quint64> order;
    if (baseline) order = client->outbound().noteBaseline(*baseline);

    OutboundJournal::SendDetails details;
    details.baseline = baseline;
    details.handle = send.handle;
    details.body = send.body;
    details.attachments = send.attachments;
    details.via = service;
    details.textMessageWentOut = send.textMessageWentOut;
    details.toShortCode = send.toShortCode;
    QCoro::Task<void> recording = recordStarted(client, send.hlMessageId, details);
    co_await recording;
    if (!client || job->abandoned()) co_return;

    MessagesHelper& helper = client->outbound().messages();
    QCoro::Task<SendOutcome> sending = helper.sendViaCarrierService(service, send.handle, send.body, send.attachments);
    const SendOutcome outcome = co_await sending;
    if (!client || job->abandoned()) co_return;

    if (outcome.sent) {
        bool watching = false;
        if (baseline) {
            QCoro::Task<bool> tracking = startTracking(client, job, send, *baseline, {}, order);
            watching = co_await tracking;
            if (!client) co_return;
        }
        if (!watching) client->outbound().reportStatus(job, send.hlMessageId, QStringLiteral("sent"));
        co_return;
    }

    logger.warning(QStringLiteral("CRMClient.performTextSend() - ") + service +
                   QStringLiteral(" send failed for hlMessageId=") + send.hlMessageId + QStringLiteral(": ") +
                   outcome.error.value_or(QStringLiteral("unknown")));
    const std::optional<Service> next = nextService(send.via);
    if (!send.handle.contains(QLatin1Char('@')) && next) {
        client->outbound().resendAsText(send, *next);
        co_return;
    }
    const QString detail =
        outcome.error && outcome.error->contains(QLatin1String("NO_SERVICE"))
            ? QStringLiteral("this Mac can't send text messages: turn on Text Message Forwarding for it on the iPhone")
            : QStringLiteral("the ") + service + QStringLiteral(" send failed");
    client->outbound().reportNotDelivered(send.hlMessageId, send.textMessageWentOut, send.toShortCode, detail);
}

QCoro::Task<bool> OutboundActions::startTracking(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                                 TrackedSend send, std::int64_t baseline, QSet<std::int64_t> claimed,
                                                 std::optional<quint64> order) {
    if (!client) co_return false;
    const OutboundTuning tuning = client->tuning().outbound;
    const auto deadline = std::chrono::steady_clock::now() + tuning.rowLookupWindow;
    QList<std::int64_t> rows;
    for (;;) {
        QCoro::Task<QList<std::int64_t>> finding = findSentRowsOffThread(baseline, send.handle, send.body);
        rows = co_await finding;
        if (!client || job->abandoned()) co_return false;
        rows.removeIf([&claimed](std::int64_t row) { return claimed.contains(row); });
        if (!rows.isEmpty() || std::chrono::steady_clock::now() >= deadline) break;
        QCoro::Task<void> pausing = QCoro::sleepFor(tuning.rowLookupRetry);
        co_await pausing;
        if (!client || job->abandoned()) co_return false;
    }
    if (!rows.isEmpty() && order && send.attachments.isEmpty()) {
        // A text alone: Messages has written its row before it answered the script. It is
        // watched now, and the second look runs beside the queue, which goes on with the next job.
        if (OutboundJournal* journal = client->outbound().journal()) {
            QCoro::Task<QString> reading = firstRowGuidOffThread(rows.first());
            const QString guid = co_await reading;
            if (!client || job->abandoned()) co_return false;
            journal->markTracking(send.hlMessageId, rows, guid);
        }
        const QUuid watchId = client->outbound().watchRows(send, rows);
        (void)lookAgainBesideTheQueue(client, send, baseline, rows, claimed, watchId, *order);
        co_return true;
    }
    if (!rows.isEmpty()) {
        // Rows Messages writes a moment later (a file after its text) join the watch.
        QCoro::Task<void> settling = QCoro::sleepFor(tuning.rowLookupSettle);
        co_await settling;
        if (!client || job->abandoned()) co_return false;
        QCoro::Task<QList<std::int64_t>> finding = findSentRowsOffThread(baseline, send.handle, send.body);
        rows = co_await finding;
        if (!client || job->abandoned()) co_return false;
        rows.removeIf([&claimed](std::int64_t row) { return claimed.contains(row); });
    }
    if (rows.isEmpty()) {
        logger.warning(QStringLiteral("CRMClient.startTracking() - no chat.db rows found for hlMessageId=") +
                       send.hlMessageId + QStringLiteral("; acking without tracking"));
        co_return false;
    }
    if (OutboundJournal* journal = client->outbound().journal()) {
        QCoro::Task<QString> reading = firstRowGuidOffThread(rows.first());
        const QString guid = co_await reading;
        if (!client || job->abandoned()) co_return false;
        journal->markTracking(send.hlMessageId, rows, guid);
    }
    client->outbound().watchRows(send, rows);
    co_return true;
}

QCoro::Task<void> OutboundActions::lookAgainBesideTheQueue(QPointer<CRMClient> client, TrackedSend send,
                                                           std::int64_t baseline, QList<std::int64_t> rows,
                                                           QSet<std::int64_t> claimed, QUuid watchId, quint64 order) {
    if (!client) co_return;
    // The journal entry stays under way until this look has been made.
    OutboundJournal::Hold hold = client->outbound().holdEntry(send.hlMessageId);
    // Runs beside the queue with nothing awaiting it: the wait ends with the client too.
    QCoro::Task<void> settling = sleepPrecisely(client->tuning().outbound.rowLookupSettle, client.data());
    co_await settling;
    if (!client) co_return;
    QCoro::Task<QList<std::int64_t>> finding = findSentRowsOffThread(baseline, send.handle, send.body);
    QList<std::int64_t> again = co_await finding;
    if (!client) co_return;
    // Rows above the next send's baseline are that send's (it may have the same text).
    const std::optional<std::int64_t> bound = client->outbound().nextBaselineAfter(order);
    again.removeIf(
        [&](std::int64_t row) { return claimed.contains(row) || rows.contains(row) || (bound && row > *bound); });
    if (again.isEmpty()) co_return;
    if (!client->outboundDeliveryTracker().addRows(watchId, again)) {
        logger.info(QStringLiteral("CRMClient.startTracking() - %1 more chat.db row(s) for hlMessageId=%2 came after "
                                   "its watch had ended; not watched")
                        .arg(again.size())
                        .arg(send.hlMessageId));
        co_return;
    }
    if (OutboundJournal* journal = client->outbound().journal()) {
        QList<std::int64_t> all = rows + again;
        std::sort(all.begin(), all.end());
        QCoro::Task<QString> reading = firstRowGuidOffThread(all.first());
        const QString guid = co_await reading;
        if (!client) co_return;
        journal->markTracking(send.hlMessageId, all, guid);
    }
}

quint64 OutboundActions::noteBaseline(std::int64_t baseline) {
    const quint64 order = ++m_baselineOrder;
    m_baselines.emplace(order, baseline);
    while (m_baselines.size() > 256) m_baselines.erase(m_baselines.begin());
    return order;
}

std::optional<std::int64_t> OutboundActions::nextBaselineAfter(quint64 order) const {
    const auto it = m_baselines.upper_bound(order);
    if (it == m_baselines.end()) return std::nullopt;
    return it->second;
}

QUuid OutboundActions::watchRows(const TrackedSend& send, const QList<std::int64_t>& rows) {
    QPointer<CRMClient> client(&m_client);
    // The journal entry stays under way while the rows are watched.
    OutboundJournal::Hold hold = holdEntry(send.hlMessageId);
    const auto deadline = std::chrono::steady_clock::now() + m_client.tuning().outbound.delivery.watchWindow;
    return m_client.outboundDeliveryTracker().watch(send.hlMessageId, rows, deadline,
                                                    [client, send, hold](const OutboundDelivery::Event& event) {
                                                        if (client) client->outbound().trackDelivery(event, send);
                                                    });
}

void OutboundActions::trackDelivery(const OutboundDelivery::Event& event, const TrackedSend& send) {
    using Kind = OutboundDelivery::Event::Kind;
    const bool text = send.isTextSend();
    const QString& id = send.hlMessageId;

    auto finalFailure = [&] {
        logger.warning(QStringLiteral("CRMClient.trackDelivery() - %1 not delivered (error %2, partly: %3) for "
                                      "hlMessageId=%4")
                           .arg(send.serviceName())
                           .arg(event.errorCode)
                           .arg(boolText(event.partly), id));
        QString detail = QStringLiteral("Messages error %1").arg(event.errorCode);
        if (event.partly) detail += QStringLiteral(", part of the message went out");
        else if (event.errorCode == TextRelayHealth::kRelayErrorCode && text)
            detail += QStringLiteral(
                ": the iPhone isn't relaying text messages (iPhone Settings → Apps → Messages → Text Message "
                "Forwarding)");
        reportNotDelivered(id, text || send.textMessageWentOut, send.toShortCode, detail);
    };
    auto fallbackTest = [&] {
        const std::optional<Service> next = nextService(send.via);
        if (send.handle.contains(QLatin1Char('@')) || !next) {
            finalFailure();
            return;
        }
        logger.info(QStringLiteral("CRMClient.trackDelivery() - %1 not delivered (error %2) for hlMessageId=%3; "
                                   "sending it as %4")
                        .arg(send.serviceName())
                        .arg(event.errorCode)
                        .arg(id, conversation_metadata::trackedSendServiceRaw(*next)));
        resendAsText(send, *next);
    };

    switch (event.kind) {
    case Kind::sent:
        if (text) noteTextRelay(true, 0, id);
        m_client.updateMessageStatus(id, QStringLiteral("sent"));
        break;
    case Kind::delivered:
        if (text) noteTextRelay(true, 0, id);
        m_client.updateMessageStatus(id, QStringLiteral("delivered"));
        break;
    case Kind::noAnswer: m_client.updateMessageStatus(id, QStringLiteral("sent")); break;
    case Kind::failed:
        if (text && event.partly) {
            noteTextRelay(true, 0, id);
            finalFailure();
        } else if (text) {
            noteTextRelay(false, event.errorCode, id);
            fallbackTest();
        } else if (event.partly) {
            finalFailure();
        } else {
            fallbackTest();
        }
        break;
    }
}

void OutboundActions::resendAsText(const TrackedSend& send, TrackedSend::Service next) {
    TrackedSend retry = send;
    retry.textMessageWentOut = send.textMessageWentOut || send.isTextSend();
    retry.via = next;
    QPointer<CRMClient> client(&m_client);
    enqueueAutomationJob(
        send.hlMessageId,
        [client, retry](std::shared_ptr<AutomationJobContext> job) {
            return performTextSend(client, std::move(job), retry);
        },
        JobStart::beforeScript);
}

void OutboundActions::reportNotDelivered(const QString& hlMessageId, bool textWentOut, bool toShortCode,
                                         const QString& detail) {
    QString code;
    QString message;
    if (toShortCode) {
        code = QStringLiteral("SMS_NOT_DELIVERED");
        message =
            QStringLiteral("This text message to a short code wasn't delivered (") + detail + QStringLiteral(").");
    } else if (textWentOut) {
        code = QStringLiteral("SMS_NOT_DELIVERED");
        message = QStringLiteral("This iMessage wasn't delivered, and sending it as a text message failed too (") +
                  detail + QStringLiteral(").");
    } else {
        code = QStringLiteral("IMESSAGE_NOT_DELIVERED");
        message = QStringLiteral("Messages couldn't deliver this iMessage (") + detail + QStringLiteral(").");
    }
    m_client.updateMessageStatus(hlMessageId, QStringLiteral("failed"), errorObject(code, message));
}

void OutboundActions::reportSendResult(const std::shared_ptr<AutomationJobContext>& job,
                                       const std::optional<QString>& hlMessageId, bool accepted,
                                       const std::optional<QString>& error) {
    if (!hlMessageId) return;
    if (accepted) {
        reportStatus(job, *hlMessageId, QStringLiteral("delivered"));
        return;
    }
    reportStatus(job, *hlMessageId, QStringLiteral("failed"),
                 errorObject(QStringLiteral("IMESSAGE_ERROR"),
                             error && !error->isEmpty() ? *error : QStringLiteral("Failed to send via iMessage")));
}

void OutboundActions::noteTextRelay(bool success, std::int64_t errorCode, const QString& hlMessageId) {
    TextRelayHealth& health = m_client.textRelayHealth();
    if (success) {
        if (health.recordSuccess())
            logger.info(QStringLiteral(
                "CRMClient.noteTextRelay() - a text message went out again; text relay warning cleared"));
    } else if (health.recordFailure(errorCode, hlMessageId)) {
        logger.warning(QStringLiteral("CRMClient.noteTextRelay() - text sends of %1 messages in a row failed with "
                                      "Messages error %2: the iPhone isn't relaying text messages")
                           .arg(TextRelayHealth::kWarningThreshold)
                           .arg(errorCode));
    }
    m_client.setTextRelayWarning(health.isWarning);
}
