#pragma once
// A sticker on a message bubble: the sticker is written into the sticker drawer, the bubble is
// located and right-clicked, the context menu's sticker item is pressed, and the sticker is
// double-clicked in the picker popover that opened. Success means the double click was posted;
// the caller checks chat.db for the new row.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/messages_ui_automation.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace MessagesUIAutomation {

// The identifier of the context menu's item that opens the sticker picker ("…" is U+2026).
inline const QString kAttachStickerIdentifier = QStringLiteral("attach_sticker\u2026");

// One window of the on-screen list as the picker search reads it.
struct ListedWindow {
    std::optional<std::uint32_t> number;
    QString ownerName;
    double alpha = 0;
    platform::ax::Rect bounds;
};
// The on-screen windows (options 17), or none when the list cannot be read.
std::optional<std::vector<ListedWindow>> listedWindows();

struct PickerCell {
    std::optional<platform::ax::Point> point;
    // The picker showed cells, and none of them was the injected sticker.
    bool stickerMissing = false;
};

// The point to double-click in the sticker picker popover: among Messages' windows that were not
// in `before` (the list taken just before the menu press), the smallest one of the picker's size;
// in it the cell whose element names `sticker`, or the first cell's element when the cells name
// no sticker, or the fixed offset of cell 0 when the picker presents no elements.
PickerCell findStickerPickerCell(const std::vector<ListedWindow>& before, const Element& app,
                                 const std::optional<QUuid>& sticker);

// Places the sticker. `action` must be "add": a sticker cannot be taken off a bubble, so anything
// else fails before anything is written or touched. Call it from an automation job; the window
// work runs on the automation worker thread.
QCoro::Task<SendResult> sendStickerTapback(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                           QByteArray stickerBytes, QString stickerName, QString action);

}  // namespace MessagesUIAutomation
