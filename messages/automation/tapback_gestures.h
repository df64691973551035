#pragma once
// Tapbacks placed through the Messages window: right-click the bubble and press the classic
// tapback button of the menu, or pick an emoji from the menu's inline palette of recent emoji, or
// (for any other emoji) record it as used through the system's emoji-recents service and choose
// it as the first slot of the emoji picker. Adding and removing are the same gesture; the caller
// learns from chat.db which state was reached. A gesture that fails after the right-click closes
// what it opened (Escape until nothing of it is left).

#include "messages/automation/ax_primitives.h"
#include "messages/automation/messages_ui_automation.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace MessagesUIAutomation {

// The identifier of the tapback button for a CRM reaction type ("love" "heart", "like"
// "thumbs_up", "dislike" "thumbs_down", "laugh" "ha_ha!", "emphasize" "exclamation_mark",
// "question" "question_mark"; exact), none for any other.
std::optional<QString> tapbackButtonIdentifier(const QString& reactionType);

// Right-clicks the bubble and presses its tapback button. `reactionType` and `action` only
// appear in the success line. Runs on the automation worker thread.
QCoro::Task<AutomationResult> performClassicTapbackGesture(Element bubble, QString tapbackId, QString reactionType,
                                                           QString action);

// The failure that says the emoji is not among the recent ones the menu and the picker offer.
inline const QString kEmojiNotInRecents = QStringLiteral("emoji not in recents");
AutomationError emojiNotInRecents(const QString& emoji);
bool isEmojiNotInRecents(const AutomationError& error);

// The inline palette of the bubble's menu ("AXInlinePalette" titled "Tapback Details").
bool isTapbackDetailsPalette(const Element& element);
// The button that opens the emoji picker.
bool isAddEmojiButton(const Element& element);

// Right-clicks the bubble and presses the emoji in the inline palette (`bigPicker` false), or
// opens the emoji picker from the menu and chooses its first slot by keys (`bigPicker` true).
// Runs on the automation worker thread.
QCoro::Task<AutomationResult> performEmojiTapbackGesture(Element bubble, QString emoji, QString action, bool bigPicker);

// Records the emoji as used `iterations` times through the emoji-recents service, waiting at
// most `timeoutSeconds` for each call; true when at least `minSuccesses` calls succeeded (a call
// that times out ends the priming). Blocks its thread.
bool primeEmojiRecent(const QString& emoji, int iterations, int minSuccesses, double timeoutSeconds);

// Locates the target bubble and places the emoji tapback: from the inline palette, or after
// priming the recents from the emoji picker. Call it from an automation job; the window work
// runs on the automation worker thread.
QCoro::Task<AutomationResult> sendEmojiTapback(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                               QString emoji, QString action);

}  // namespace MessagesUIAutomation
