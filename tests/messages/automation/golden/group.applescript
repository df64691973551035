on run argv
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
end run