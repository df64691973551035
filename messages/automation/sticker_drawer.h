#pragma once
// Writing a sticker into the stickers service's drawer, so Messages offers it in its sticker
// picker: seven HEIC renderings of the image and one sticker row with its representation rows,
// written in one transaction that first removes the sticker injected the time before.

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

namespace MessagesUIAutomation {

// The stickers database: the tuning's path, else
// ~/Library/Group Containers/com.apple.stickersd.group/Stickers/stickers.stickerdb.
QString stickerDatabasePath();

// The marker every injected sticker carries in its prompt and search text.
inline const QString kInjectedStickerMarker = QStringLiteral("tidewire-injected: ");

// Writes the sticker; its new UUID, or none on any failure (logged). Nothing is written unless
// every rendering exists; a failure inside the transaction rolls all of it back.
std::optional<QUuid> injectStickerIntoDrawer(const QByteArray& imageData, const QString& name);

}  // namespace MessagesUIAutomation
