on run argv
  if (count of argv) < 2 then error "Missing args"
  set targetHandle to item 1 of argv
  set messageBody to item 2 of argv
  tell application "Messages"
    set smsService to missing value
    try
      set smsService to first service whose service type = SMS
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
end run