// OutboundActions: the entries of tapback and sticker requests. This build validates only what it
// needs to answer them and answers every request "NOT_IMPLEMENTED".

#include "crm/crm_client.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/scribe_center.h"

namespace {

std::optional<QString> nonEmptyId(const QJsonObject& request) {
    const QJsonValue v = request.value(QStringLiteral("hlMessageId"));
    if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
    return v.toString();
}

}  // namespace

void OutboundActions::handleSendReaction(const QJsonObject& request) {
    const std::optional<QString> id = nonEmptyId(request);
    if (!id) {
        logger.warning(
            QStringLiteral("CRMClient.handleSendReaction() - Missing hlMessageId; cannot ack, dropping frame"));
        return;
    }
    const QJsonValue kind = request.value(QStringLiteral("reaction")).toObject().value(QStringLiteral("kind"));
    const QString kindText =
        kind.isString() && !kind.toString().isEmpty() ? kind.toString() : QStringLiteral("tapback");
    m_client.updateMessageStatus(
        *id, QStringLiteral("failed"),
        errorObject(QStringLiteral("NOT_IMPLEMENTED"), QStringLiteral("Outbound ") + kindText +
                                                           QStringLiteral(" reactions not implemented in this build")));
}

void OutboundActions::handleSendSticker(const QJsonObject& request) {
    const std::optional<QString> id = nonEmptyId(request);
    if (!id) {
        logger.warning(
            QStringLiteral("CRMClient.handleSendSticker() - Missing hlMessageId; cannot ack, dropping frame"));
        return;
    }
    m_client.updateMessageStatus(*id, QStringLiteral("failed"),
                                 errorObject(QStringLiteral("NOT_IMPLEMENTED"),
                                             QStringLiteral("Outbound stickers not implemented in this build")));
}
