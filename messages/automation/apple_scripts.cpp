#include "messages/automation/apple_scripts.h"

// Each text is exact: two-space indentation, lines joined by a single line feed, no line feed
// after the last line.

namespace apple_scripts {

const QString& iMessageScript() {
    static const QString text = QString::fromUtf8(R"tw(on run argv
  if (count of argv) < 2 then error "Missing args"
  set targetHandle to item 1 of argv
  set messageBody to item 2 of argv
  tell application "Messages"
    set targetService to first service whose service type = iMessage
    set targetBuddy to buddy targetHandle of targetService
    if targetBuddy is missing value then
      set targetBuddy to make new buddy with properties {service:targetService, handle:targetHandle}
    end if
    send messageBody to targetBuddy
    if (count of argv) ≥ 3 then
      repeat with i from 3 to (count of argv)
        set fpath to item i of argv
        try
          set theAttachment to (POSIX file fpath) as alias
          delay 0.1
          send theAttachment to targetBuddy
        end try
      end repeat
    end if
    activate
  end tell
end run)tw");
    return text;
}

const QString& groupScript() {
    static const QString text = QString::fromUtf8(R"tw(on run argv
  if (count of argv) < 3 then error "Missing args"
  set chatGuid to item 1 of argv
  set recipientCount to (item 2 of argv) as integer
  set attachmentCount to (item 3 of argv) as integer
  set messageBody to item 4 of argv
  set idx to 5
  tell application "Messages"
    set targetService to first service whose service type = iMessage
    set groupChat to missing value
    if chatGuid is not "" then
      try
        set groupChat to a reference to chat id chatGuid
      end try
    end if
    if groupChat is missing value then
      set participants to {}
      set missingHandles to {}
      repeat recipientCount times
        set targetHandle to item idx of argv
        set idx to idx + 1
        set targetParticipant to missing value
        if (exists participant targetHandle of targetService) then
          set targetParticipant to participant targetHandle of targetService
        else
          try
            set targetParticipant to make new participant with properties {service:targetService, handle:targetHandle}
          end try
        end if
        if targetParticipant is not missing value then
          copy targetParticipant to end of participants
        else
          copy targetHandle to end of missingHandles
        end if
      end repeat
      if (count of missingHandles) > 0 then
        error "Missing participants: " & (missingHandles as string)
      end if
      if (count of participants) < 2 then error "Not enough participants for group send"
      set groupChat to make new text chat with properties {participants:participants}
    end if
    send messageBody to groupChat
    if attachmentCount > 0 then
      repeat attachmentCount times
        set fpath to item idx of argv
        set idx to idx + 1
        try
          set theAttachment to (POSIX file fpath) as alias
          delay 0.1
          send theAttachment to groupChat
        end try
      end repeat
    end if
    activate
  end tell
end run)tw");
    return text;
}

const QString& carrierScriptHead() {
    static const QString text = QString::fromUtf8(R"tw(on run argv
  if (count of argv) < 2 then error "Missing args"
  set targetHandle to item 1 of argv
  set messageBody to item 2 of argv
  tell application "Messages"
    set smsService to missing value
    try
      set smsService to first service whose service type = )tw");
    return text;
}

const QString& carrierScriptTail() {
    static const QString text = QString::fromUtf8(R"tw(
    end try
    if smsService is missing value then error "NO_SERVICE"
    set targetBuddy to missing value
    try
      set targetBuddy to buddy targetHandle of smsService
    end try
    if targetBuddy is missing value then
      set targetBuddy to make new buddy with properties {service:smsService, handle:targetHandle}
    end if
    if messageBody is not "" then send messageBody to targetBuddy
    if (count of argv) ≥ 3 then
      repeat with i from 3 to (count of argv)
        set fpath to item i of argv
        try
          set theAttachment to (POSIX file fpath) as alias
          delay 0.1
          send theAttachment to targetBuddy
        end try
      end repeat
    end if
  end tell
end run)tw");
    return text;
}

QString carrierScript(const QString& serviceType) { return carrierScriptHead() + serviceType + carrierScriptTail(); }

}  // namespace apple_scripts
