#pragma once
// What the simulated Messages understands of an AppleScript text: the statements of Messages'
// scripting dictionary and of AppleScript itself that a send script is written in (an "on run
// argv" handler, items of argv, a tell block to Messages, its services, buddies, participants and
// chats, send, POSIX files, repeat loops, errors raised by the script). The reader checks every
// statement against that vocabulary and works out what the script will do when it runs: whom it
// sends to, on which service, which argument is the body and which are files. A statement outside
// the vocabulary makes the script unreadable, as an unknown term makes it fail to compile.

#include <QString>

#include <optional>

namespace messages_sim {

struct SendScript {
    enum class Target { buddy, chat };
    Target target = Target::buddy;
    QString serviceType;              // "iMessage", "SMS", "RCS"
    bool serviceLookupTried = false;  // the service is looked up inside a try
    QString noServiceError;           // error the script raises when it found no service ("" none)
    int minimumArguments = 0;         // below it: error "Missing args"
    int bodyItem = 0;                 // 1-based items of argv
    bool skipsEmptyBody = false;      // send guarded by `if body is not ""`
    // A buddy send: the handle, the first file (0: no files).
    int handleItem = 0;
    int firstFileItem = 0;
    // A chat send: the chat id, the counts, where the participants' list starts.
    int chatIdItem = 0;
    int recipientCountItem = 0;
    int attachmentCountItem = 0;
    int firstListItem = 0;
    bool activates = false;
};

struct ScriptReading {
    std::optional<SendScript> script;
    QString problem;  // why it cannot be read
    int line = 0;     // 1-based line of the problem
};

ScriptReading readSendScript(const QString& text);

}  // namespace messages_sim
