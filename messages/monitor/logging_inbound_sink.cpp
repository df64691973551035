#include "messages/monitor/logging_inbound_sink.h"

#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "platform/user_defaults.h"

std::optional<QString> LoggingInboundSink::locationId() {
    if (!m_defaults) return std::nullopt;
    return m_defaults->stringValue(QStringLiteral("crmLocationId"));
}

void LoggingInboundSink::markInboundInflight(std::int64_t rowId, InboundStream stream) {
    logger.info(QStringLiteral("LoggingInboundSink.markInboundInflight() - row %1 (%2)")
                    .arg(rowId)
                    .arg(inboundStreamName(stream)));
}

void LoggingInboundSink::settleInboundRow(std::int64_t rowId, InboundStream stream) {
    logger.info(QStringLiteral("LoggingInboundSink.settleInboundRow() - row %1 (%2)")
                    .arg(rowId)
                    .arg(inboundStreamName(stream)));
}

void LoggingInboundSink::reportIncomingMessage(const IncomingReport& report) {
    logger.info(QStringLiteral("LoggingInboundSink.reportIncomingMessage() - not forwarded (no CRM link): row %1 (%2) "
                               "from %3 with %4 attachment(s), chatId=%5: %6")
                    .arg(QString::number(report.rowId), inboundStreamName(report.stream), report.number,
                         QString::number(report.attachments.size()),
                         report.chatId ? QString::number(*report.chatId) : QStringLiteral("nil"),
                         redactForLog(report.text)));
}

void LoggingInboundSink::advanceDeliveryWatermark(std::int64_t messageScanHead, std::int64_t reactionScanHead) {
    // Called after every poll: only a change of either head is worth a line.
    const std::pair<std::int64_t, std::int64_t> heads{messageScanHead, reactionScanHead};
    if (m_lastLoggedHeads == heads) return;
    m_lastLoggedHeads = heads;
    logger.info(QStringLiteral("LoggingInboundSink.advanceDeliveryWatermark() - scanned to message=%1 reaction=%2; "
                               "delivered watermarks left unchanged")
                    .arg(messageScanHead)
                    .arg(reactionScanHead));
}
