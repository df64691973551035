// The reaction poll of the monitor: incoming classic, emoji and sticker tapbacks, added and removed.

#include "logging/scribe_center.h"
#include "messages/monitor/inbound_report.h"
#include "messages/monitor/messages_monitor.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QString kPrefix = QStringLiteral("MessagesMonitor.pollForNewReactions() - ");

// A tapback is a reaction-of-reaction when the message it points at is itself a tapback.
bool isReactionOfReaction(ChatDbReader& reader, const QString& associatedGuid);

struct ResolvedReaction {
    enum class Kind { classic, emoji, sticker };
    Kind kind = Kind::classic;
    QString action;
    std::optional<QString> classicType;
    std::optional<QString> emojiGlyph;
    std::optional<ReactionStickerInfo> stickerInfo;
};

QString kindName(ResolvedReaction::Kind k) {
    switch (k) {
    case ResolvedReaction::Kind::classic: return QStringLiteral("classic");
    case ResolvedReaction::Kind::emoji: return QStringLiteral("emoji");
    case ResolvedReaction::Kind::sticker: return QStringLiteral("sticker");
    }
    return {};
}

std::optional<QString> classicTypeName(std::int64_t offset) {
    static const char* names[] = {"love", "like", "dislike", "laugh", "emphasize", "question"};
    if (offset < 0 || offset > 5) return std::nullopt;
    return QString::fromLatin1(names[offset]);
}

QJsonValue jsonOrNull(const std::optional<QString>& s) { return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null); }

std::optional<QString> nonEmpty(std::optional<QString> s) {
    if (!s || s->isEmpty()) return std::nullopt;
    return s;
}

// "p:N/G" and "bp:G" name the part G of a message; anything else stays as it is.
QString normalizedTargetGuid(const QString& associated) {
    static const QRegularExpression pattern(QStringLiteral("^(?:b?p:(?:\\d+/)?)?(.*)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const auto match = pattern.match(associated);
    if (!match.hasMatch()) return associated;
    return match.captured(1);
}

bool isReactionOfReaction(ChatDbReader& reader, const QString& associatedGuid) {
    const QString target = normalizedTargetGuid(associatedGuid);
    if (target.isEmpty()) return false;
    return reader.targetIsReaction(target);
}

}  // namespace

std::int64_t MessagesMonitor::pollForNewReactions(const std::optional<QString>& locationId, std::int64_t snapshot,
                                                  EmitList& emits, bool& complete) {
    complete = false;
    if (!m_reader.isOpen()) {
        logger.error(kPrefix + "prepare failed: sqlite db not open");
        return 0;
    }
    const bool emojiColumn = m_hasAssociatedEmojiColumn.load();
    const bool stickerColumn = m_hasIsStickerColumn.load();
    // A failed prepare or step is logged by the reader.
    chatdb::Statement* stmt = m_reader.newReactions();
    if (!stmt) return 0;
    const std::int64_t lastSeen = lastSeenReactionRowId();
    stmt->bind(1, lastSeen);
    stmt->bind(2, snapshot);
    std::int64_t scanHead = lastSeen;
    int examined = 0;
    int forwarded = 0;
    std::int64_t previousRow = -1;

    chatdb::Statement::Step step;
    while ((step = stmt->step()) == chatdb::Statement::Step::Row) {
        const std::int64_t rowId = stmt->int64(0);
        scanHead = std::max(scanHead, rowId);
        // A tapback in several chats comes back once per chat: it is handled once.
        if (rowId == previousRow) continue;
        previousRow = rowId;
        ++examined;

        const QString guid = stmt->text(1).value_or(QString());
        const bool isFromMe = stmt->int64(2) != 0;
        const QString handleId = stmt->text(3).value_or(QString());
        const QString rowText = stmt->text(4).value_or(QString());
        const QString associatedGuid = stmt->text(5).value_or(QString());
        const std::int64_t type = stmt->int64(6);
        const std::int64_t chatId = stmt->nullableInt64(7).value_or(0);
        const std::optional<QString> emoji = emojiColumn ? stmt->text(8) : std::nullopt;

        // Type mapping.
        ResolvedReaction reaction;
        bool mapped = true;
        if (type >= 2000 && type <= 2005) {
            reaction.kind = ResolvedReaction::Kind::classic;
            reaction.action = QStringLiteral("add");
            reaction.classicType = classicTypeName(type - 2000);
        } else if (type >= 3000 && type <= 3005) {
            reaction.kind = ResolvedReaction::Kind::classic;
            reaction.action = QStringLiteral("remove");
            reaction.classicType = classicTypeName(type - 3000);
        } else if (type == 2006) {
            if (!emojiColumn) {
                logger.warning(kPrefix + QStringLiteral("emoji tapback ROWID=%1 but schema lacks "
                                                        "associated_message_emoji, dropping")
                                             .arg(rowId));
                continue;
            }
            if (!emoji || emoji->isEmpty()) {
                logger.warning(
                    kPrefix +
                    QStringLiteral("emoji tapback ROWID=%1 missing associated_message_emoji, dropping").arg(rowId));
                continue;
            }
            reaction.kind = ResolvedReaction::Kind::emoji;
            reaction.action = QStringLiteral("add");
            reaction.emojiGlyph = emoji;
        } else if (type == 3006) {
            reaction.kind = ResolvedReaction::Kind::emoji;
            reaction.action = QStringLiteral("remove");
            reaction.emojiGlyph = nonEmpty(emoji);
        } else if (type == 1000) {
            std::optional<ReactionStickerInfo> info;
            if (stickerColumn) info = m_reader.reactionSticker(rowId);
            if (!info) {
                logger.info(kPrefix +
                            QStringLiteral("type=1000 ROWID=%1 without sticker attachment, skipping").arg(rowId));
                continue;
            }
            reaction.kind = ResolvedReaction::Kind::sticker;
            reaction.action = QStringLiteral("add");
            reaction.stickerInfo = info;
        } else {
            mapped = false;
        }
        if (!mapped) {
            logger.info(kPrefix +
                        QStringLiteral("dropping unmapped associated_message_type=%1 ROWID=%2").arg(type).arg(rowId));
            continue;
        }

        if (isReactionOfReaction(m_reader, associatedGuid)) {
            logger.info(kPrefix + QStringLiteral("dropping reaction-of-reaction ROWID=%1").arg(rowId));
            continue;
        }
        const QString targetGuid = normalizedTargetGuid(associatedGuid);
        if (targetGuid.isEmpty()) {
            logger.warning(kPrefix + QStringLiteral("empty target GUID, dropping ROWID=%1").arg(rowId));
            continue;
        }

        // Chat context.
        ChatContext chat;
        QStringList recipients;
        if (chatId >= 1) {
            chat = m_reader.reactionChat(chatId);
            recipients = m_reader.recipients(chatId);
        }
        if (chat.serviceName && *chat.serviceName != QLatin1String("iMessage")) {
            // One arg() call: a later one would also replace "%N" inside the service name.
            logger.info(kPrefix + QStringLiteral("dropping non-iMessage reaction service=%1 ROWID=%2")
                                      .arg(*chat.serviceName, QString::number(rowId)));
            continue;
        }

        QString sender = handleId;
        if (sender.startsWith(QLatin1String("P:")) || sender.startsWith(QLatin1String("E:"))) sender = sender.mid(2);
        if (sender.contains('@')) sender = sender.toLower();

        const QString number = inbound_report::resolveContactNumber(m_conversations, locationId, chat.macUserNumber,
                                                                    recipients, sender, false);

        QJsonObject reactionObject;
        reactionObject.insert(QStringLiteral("target_message_guid"), targetGuid);
        reactionObject.insert(QStringLiteral("target_message_guid_raw"), associatedGuid);
        reactionObject.insert(QStringLiteral("kind"), kindName(reaction.kind));
        reactionObject.insert(QStringLiteral("action"), reaction.action);
        QString detail;
        switch (reaction.kind) {
        case ResolvedReaction::Kind::classic:
            reactionObject.insert(QStringLiteral("type"), jsonOrNull(reaction.classicType));
            detail = "type=" + reaction.classicType.value_or(QStringLiteral("?"));
            break;
        case ResolvedReaction::Kind::emoji:
            if (reaction.emojiGlyph) reactionObject.insert(QStringLiteral("emoji"), *reaction.emojiGlyph);
            detail = "emoji=" + reaction.emojiGlyph.value_or(QStringLiteral("?"));
            break;
        case ResolvedReaction::Kind::sticker: {
            QJsonObject s;
            const ReactionStickerInfo& info = *reaction.stickerInfo;
            s.insert(QStringLiteral("guid"), info.guid);
            if (info.mimeType) s.insert(QStringLiteral("mime_type"), *info.mimeType);
            if (info.name) s.insert(QStringLiteral("name"), *info.name);
            if (info.shortDescription) s.insert(QStringLiteral("short_description"), *info.shortDescription);
            reactionObject.insert(QStringLiteral("sticker"), s);
            detail = "sticker=" + (info.guid.isEmpty() ? QStringLiteral("?") : info.guid);
            break;
        }
        }

        QJsonObject payload;
        payload.insert(QStringLiteral("is_group"), recipients.size() > 1);
        payload.insert(QStringLiteral("chat_id"), qint64(chatId));
        payload.insert(QStringLiteral("recipients"), QJsonArray::fromStringList(recipients));
        payload.insert(QStringLiteral("sender"), sender);
        payload.insert(QStringLiteral("animation"), QJsonValue(QJsonValue::Null));
        payload.insert(QStringLiteral("service_name"), jsonOrNull(chat.serviceName));
        payload.insert(QStringLiteral("room_name"), jsonOrNull(chat.roomName));
        payload.insert(QStringLiteral("display_name"), jsonOrNull(chat.displayName));
        payload.insert(QStringLiteral("group_id"), jsonOrNull(chat.groupId));
        payload.insert(QStringLiteral("reaction"), reactionObject);
        if (!guid.isEmpty()) payload.insert(QStringLiteral("message_guid"), guid);
        const QString text = inbound_report::withMetadataBlock(rowText, payload);

        QStringList attachments;
        if (reaction.stickerInfo && reaction.stickerInfo->filenameAbsolute)
            attachments << *reaction.stickerInfo->filenameAbsolute;

        logger.info(kPrefix + QStringLiteral("forwarding ROWID=%1 guid=%2 target=%3 kind=%4 action=%5 detail=%6 "
                                             "sender=%7 isFromMe=%8 attachmentCount=%9")
                                  .arg(QString::number(rowId), guid, targetGuid, kindName(reaction.kind),
                                       reaction.action, detail, sender,
                                       isFromMe ? QStringLiteral("true") : QStringLiteral("false"),
                                       QString::number(attachments.size())));

        IncomingReport r;
        r.number = number;
        r.text = text;
        r.attachments = attachments;
        r.chatId = chatId;
        r.rowId = rowId;
        r.stream = InboundStream::reaction;
        emits.emplace_back(rowId, [this, r = std::move(r)]() mutable {
            callSinkSync([&](InboundEventSink& sink) { sink.markInboundInflight(r.rowId, InboundStream::reaction); });
            report(std::move(r));
        });
        ++forwarded;
    }
    // Every row up to the snapshot was examined, the ones the statement passed over too.
    complete = step == chatdb::Statement::Step::Done;
    if (complete) scanHead = std::max(scanHead, snapshot);
    stmt->reset();
    if (examined > 0) logger.info(kPrefix + QStringLiteral("examined %1, forwarded %2").arg(examined).arg(forwarded));
    return scanHead;
}
