#pragma once
// Undoing what a failed window gesture opened or changed, so the next job finds the window as
// this one found it: Escape until no menu, picker or new-message view of the gesture is left, and
// the compose field's text put back. Blocks its thread for the waits after each Escape.

#include "messages/automation/ax_primitives.h"

#include <QString>

#include <functional>
#include <optional>

namespace MessagesUIAutomation {

// A menu is open in Messages (the "+" menu or a bubble's context menu).
bool isOpenMenu(const Element& element);
// The effect picker the "+" menu's "Message Effects" item opens.
bool isEffectPicker(const Element& element);

struct WindowUndo {
    Element app;
    // Menus and the effect picker may be open.
    bool menus = false;
    // The gesture opened the new-message view: it is open while it shows a "To:" field or the
    // conversation title differs from the one before.
    bool newMessage = false;
    std::optional<QString> titleBefore;
    // Something else of the gesture is still open (a window it opened).
    std::function<bool()> stillOpen;
    // Escapes pressed even when nothing is seen open (a surface may be on its way).
    int minimumEscapes = 0;
    // The compose field and the text it held before the gesture changed it.
    std::optional<Element> composeField;
    std::optional<QString> composeText;

    // Presses Escape until nothing of the above is open (at most the tuning's limit), bringing
    // Messages to the front first when it lost it, and restores the compose field. Logs what it
    // could not undo. Returns the Escapes pressed.
    int run() const;
};

}  // namespace MessagesUIAutomation
