// OutboundActions: construction and the handling of one `send-message` frame, up to the one job it
// queues.

#include "crm/outbound/outbound_actions.h"

#include "crm/crm_client.h"
#include "crm/outbound/client_token_provider.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "messages/automation/messages_helper.h"
#include "messages/monitor/conversation_store.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTimer>

#include <algorithm>

namespace {

const QString kLog = QStringLiteral("CRMClient.handleSendMessage() - ");

std::optional<QString> stringMember(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// The attachment references of a frame: a list of texts, or a list of objects that name their
// reference in `url`, else `path`, else `location` (the first of these that is a text; objects
// naming none are skipped). A list that is neither (texts mixed with objects, or holding anything
// else) and any other form of the value name nothing.
QStringList attachmentReferences(const QJsonValue& value) {
    QStringList refs;
    if (!value.isArray()) return refs;
    const QJsonArray items = value.toArray();
    const bool allTexts = std::all_of(items.begin(), items.end(), [](const QJsonValue& v) { return v.isString(); });
    if (allTexts) {
        for (const QJsonValue& item : items) refs << item.toString();
        return refs;
    }
    const bool allObjects = std::all_of(items.begin(), items.end(), [](const QJsonValue& v) { return v.isObject(); });
    if (!allObjects) return refs;
    for (const QJsonValue& item : items) {
        const QJsonObject o = item.toObject();
        for (const char* key : {"url", "path", "location"}) {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isString()) {
                refs << v.toString();
                break;
            }
        }
    }
    return refs;
}

QString optionalText(const std::optional<QString>& value) { return value ? *value : QStringLiteral("nil"); }

}  // namespace

std::optional<QString> shortCodeFromNumber(const QString& number) {
    static const QString kPrefix = QStringLiteral("+59311111");
    QString compact;
    compact.reserve(number.size());
    for (const QChar c : number) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('(') || c == QLatin1Char(')') || c == QLatin1Char('-') ||
            c == QLatin1Char('.'))
            continue;
        compact.append(c);
    }
    if (!compact.startsWith(kPrefix)) return std::nullopt;
    const QString rest = compact.mid(kPrefix.size());
    if (rest.size() < 3 || rest.size() > 6) return std::nullopt;
    for (const QChar c : rest)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    return rest;
}

OutboundActions::OutboundActions(CRMClient& client)
    : m_client(client), m_tokens(std::make_shared<ClientTokenProvider>(&client)) {}

std::shared_ptr<OAuthTokenProvider> OutboundActions::tokenProvider() const { return m_tokens; }

OutboundActions::~OutboundActions() = default;

void OutboundActions::setServices(Services services) { m_services = std::move(services); }

MessagesHelper& OutboundActions::messages() const {
    return m_services.messages ? *m_services.messages : MessagesHelper::shared();
}

ConversationStore& OutboundActions::conversations() const {
    return m_services.conversations ? *m_services.conversations : ConversationStore::shared();
}

void OutboundActions::carryOut(const QJsonObject& frame) {
    const QJsonValue messageValue = frame.value(QStringLiteral("message"));
    const QString messageText = messageValue.isString() ? messageValue.toString() : QString();
    const conversation_metadata::Extracted extracted = conversation_metadata::extractConversationMetadata(messageText);
    const std::optional<QJsonObject>& metadata = extracted.metadata;

    const std::optional<QString> hlMessageId = stringMember(frame, QStringLiteral("hlMessageId"));
    const std::optional<QString> locationId = stringMember(frame, QStringLiteral("locationId"));

    // Tapbacks and stickers have entries of their own.
    if (metadata && metadata->value(QStringLiteral("reaction")).isObject()) {
        QJsonObject routed{{QStringLiteral("reaction"), metadata->value(QStringLiteral("reaction"))}};
        if (frame.contains(QStringLiteral("hlMessageId")))
            routed.insert(QStringLiteral("hlMessageId"), frame.value(QStringLiteral("hlMessageId")));
        if (frame.contains(QStringLiteral("locationId")))
            routed.insert(QStringLiteral("locationId"), frame.value(QStringLiteral("locationId")));
        if (metadata->contains(QStringLiteral("chat_id")))
            routed.insert(QStringLiteral("chatId"), metadata->value(QStringLiteral("chat_id")));
        logger.info(kLog +
                    QStringLiteral("reaction block detected in metadata; routing to handleSendReaction (BE #121)"));
        handleSendReaction(routed);
        return;
    }
    if (metadata && metadata->value(QStringLiteral("sticker")).isObject()) {
        const QJsonObject sticker = metadata->value(QStringLiteral("sticker")).toObject();
        const QJsonValue url = sticker.value(QStringLiteral("url"));
        const QJsonValue bytes = sticker.value(QStringLiteral("bytes"));
        if ((url.isString() && !url.toString().isEmpty()) || (bytes.isString() && !bytes.toString().isEmpty())) {
            QJsonObject routed{{QStringLiteral("sticker"), sticker}, {QStringLiteral("message"), messageText}};
            if (frame.contains(QStringLiteral("hlMessageId")))
                routed.insert(QStringLiteral("hlMessageId"), frame.value(QStringLiteral("hlMessageId")));
            if (frame.contains(QStringLiteral("locationId")))
                routed.insert(QStringLiteral("locationId"), frame.value(QStringLiteral("locationId")));
            const std::optional<QString> number = stringMember(frame, QStringLiteral("number"));
            if (number && !number->isEmpty())
                routed.insert(QStringLiteral("number"), shortCodeFromNumber(*number).value_or(*number));
            logger.info(kLog +
                        QStringLiteral("sticker block detected in metadata; routing to handleSendSticker (BE #122)"));
            handleSendSticker(routed);
            return;
        }
    }

    const std::optional<QString> payloadNumber = stringMember(frame, QStringLiteral("number"));
    if (!payloadNumber || !messageValue.isString()) {
        logger.warning(kLog + QStringLiteral("Received invalid send-message data"));
        return;
    }

    OutboundMessageJob job;
    job.hlMessageId = hlMessageId;
    job.contactId = stringMember(frame, QStringLiteral("contactId"));
    job.body = extracted.visibleText;

    const std::optional<QString> shortCode = shortCodeFromNumber(*payloadNumber);
    job.number = shortCode.value_or(*payloadNumber);
    QStringList recipients = conversation_metadata::conversationMetadataRecipients(metadata);
    job.toShortCode = shortCode && *shortCode != *payloadNumber && recipients.size() < 2;

    std::optional<bool> isGroupFlag;
    if (metadata && metadata->value(QStringLiteral("is_group")).isBool())
        isGroupFlag = metadata->value(QStringLiteral("is_group")).toBool();
    if (metadata) {
        logger.info(kLog + QStringLiteral("Conversation metadata parsed (is_group=%1, recipients=%2, is_group_flag=%3)")
                               .arg(recipients.size() >= 2 ? QStringLiteral("true") : QStringLiteral("false"))
                               .arg(recipients.size())
                               .arg(!isGroupFlag   ? QStringLiteral("nil")
                                    : *isGroupFlag ? QStringLiteral("true")
                                                   : QStringLiteral("false")));
    }

    const OutboundTuning& tuning = m_client.tuning().outbound;
    job.chatId = conversation_metadata::parseConversationChatId(metadata);
    if (job.chatId && *job.chatId > 0)
        job.chatGuid = conversation_metadata::resolveChatGuid(job.chatId, tuning.frameLookupBusyTimeout);
    if (metadata && metadata->value(QStringLiteral("display_name")).isString())
        job.displayName = metadata->value(QStringLiteral("display_name")).toString();
    if (job.chatId)
        logger.info(kLog + QStringLiteral("Conversation metadata chat_id=%1, chat_guid=%2, display_name=%3")
                               .arg(*job.chatId)
                               .arg(optionalText(job.chatGuid), optionalText(job.displayName)));

    logger.info(kLog + QStringLiteral("Sending message to: ") + job.number);

    // The payload's effect wins over the metadata's.
    std::optional<QString> animation = stringMember(frame, QStringLiteral("animation"));
    if (!animation && metadata && metadata->value(QStringLiteral("animation")).isString())
        animation = metadata->value(QStringLiteral("animation")).toString();
    job.effect = message_effect::fromCrmValue(animation);
    if (animation && !job.effect) logger.warning(kLog + QStringLiteral("Unknown animation identifier: ") + *animation);

    // Recorded before the group check: a blocked group send still records its conversation.
    const std::optional<QString> conversationId = stringMember(frame, QStringLiteral("conversationId"));
    if (locationId && conversationId && !conversationId->isEmpty())
        conversations().save(*conversationId, *locationId, job.number);

    job.attachments = attachmentReferences(frame.value(QStringLiteral("attachments")));
    logger.info(kLog + QStringLiteral("attachments received: ") +
                withoutURLQueries(MessagesHelper::listNotation(job.attachments)));

    if (recipients.size() >= 2 && !job.chatGuid) {
        const conversation_metadata::RecipientCheck check =
            conversation_metadata::validateIMessageRecipients(recipients, tuning.frameLookupBusyTimeout);
        if (check.checkRan && !check.other.isEmpty()) {
            logger.warning(kLog + QStringLiteral("Group send blocked; not iMessage-capable: ") +
                           MessagesHelper::listNotation(check.other));
            if (hlMessageId)
                m_client.updateMessageStatus(
                    *hlMessageId, QStringLiteral("failed"),
                    errorObject(QStringLiteral("IMESSAGE_GROUP_INVALID_RECIPIENTS"),
                                QStringLiteral("Group send failed: recipients not iMessage-capable on this Mac: ") +
                                    check.other.join(QStringLiteral(", "))));
            return;
        }
    }

    if (recipients.size() < 2) {
        recipients.clear();
        if (isGroupFlag.value_or(false))
            logger.warning(
                kLog +
                QStringLiteral("is_group=true but insufficient recipients; falling back to single-recipient send"));
    } else {
        logger.info(kLog + QStringLiteral("Group send with recipients: ") + MessagesHelper::listNotation(recipients));
    }
    job.recipients = recipients;
    const std::optional<QString> directHandle = conversation_metadata::directChatHandle(job.chatGuid);
    job.isGroup = recipients.size() >= 2 || (job.chatGuid && !job.chatGuid->isEmpty() && !directHandle);
    job.target = directHandle.value_or(job.number);

    QPointer<CRMClient> client(&m_client);
    if (!job.attachments.isEmpty()) {
        // The preparation starts now, outside the queue: the downloads run while earlier jobs wait.
        const QStringList references = job.attachments;
        const QString body = job.body;
        const std::optional<QString> id = job.hlMessageId;
        const std::shared_ptr<OAuthTokenProvider> tokens = tokenProvider();
        const AttachmentManagerOptions options = m_services.attachments;
        auto preparation = PreparationJob<PreparedMessageSend>::start(
            [tokens, options, references, body, id](std::shared_ptr<CancelFlag> cancel) {
                return prepareMessageSend(tokens, options, references, body, id, std::move(cancel));
            });
        enqueueAutomationJob(
            job.hlMessageId,
            [client, job, preparation](std::shared_ptr<AutomationJobContext> ctx) {
                return runAttachmentJob(client, std::move(ctx), job, preparation);
            },
            JobStart::beforeScript);
        return;
    }
    if (job.toShortCode) {
        logger.info(kLog + *payloadNumber + QStringLiteral(" is short code ") + job.number +
                    QStringLiteral("; sending by SMS"));
        enqueueAutomationJob(
            job.hlMessageId,
            [client, job](std::shared_ptr<AutomationJobContext> ctx) {
                return runShortCodeJob(client, std::move(ctx), job);
            },
            JobStart::beforeScript);
        return;
    }
    enqueueAutomationJob(
        job.hlMessageId,
        [client, job](std::shared_ptr<AutomationJobContext> ctx) { return runMessageJob(client, std::move(ctx), job); },
        JobStart::beforeScript);
}
