#pragma once
// The simulated Mac's databases: ~/Library/Messages/chat.db with Messages' schema and the stickers
// service's store, each made when there is none, as Messages makes them the first time it runs.

#include <QString>

namespace messages_sim {

// Creates chat.db (and its folder) when the file is missing; true when it exists afterwards. An
// existing file is never touched. Safe against a concurrent creator: the database is built under
// a temporary name and linked into place only when nothing is there yet.
bool ensureChatDatabase(QString* error = nullptr, bool emojiAndStickerColumns = true);

// The schema statements (Messages' tables and indexes of a current system; without
// `emojiAndStickerColumns`, of an older one: no message.associated_message_emoji, no
// attachment.is_sticker).
QString chatDatabaseSchema(bool emojiAndStickerColumns = true);

// The stickers service's store, ~/Library/Group Containers/com.apple.stickersd.group/Stickers/
// stickers.stickerdb: made like chat.db when missing, empty, with its entity keys (representations
// 1, stickers 2) unless `withPrimaryKeys` is false (a store whose key rows are absent).
QString stickersDatabasePath();
QString stickersDatabaseSchema(bool withPrimaryKeys = true);
bool ensureStickersDatabase(bool withPrimaryKeys = true, QString* error = nullptr);

}  // namespace messages_sim
