#include "messages/monitor/inbound_report.h"

#include "logging/log_text.h"
#include "logging/scribe_center.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/inbound_attachments.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace inbound_report {
namespace {

const QString kPrefix = QStringLiteral("MessagesMonitor.pollForNewMessages() - ");

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

QJsonValue jsonOrNull(const std::optional<QString>& s) { return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null); }

// The first voice-note path gets the identifier appended to the text, once.
void markVoiceNote(QString& text, const QStringList& attachments) {
    const QString marker = QStringLiteral("-") + QLatin1String(inbound_attachments::kVoiceMarker);
    for (const QString& path : attachments) {
        if (path.contains(marker)) {
            text += '\n' + QLatin1String(inbound_attachments::kVoiceMarker);
            logger.info(kPrefix + "voice message detected, added identifier to message");
            return;
        }
    }
}

}  // namespace

MessageContext gatherContext(ChatDbReader& reader, ConversationStore* store, const std::optional<QString>& locationId,
                             std::int64_t rowId, std::int64_t chatId, const QString& handle,
                             const std::optional<QString>& messageGuid) {
    MessageContext ctx;
    ctx.rowId = rowId;
    ctx.chatId = chatId;
    ctx.handle = handle;
    ctx.messageGuid = messageGuid;

    ctx.chat = reader.chatContext(chatId);
    const ChatContext& chat = ctx.chat;
    const bool chatLevelGroup = chat.chatType == 2 || chat.isGroup == 1 || chat.participants >= 2;
    logger.info(kPrefix + QStringLiteral("group chat (db): %1 (row %2, chat ID %3, chat_type %4, is_group %5, "
                                         "participants %6, distinct_senders %7, handle %8)")
                              .arg(boolText(chatLevelGroup))
                              .arg(rowId)
                              .arg(chatId)
                              .arg(chat.chatType)
                              .arg(chat.isGroup)
                              .arg(chat.participants)
                              .arg(chat.distinctSenders)
                              .arg(handle));
    if (!chat.rendering.isEmpty()) logger.info(kPrefix + "chat row: " + chat.rendering);

    ctx.recipients = chatId >= 1 ? reader.recipients(chatId) : QStringList();
    if (!ctx.recipients.isEmpty())
        logger.info(kPrefix + QStringLiteral("recipients (%1) for chat %2: %3")
                                  .arg(ctx.recipients.size())
                                  .arg(chatId)
                                  .arg(quotedList(ctx.recipients)));
    ctx.isGroup = ctx.recipients.size() >= 2;
    logger.info(kPrefix + QStringLiteral("group chat (recipients): %1 (row %2, chat ID %3, recipients %4)")
                              .arg(boolText(ctx.isGroup))
                              .arg(rowId)
                              .arg(chatId)
                              .arg(ctx.recipients.size()));

    std::optional<QString> macUser;
    if (chat.macUserNumber) {
        QString m = *chat.macUserNumber;
        if (m.startsWith(QLatin1String("P:")) || m.startsWith(QLatin1String("E:"))) m = m.mid(2);
        logger.info(kPrefix + "Mac user number from account_login: " + m);
        macUser = m;
    }
    ctx.contactNumber = resolveContactNumber(store, locationId, macUser, ctx.recipients, handle, true);
    return ctx;
}

QString resolveContactNumber(ConversationStore* store, const std::optional<QString>& locationId,
                             const std::optional<QString>& macUser, const QStringList& recipients,
                             const QString& fallback, bool logResolution) {
    if (!macUser || recipients.size() < 2) return fallback;
    QStringList externals;
    for (const QString& r : recipients)
        if (r != *macUser) externals << r;
    std::optional<QString> known;
    if (locationId) {
        ConversationStore& conversations = store ? *store : ConversationStore::shared();
        for (const QString& contact : externals) {
            if (conversations.lookup(*locationId, contact)) {
                known = contact;
                if (logResolution) logger.info(kPrefix + "#81 found known CRM contact: " + contact);
                break;
            }
        }
    }
    const QString number = known ? *known : (!externals.isEmpty() ? externals.first() : fallback);
    if (logResolution) {
        logger.info(kPrefix + "#81 group contact resolution: macUser=" + *macUser +
                    ", externalContacts=" + quotedList(externals) +
                    ", knownContact=" + (known ? *known : QStringLiteral("none")) + ", using contactNumber=" + number);
    }
    return number;
}

QJsonObject groupMetadata(const MessageContext& ctx, const std::optional<QString>& animation,
                          const std::optional<ReactionStickerInfo>& sticker) {
    QJsonObject o;
    o.insert(QStringLiteral("is_group"), ctx.isGroup);
    o.insert(QStringLiteral("chat_id"), qint64(ctx.chatId));
    o.insert(QStringLiteral("recipients"), QJsonArray::fromStringList(ctx.recipients));
    o.insert(QStringLiteral("sender"), ctx.handle);
    o.insert(QStringLiteral("animation"), jsonOrNull(animation));
    o.insert(QStringLiteral("service_name"), jsonOrNull(ctx.chat.serviceName));
    o.insert(QStringLiteral("room_name"), jsonOrNull(ctx.chat.roomName));
    o.insert(QStringLiteral("display_name"), jsonOrNull(ctx.chat.displayName));
    o.insert(QStringLiteral("group_id"), jsonOrNull(ctx.chat.groupId));
    if (ctx.messageGuid && !ctx.messageGuid->isEmpty()) o.insert(QStringLiteral("message_guid"), *ctx.messageGuid);
    if (sticker) {
        QJsonObject s;
        s.insert(QStringLiteral("guid"), sticker->guid);
        if (sticker->mimeType) s.insert(QStringLiteral("mime_type"), *sticker->mimeType);
        if (sticker->name) s.insert(QStringLiteral("name"), *sticker->name);
        if (sticker->shortDescription) s.insert(QStringLiteral("short_description"), *sticker->shortDescription);
        o.insert(QStringLiteral("sticker"), s);
    }
    return o;
}

QString withMetadataBlock(const QString& text, const QJsonObject& metadata) {
    // QJsonObject keeps its keys sorted, so the compact form has sorted keys.
    const QString json = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    return text + QStringLiteral("\n\n") + conversation_metadata::makeLegacyMetadataBlock(json);
}

IncomingReport messageReport(const MessageContext& ctx, QString text, const QStringList& attachments,
                             const std::optional<QString>& animation,
                             const std::optional<ReactionStickerInfo>& sticker) {
    markVoiceNote(text, attachments);
    IncomingReport r;
    r.number = ctx.contactNumber;
    r.text = withMetadataBlock(text, groupMetadata(ctx, animation, sticker));
    r.attachments = attachments;
    r.animation = animation;
    r.chatId = ctx.chatId;
    r.rowId = ctx.rowId;
    r.stream = InboundStream::message;
    return r;
}

}  // namespace inbound_report
