#include "crm/outbound/outbound_actions.h"

#include "logging/scribe_center.h"

#include <QJsonValue>
#include <QString>

void OutboundActions::handleSendMessage(const QJsonObject& frame) {
    // This build only records that the frame arrived.
    const QJsonValue id = frame.value(QStringLiteral("hlMessageId"));
    logger.info(QStringLiteral("CRMClient.handleSendMessage() - Received send-message (hlMessageId: ") +
                (id.isString() ? id.toString() : QStringLiteral("nil")) +
                QStringLiteral("); outbound actions are not available"));
}
