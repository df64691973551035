#pragma once
// The simulated Messages as the application starts it, from its configuration file
// (sim/messages_config.h): its databases made when missing (chat.db, the stickers store), the
// conversations of "seed" written into chat.db, and the window's switches of "window", so the real
// binary can be driven into every failure the switches make. All keys are optional; the defaults
// behave like a healthy Messages. A delay given as null means "never".
//
//   "window": {
//     "trusted": true, "osVersion": "15.0.0", "installed": true, "instances": 1,
//     "launch": "onTime" | "late" | "never" | "error", "launchLatencyMs": 50, "launchStartsApp": true,
//     "activationRefused": false, "activationDelayMs": 0,
//     "title": "conversationName" | "messages" | "empty", "urlOpeningIgnored": false,
//     "pageSize": 8, "sidebarPresent": true, "transcriptPresent": true,
//     "scrollLatencyMs": 0,          a page scroll shows after this long (null: never moves)
//     "sidebarRowsCarryGuid": true,  rows identified "ConversationRow-<chat GUID>" (false: no identifier)
//     "callLatencyMs": 0,            a slow window: every element call waits this long
//     "callsHang": false,            element calls never answer
//     "pasteboardRefusesWrites": false, "windowListAvailable": true,
//     "failActions": {"AXPress": -25200},      refused presses (any action, any AX code)
//     "failAttributes": {"AXValue": -25205},   refused attribute reads and writes
//     "focusThief": {"name": "Notes", "bundleIdentifier": "com.apple.Notes", "afterEvents": 3},
//                                    another application takes the focus after that many events
//     "stickerMenuIdentifier": "attach_sticker…", "stickerKeysAbsent": false,
//     "stickerStoreLockMs": 0,       the stickers service holds its store's write lock this long from
//                                    the start (a drawer write waits, past its busy timeout fails)
//     "chatDbWithoutEmojiColumns": false,   chat.db made as an older system has it (no
//                                    associated_message_emoji, no is_sticker)
//     "stickerPicker": {"latencyMs": 0, "never": false, "stale": false, "cellsHidden": false, "rowDelayMs": 0},
//     "gestures": {
//       "toFieldPresent": true, "composeFieldHiddenForTabs": 0,   hidden fields
//       "plusButtonPresent": true, "plusMenuDelayMs": 0, "effectsItemLabelled": true,
//       "effectPickerDelayMs": 0 (null: the picker never opens), "effectPickerStale": false,
//       "contextMenuDelayMs": 0, "tapbackItemsPresent": true, "palettePresent": true,
//       "recentEmoji": ["🎉"], "paletteDropsVariationSelector": false,
//       "moreEmoji": "inPalette" | "inMenu" | "describedOnly" | "absent",
//       "emojiPickerDelayMs": 0, "pickerIgnoresRecents": false, "pickerDefaultFirstSlot": "😂",
//       "stickersFrameworkPresent": true, "recencyFrameworkPresent": true, "facadeClassPresent": true,
//       "selectorPresent": true, "implementationPresent": true, "primeLatencyMs": 0,
//       "primeOutcomes": ["success", "never", "<error text>"],   the recents calls' completions in order
//       "recentsThreshold": 5 }
//   }
//
//   "wrongFoot": {                 conversations that wrong-foot a user of the window, made at start:
//     "sameNameGroups": {"name": "Family", "count": 2},   groups "iMessage;+;chat-samename-<i>" of one
//                                    display name, each with message "SAMENAME-<i>"
//     "prefixMessages": {"handle": "+15550800", "text": "See you", "later": "See you tomorrow at the shop"},
//                                    a chat whose message "PREFIX-EARLIER" is the start of the later
//                                    "PREFIX-LATER"
//     "lookAlikeHandles": ["+15551234567", "+15551234576"]   one chat per handle, message "LOOKALIKE-<i>"
//   }
//
//   "seed": [ {"guid": "iMessage;+;chat100", "displayName": "Family", "service": "iMessage",
//              "handles": ["+15550001", "+15550002"],
//              "messages": [{"text": "See you", "fromMe": false, "handle": "+15550001",
//                            "archiveOnly": false, "guid": "<message guid>"}, ...]}, ... ]
//     Conversations written into chat.db at start, once (a chat whose GUID is there is left as it
//     is), messages oldest first, one second apart, ending now; each body is archived into
//     attributedBody, and "archiveOnly" leaves `text` NULL. What wrong-foots a user of the
//     window is written here: two chats with one display name, a message whose text is the start of
//     a later one, handles that look alike ("+15551234567" and "+15551234576").

#include "sim/messages_config.h"
#include "sim/simulated_messages_app.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace messages_sim {

AppOptions appOptionsFromJson(const QJsonObject& window);
// The conversations the "wrongFoot" switches stand for, as seed entries.
QJsonArray wrongFootingSeed(const QJsonObject& wrongFoot);
// Writes the seed's conversations into chat.db; false with *error on a database failure.
bool seedConversations(const QJsonArray& seed, QString* error = nullptr);
// Makes the databases, writes the seed and starts the simulated Messages with the window's
// switches (failing actions and attributes, the focus thief, the window list included).
// Problems are written into the simulated Messages' log; the application starts regardless.
std::shared_ptr<SimulatedMessagesApp> startSimulatedMessages(const Config& config);

}  // namespace messages_sim
