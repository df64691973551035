// CRMClient: the monitor's sink. Rows registered in flight, settled and scanned go to the inbound
// buffer; a report uploads the event's attachments, then queues its `message_received` frame.

#include "crm/crm_client.h"

#include "crm/main_thread_wait.h"
#include "logging/scribe_center.h"
#include "messages/monitor/conversation_store.h"

#include <QJsonArray>
#include <QTimer>

void CRMClient::markInboundInflight(std::int64_t rowId, InboundStream stream) {
    m_inbound.markInboundInflight(rowId, stream);
}

void CRMClient::settleInboundRow(std::int64_t rowId, InboundStream stream) {
    m_inbound.settleInboundRow(rowId, stream);
}

void CRMClient::advanceDeliveryWatermark(std::int64_t messageScanHead, std::int64_t reactionScanHead) {
    m_inbound.advanceDeliveryWatermark(messageScanHead, reactionScanHead);
}

void CRMClient::reportIncomingMessage(const IncomingReport& report) {
    const std::optional<QString> location = m_locationId;
    if (!location) {
        logger.warning(QStringLiteral("CRMClient.reportIncomingMessage() - Cannot report message: no locationId"));
        settleInboundRow(report.rowId, report.stream);
        return;
    }
    const QString timestamp = now().toUTC().toString(Qt::ISODateWithMs);
    QStringList attachments;
    for (const QString& path : report.attachments)
        if (!path.isEmpty()) attachments << path;
    logger.info(QStringLiteral("CRMClient.reportIncomingMessage() - Reporting incoming message from %1 with %2 "
                               "attachment(s), chatId=%3, rowId=%4")
                    .arg(report.number)
                    .arg(attachments.size())
                    .arg(report.chatId ? QString::number(*report.chatId) : QStringLiteral("nil"))
                    .arg(report.rowId));
    ConversationStore& store = m_env.conversations ? *m_env.conversations : ConversationStore::shared();
    const std::optional<QString> conversationId = store.lookup(*location, report.number);
    runReport(report, *location, timestamp, attachments, conversationId, m_inbound.epoch());
}

QCoro::Task<void> CRMClient::runReport(IncomingReport report, QString locationId, QString timestamp,
                                       QStringList attachments, std::optional<QString> conversationId,
                                       std::uint64_t epoch) {
    QPointer<CRMClient> self(this);
    QJsonArray urls;
    if (!attachments.isEmpty()) {
        QCoro::Task<QStringList> uploading =
            uploadReportAttachments(report.rowId, attachments, locationId, conversationId);
        const QStringList uploaded = co_await uploading;
        if (!self) co_return;
        for (const QString& url : uploaded) urls.append(url);
    }

    QJsonObject frame{
        {QStringLiteral("type"), QStringLiteral("message_received")},
        {QStringLiteral("contactId"), report.contactId ? QJsonValue(*report.contactId) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("locationId"), locationId},
        {QStringLiteral("number"), report.number},
        {QStringLiteral("message"), report.text},
        {QStringLiteral("attachments"), urls},
        {QStringLiteral("timestamp"), timestamp},
        {QStringLiteral("shortCodesSupported"), true},
        {QStringLiteral("createUnknownContacts"), true}};
    if (report.animation) frame.insert(QStringLiteral("animation"), *report.animation);
    if (report.chatId) frame.insert(QStringLiteral("chatId"), qint64(*report.chatId));

    // Queued before the row leaves the in-flight list: the forwarder never finds it in neither.
    if (epoch == m_inbound.epoch()) send(frame, report.rowId, report.stream);
    else m_inbound.insertInbound(frame, report.rowId, report.stream, true, epoch);  // found in a replaced chat.db
    releaseInflightRow(report.rowId, epoch);
}

namespace {

// Runs one upload and hands its URLs to `done` (unless the report's deadline came first).
QCoro::Task<void> uploadInto(QStringList files, QString locationId, QString token,
                             std::optional<QString> conversationId, OAuthTokenRefresher refresher,
                             UploadOptions options, main_thread_wait::OneShot<std::optional<QStringList>> done,
                             std::int64_t rowId) {
    QCoro::Task<CRMAttachmentUploader::UploadResult> uploading =
        CRMAttachmentUploader::upload(std::move(files), std::move(locationId), std::move(token),
                                      std::move(conversationId), std::move(refresher), std::move(options));
    const CRMAttachmentUploader::UploadResult result = co_await uploading;
    QStringList urls;
    for (const UploadedAttachment& a : result.uploaded) urls << a.url;
    if (!done.complete(urls))
        logger.warning(QStringLiteral("CRMClient.reportIncomingMessage() - Upload for rowId=%1 finished after the "
                                      "report went out without it (%2 stored, %3 failed)")
                           .arg(rowId)
                           .arg(result.uploaded.size())
                           .arg(result.failures.size()));
}

// (A plain function, not a capturing lambda coroutine: its argument lives in the coroutine frame.)
QCoro::Task<OAuthTokenRefresh> refreshedToken(QPointer<CRMClient> self) {
    if (!self) co_return OAuthTokenRefresh::none();
    QCoro::Task<OAuthTokenRefresh> refreshing = self->oauthTokenAfterUnauthorized();
    co_return co_await refreshing;
}

}  // namespace

QCoro::Task<QStringList> CRMClient::uploadReportAttachments(std::int64_t rowId, QStringList attachments,
                                                            QString locationId, std::optional<QString> conversationId) {
    QPointer<CRMClient> self(this);
    QCoro::Task<std::optional<QString>> asking = getOAuthTokenForUpload();
    const std::optional<QString> token = co_await asking;
    if (!self) co_return {};
    if (!token) {
        logger.error(
            QStringLiteral("CRMClient.reportIncomingMessage() - CRM OAuth token missing; skipping attachment upload"));
        co_return {};
    }
    // A fresh token for the uploader's one retry after an HTTP 401.
    OAuthTokenRefresher refresher = [self] { return refreshedToken(self); };
    // The upload cannot be cancelled, but the report does not wait past its deadline: the event
    // then goes out without its attachments rather than holding back every later row.
    const main_thread_wait::OneShot<std::optional<QStringList>> done;
    const int count = int(attachments.size());
    uploadInto(std::move(attachments), std::move(locationId), *token, std::move(conversationId), std::move(refresher),
               m_env.uploadOptions.value_or(UploadOptions{}), done, rowId);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [done] { done.complete(std::nullopt); });
    deadline.start(m_tuning.inboundUploadDeadline);
    main_thread_wait::OneShot<std::optional<QStringList>>::Awaiter waiting = done.wait();
    const std::optional<QStringList> urls = co_await waiting;
    if (!self) co_return {};
    if (!urls) {
        logger.warning(QStringLiteral("CRMClient.reportIncomingMessage() - Attachment upload for rowId=%1 did not "
                                      "finish within %2ms; reporting without its %3 attachment(s)")
                           .arg(rowId)
                           .arg(m_tuning.inboundUploadDeadline.count())
                           .arg(count));
        co_return {};
    }
    co_return *urls;
}
