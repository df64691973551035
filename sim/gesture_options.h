#pragma once
// Switches of the simulated Messages for the new-message view, the "+" menu and its effect
// picker, the extras of a bubble's context menu (the inline palette of recent emoji and the
// button of the emoji picker), the emoji picker window and the emoji-recents service. The
// defaults behave like a healthy Messages; each switch lets a test make one failure happen.
// A delay of std::nullopt means "never".

#include "platform/accessibility.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace messages_sim {

struct GestureOptions {
    using Delay = std::optional<std::chrono::milliseconds>;

    // --- New message ---
    // The new-message view exposes its "To:" field.
    bool toFieldPresent = true;
    // The compose field is exposed only after this many Tab presses in the view shown.
    int composeFieldHiddenForTabs = 0;

    // --- "+" menu and the effect picker ---
    bool plusButtonPresent = true;
    Delay plusMenuDelay = std::chrono::milliseconds(0);
    // The "Message Effects" item carries its title (otherwise it can only be reached by keys).
    bool effectsItemLabelled = true;
    Delay effectPickerDelay = std::chrono::milliseconds(0);
    // The picker opens on the effect chosen last time instead of the first one.
    bool effectPickerStale = false;

    // --- A bubble's context menu ---
    Delay contextMenuDelay = std::chrono::milliseconds(0);
    // The six tapback buttons are in the menu.
    bool tapbackItemsPresent = true;
    // The inline palette of recent emoji.
    bool palettePresent = true;
    // Emoji the palette shows first, before the chat's own recent tapbacks.
    QStringList recentEmoji;
    // The palette's items are named without the emoji presentation selector U+FE0F.
    bool paletteDropsVariationSelector = false;
    // Where the emoji picker's button is.
    enum class MoreEmoji { inPalette, inMenu, describedOnly, absent };
    MoreEmoji moreEmoji = MoreEmoji::inPalette;

    // --- The emoji picker window ---
    Delay emojiPickerDelay = std::chrono::milliseconds(0);
    platform::ax::Rect emojiPickerFrame{600, 200, 360, 420};
    // The picker's first slot never shows the primed emoji.
    bool pickerIgnoresRecents = false;
    QString pickerDefaultFirstSlot = QStringLiteral("😂");

    // --- The emoji-recents service ---
    bool stickersFrameworkPresent = true;
    bool recencyFrameworkPresent = true;
    bool facadeClassPresent = true;
    bool selectorPresent = true;
    bool implementationPresent = true;
    struct PrimeOutcome {
        enum class Kind { success, error, never };
        Kind kind = Kind::success;
        QString error;
    };
    // Outcomes of the calls in order; calls beyond the list succeed.
    std::vector<PrimeOutcome> primeOutcomes;
    std::chrono::milliseconds primeLatency{0};
    // Uses after which an emoji takes the picker's first slot.
    int recentsThreshold = 5;
};

}  // namespace messages_sim
