#pragma once
// A sticker sent as a message of its own: the HEIC of StickerEncoder becomes an adaptive image
// glyph, goes onto the pasteboard as a one-character glyph string and is pasted into the compose
// field of the conversation, which is then sent. The user's pasteboard and the text already typed
// in the compose field are put back afterwards.

#include "messages/automation/messages_ui_automation.h"
#include "platform/accessibility.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace MessagesUIAutomation {

// The general pasteboard's items, each with the data of every type it has data for.
using PasteboardSnapshot = QList<platform::ax::PasteboardItem>;
PasteboardSnapshot snapshotPasteboard();
// Puts the snapshot back, unless the pasteboard's change count is no longer `ownChangeCount`
// (someone copied something since our write; theirs stays). An empty snapshot clears it.
void restorePasteboard(const PasteboardSnapshot& snapshot, std::int64_t ownChangeCount);

// Sends the sticker to the group `chatGuid` (when given) or to `handle`. Call it from an
// automation job; the window work runs on the automation worker thread.
QCoro::Task<SendResult> sendStandaloneSticker(std::optional<QString> handle, std::optional<QString> chatGuid,
                                              std::optional<QString> displayName, QByteArray adaptiveHEIC,
                                              QString contentIdentifier, QString contentDescription);

}  // namespace MessagesUIAutomation
