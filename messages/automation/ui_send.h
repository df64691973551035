#pragma once
// Sending a message with an effect through the Messages window (MessagesUIAutomation::sendMessage
// in messages_ui_automation.h): the predicates of the views it works with and its two inner steps.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/message_effect.h"

namespace MessagesUIAutomation {

// Role "AXButton" and identifier "composeButton".
bool isComposeButton(const Element& element);
// A text field or area one of whose identifier, description, title, placeholder, label or value
// contains "To:", "To", "Recipient" or "Recipients" (case-insensitive). Never the compose field
// or a search field, whose typed text may hold those words.
bool isToField(const Element& element);
// Role "AXButton" and description "add"; logs every button it looks at.
bool isAddButton(const Element& element);
// Title or description containing "Message Effects"; logs every element with a title or
// description.
bool isMessageEffectsItem(const Element& element);

// Return, a blocking pause, Tab. False when a key could not be sent (Messages lost the front).
bool confirmRecipient();
// Moves the open effect picker from its first effect to `effect` with Right arrows (blocking
// pauses). False for an effect without a place in the picker, or when a key could not be sent.
bool selectEffect(MessageEffect effect);

}  // namespace MessagesUIAutomation
