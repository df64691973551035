#pragma once
// The simulated Messages' sticker picker: the popover that the context menu's "attach_sticker…"
// item opens over a bubble. It is a window of its own (a new window number each time it opens)
// and an element of Messages' tree whose cells show the stickers of the stickers service's
// database, highest library index first, as they were when it opened. A double click on a cell
// puts that sticker on the bubble. Not thread-safe: MessagesWindow calls it under its lock.

#include "platform/accessibility.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace messages_sim {

struct PickerSticker {
    QString externalUri;  // "sticker:///user/identifier/<UUID>"
    QString description;  // what the cell reads out
    QByteArray image;     // the preferred representation's data
};

struct PickerOptions {
    // How long after the press the popover appears; it never appears.
    std::chrono::milliseconds latency{0};
    bool never = false;
    // The popover shows what it read the time before instead of reading the store again.
    bool stale = false;
    // The cells expose no element (the window list alone shows the popover).
    bool cellsHidden = false;
    // How long after the double click Messages writes the sticker's row.
    std::chrono::milliseconds rowDelay{0};
};

class StickerPicker {
public:
    static constexpr double kWidth = 350;
    static constexpr double kHeight = 450;
    static constexpr double kCellOffsetX = 50;
    static constexpr double kCellOffsetY = 117;
    static constexpr double kCellStep = 75;
    static constexpr double kCellSide = 70;
    static constexpr int kColumns = 4;

    // Opens the popover for the bubble of message `targetRowId` in chat `chatRowId`, near `at`.
    void open(std::int64_t chatRowId, std::int64_t targetRowId, platform::ax::Point at, const PickerOptions& options);
    void close();
    // Open and already shown.
    bool visible() const;
    // Whether it became visible since the last call (the window's tree then changes).
    bool justAppeared();

    std::uint32_t windowNumber() const { return m_number; }
    platform::ax::Rect frame() const { return m_frame; }
    bool cellsHidden() const { return m_options.cellsHidden; }
    std::chrono::milliseconds rowDelay() const { return m_options.rowDelay; }
    const std::vector<PickerSticker>& cells() const { return m_shown; }
    platform::ax::Rect cellFrame(int index) const;
    std::optional<int> cellAt(platform::ax::Point p) const;
    std::int64_t chatRowId() const { return m_chat; }
    std::int64_t targetRowId() const { return m_target; }

private:
    static std::vector<PickerSticker> readStore();

    bool m_open = false;
    bool m_wasVisible = false;
    std::chrono::steady_clock::time_point m_visibleAt;
    PickerOptions m_options;
    std::uint32_t m_number = 0;
    std::uint32_t m_nextNumber = 500;  // apart from the emoji picker's numbers
    platform::ax::Rect m_frame;
    std::int64_t m_chat = 0;
    std::int64_t m_target = 0;
    std::vector<PickerSticker> m_shown;
    std::vector<PickerSticker> m_lastRead;
};

}  // namespace messages_sim
