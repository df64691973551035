#pragma once
// The chat.db rows the simulated Messages writes for stickers: a sticker placed on a message (a
// from-me row of type 1000 on "p:0/<target>" with the sticker as its attachment), and a sticker
// sent as a message of its own (a type-0 row whose attachment is the sticker, with the glyph's
// content identifier and description). Attachment files are written into Messages' store.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace messages_sim {

struct StickerAttachment {
    QByteArray heic;
    QString transferName;                      // e.g. "<uuid>.heic"
    std::optional<QString> contentIdentifier;  // emoji_image_content_identifier
    std::optional<QString> shortDescription;   // emoji_image_short_description
};

// The new message's ROWID, or none with *error. `home` is the home folder whose chat.db and
// attachment store are written (taken when the write was decided, so a late write lands there).
std::optional<std::int64_t> writeStickerTapback(const QString& home, std::int64_t chatRowId, std::int64_t targetRowId,
                                                const StickerAttachment& sticker, QString* error);
// `chatRowId` 0: a new one-to-one conversation with `address`, made now.
std::optional<std::int64_t> writeStandaloneSticker(const QString& home, std::int64_t chatRowId, const QString& address,
                                                   const StickerAttachment& sticker, QString* error);

}  // namespace messages_sim
