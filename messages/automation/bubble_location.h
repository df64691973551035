#pragma once
// Opening the conversation of a target message and locating its bubble: the conversation already
// on screen, a one-to-one conversation by URL, the sidebar, the conversation list searched by
// name or chat GUID, the keyboard search, and finally the paged transcript search. The open
// conversation is checked after every navigation step, so a bubble is only ever taken from the
// target's own conversation.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/messages_ui_automation.h"
#include "messages/automation/transcript_search.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace MessagesUIAutomation {

// The last chat located through navigation or scrolling (process-wide, never cleared).
inline std::optional<QString> lastChatGuid;
inline std::optional<QString> lastChatTitle;
void rememberLastChat(const QString& chatGuid, const Element& app);

// The handle of a one-to-one chat GUID ("service;-;handle"), none for any other GUID.
std::optional<QString> handleFromChatGuid(const QString& chatGuid);
// The imessage:// URL (encoded text) of a handle that is one phone number or one e-mail address;
// none for anything else, so outside text never shapes the URL.
std::optional<QString> conversationUrl(const QString& handle);

// The identifier of the conversation list's selected entry (it carries the open chat's GUID), or
// none when the list is missing or shows no selected entry with an identifier.
std::optional<QString> openConversationIdentifier(const Element& app);

// Whether the conversation open in `app` is the chat. The selected entry's identifier decides
// when there is one: it must name the chat GUID. Without it, the title (the display name or the
// one-to-one handle) is accepted only while no two entries of the list show that name.
bool conversationIsOpen(const Element& app, const QString& chatGuid, const std::optional<QString>& displayName);

// Opens a conversation from the conversation list by chat GUID, else by display name, pressing at
// most one entry, else by the keyboard search. True only when the conversation then open is the
// chat. Blocks its thread for its waits.
bool navigateToGroupChat(const std::optional<QString>& displayName, const QString& chatGuid, const Element& app);

struct BubbleLocation {
    std::optional<Element> bubble;
    std::optional<AutomationError> error;  // set exactly when there is no bubble
};

// The bubble of the target message, or the failure. Runs on the automation worker thread; call
// it from an automation job.
QCoro::Task<BubbleLocation> locateTargetBubble(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                               std::optional<TapbackNeighbors> neighbors);

}  // namespace MessagesUIAutomation
