#pragma once
// The AppleScripts that send through Messages' scripting interface. The texts are fixed: message
// data never goes into them, it reaches the script only as its run arguments (argv).

#include <QString>

namespace apple_scripts {

// One handle over iMessage. Arguments: handle, text, then file paths.
const QString& iMessageScript();
// A group chat (existing by GUID, or made from the participants). Arguments: chat GUID or "",
// participant count, file count, text, the participants' handles, then the file paths.
const QString& groupScript();
// A carrier send ("SMS" or "RCS" as the service type). Arguments: handle, text, then file paths.
QString carrierScript(const QString& serviceType);

// The two stored pieces of the carrier script, joined around the service type.
const QString& carrierScriptHead();
const QString& carrierScriptTail();

}  // namespace apple_scripts
