/*
 * Works out what an AppleScript for sending through Messages would do, without running it. The
 * script is walked once from top to bottom, and every non-blank line must match one whole-line
 * pattern of a fixed vocabulary. Captured names go into tables that link variables to argv
 * positions, services, buddies, chats and files, so that a later send can be traced back to the
 * arguments it uses. Conditions are not evaluated, so the statements of all branches count. The
 * first line that does not fit ends the reading with a problem and a line number; otherwise a few
 * closing checks run before the script is handed out.
 */
#include "sim/applescript_reader.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <vector>

namespace messages_sim {
namespace {

// One value for each pattern in vocabulary(). A new form that opens a block must also join the
// depth list at the end of the loop in readSendScript(), or its "end" line would be counted
// without an opening.
enum class Form {
    runHandler,
    blockEnd,
    tryBlock,
    elseBlock,
    argumentCheck,
    itemOfArgv,
    integerItemOfArgv,
    setInteger,
    tellMessages,
    serviceLookup,
    setMissing,
    buddyLookup,
    ifMissing,
    makeBuddy,
    errorIfMissing,
    send,
    sendIfNotEmpty,
    ifArgumentCount,
    repeatFromItem,
    itemByVariable,
    posixFile,
    delay,
    activate,
    ifNotEmpty,
    chatById,
    emptyList,
    repeatTimes,
    increment,
    ifParticipantExists,
    participantLookup,
    makeParticipant,
    ifNotMissing,
    appendToList,
    ifListNotEmpty,
    errorWithList,
    errorIfListShort,
    makeTextChat,
    ifPositive,
};

struct Statement {
    Form form;
    QRegularExpression pattern;
};

// Built on the first call and kept for the life of the process, so the regular expressions are not
// constructed again for every script.
const std::vector<Statement>& vocabulary() {
    static const std::vector<Statement> statements = [] {
        const QString w = QStringLiteral("([A-Za-z_][A-Za-z0-9_]*)");
        // Each %w becomes a capture group, so captures are numbered from left to right across
        // names and explicit groups: in "set b to make new buddy with properties {service:s,
        // handle:h}", 1 is b, 2 is s and 3 is h. The anchors keep a block "if x is missing value
        // then" apart from the one-line form that goes on with an error. Alternatives need a group
        // of their own, or the anchors would bind only to the outer ones.
        auto re = [&](QString p) {
            p.replace(QStringLiteral("%w"), w);
            return QRegularExpression(QLatin1Char('^') + p + QLatin1Char('$'));
        };
        return std::vector<Statement>{
            {Form::runHandler, re(QStringLiteral("on run argv"))},
            {Form::blockEnd, re(QStringLiteral("end (run|tell|if|try|repeat)"))},
            {Form::tryBlock, re(QStringLiteral("try"))},
            {Form::elseBlock, re(QStringLiteral("else"))},
            {Form::argumentCheck, re(QStringLiteral("if \\(count of argv\\) < (\\d+) then error \"Missing args\""))},
            {Form::itemOfArgv, re(QStringLiteral("set %w to item (\\d+) of argv"))},
            {Form::integerItemOfArgv, re(QStringLiteral("set %w to \\(item (\\d+) of argv\\) as integer"))},
            {Form::setInteger, re(QStringLiteral("set %w to (\\d+)"))},
            {Form::tellMessages, re(QStringLiteral("tell application \"Messages\""))},
            {Form::serviceLookup,
             re(QStringLiteral("set %w to first service whose service type = (iMessage|SMS|RCS)"))},
            {Form::setMissing, re(QStringLiteral("set %w to missing value"))},
            {Form::buddyLookup, re(QStringLiteral("set %w to buddy %w of %w"))},
            {Form::ifMissing, re(QStringLiteral("if %w is missing value then"))},
            {Form::makeBuddy,
             re(QStringLiteral("set %w to make new buddy with properties \\{service:%w, handle:%w\\}"))},
            {Form::errorIfMissing, re(QStringLiteral("if %w is missing value then error \"([^\"]*)\""))},
            {Form::send, re(QStringLiteral("send %w to %w"))},
            {Form::sendIfNotEmpty, re(QStringLiteral("if %w is not \"\" then send %w to %w"))},
            {Form::ifArgumentCount, re(QStringLiteral("if \\(count of argv\\) (?:≥|>=) (\\d+) then"))},
            {Form::repeatFromItem, re(QStringLiteral("repeat with %w from (\\d+) to \\(count of argv\\)"))},
            {Form::itemByVariable, re(QStringLiteral("set %w to item %w of argv"))},
            {Form::posixFile, re(QStringLiteral("set %w to \\(POSIX file %w\\) as alias"))},
            {Form::delay, re(QStringLiteral("delay ([0-9.]+)"))},
            {Form::activate, re(QStringLiteral("activate"))},
            {Form::ifNotEmpty, re(QStringLiteral("if %w is not \"\" then"))},
            {Form::chatById, re(QStringLiteral("set %w to a reference to chat id %w"))},
            {Form::emptyList, re(QStringLiteral("set %w to \\{\\}"))},
            {Form::repeatTimes, re(QStringLiteral("repeat %w times"))},
            {Form::increment, re(QStringLiteral("set %w to %w \\+ 1"))},
            {Form::ifParticipantExists, re(QStringLiteral("if \\(exists participant %w of %w\\) then"))},
            {Form::participantLookup, re(QStringLiteral("set %w to participant %w of %w"))},
            {Form::makeParticipant,
             re(QStringLiteral("set %w to make new participant with properties \\{service:%w, handle:%w\\}"))},
            {Form::ifNotMissing, re(QStringLiteral("if %w is not missing value then"))},
            {Form::appendToList, re(QStringLiteral("copy %w to end of %w"))},
            {Form::ifListNotEmpty, re(QStringLiteral("if \\(count of %w\\) > 0 then"))},
            {Form::errorWithList, re(QStringLiteral("error \"Missing participants: \" & \\(%w as string\\)"))},
            {Form::errorIfListShort, re(QStringLiteral("if \\(count of %w\\) < (\\d+) then error \"([^\"]*)\""))},
            {Form::makeTextChat,
             re(QStringLiteral("set %w to make new text chat with properties \\{participants:%w\\}"))},
            {Form::ifPositive, re(QStringLiteral("if %w > 0 then"))},
        };
    }();
    return statements;
}

}  // namespace

ScriptReading readSendScript(const QString& text) {
    ScriptReading reading;
    const QStringList lines = text.split(QLatin1Char('\n'));
    QHash<QString, int> items;         // variable -> item of argv
    QHash<QString, int> integers;      // variable -> integer value
    QHash<QString, QString> services;  // variable -> service type
    QHash<QString, QString> buddies;   // variable -> handle variable
    QHash<QString, QString> chats;     // variable -> chat id variable, or "" for a new text chat
    QHash<QString, QString> files;     // alias variable -> path variable
    QString loopItemVariable;          // `repeat with i from N`: i
    int loopFirstItem = 0;
    QString countedLoop;  // `repeat C times`: C
    // Forms of the accepted lines so far; blank lines are not recorded, so back() is the statement
    // just before the current one.
    std::vector<Form> previous;
    SendScript s;
    bool inRun = false;
    bool inTell = false;
    bool sawBodySend = false;
    int depth = 0;
    // Lines are reported counting from 1. The script is assigned only at the very end, so a failed
    // reading never carries a half-filled one.
    auto fail = [&](int line, const QString& why) {
        reading.problem = why;
        reading.line = line;
        return reading;
    };
    for (int n = 0; n < lines.size(); ++n) {
        // Indentation is dropped because the patterns start at the first character. Blank lines
        // are skipped but still counted in n, which keeps reported numbers in step with the text.
        const QString line = lines[n].trimmed();
        if (line.isEmpty()) continue;
        QRegularExpressionMatch m;
        std::optional<Form> form;
        for (const Statement& st : vocabulary()) {
            m = st.pattern.match(line);
            if (m.hasMatch()) {
                form = st.form;
                break;
            }
        }
        if (!form) return fail(n + 1, QStringLiteral("Expected a statement but found \u201C%1\u201D.").arg(line));
        // Also applies after "end run", which clears inRun: from there only another "on run argv"
        // is accepted.
        if (!inRun && *form != Form::runHandler)
            return fail(n + 1, QStringLiteral("A send script starts with \u201Con run argv\u201D."));
        auto cap = [&](int i) { return m.captured(i); };
        switch (*form) {
        case Form::runHandler: inRun = true; break;
        case Form::tellMessages: inTell = true; break;
        case Form::blockEnd:
            if (cap(1) == QLatin1String("tell")) inTell = false;
            if (cap(1) == QLatin1String("repeat")) {
                // Forgetting the loop here is what makes a file sent after "end repeat" fail
                // further down.
                loopItemVariable.clear();
                countedLoop.clear();
            }
            break;
        case Form::argumentCheck: s.minimumArguments = cap(1).toInt(); break;
        case Form::itemOfArgv: items.insert(cap(1), cap(2).toInt()); break;
        // Only the position is kept, as for a plain item; the conversion to an integer plays no
        // part in the reading.
        case Form::integerItemOfArgv: items.insert(cap(1), cap(2).toInt()); break;
        case Form::setInteger: integers.insert(cap(1), cap(2).toInt()); break;
        case Form::serviceLookup:
            services.insert(cap(1), cap(2));
            s.serviceType = cap(2);
            // True only when "try" is the statement directly before the lookup.
            s.serviceLookupTried = !previous.empty() && previous.back() == Form::tryBlock;
            break;
        case Form::buddyLookup: buddies.insert(cap(1), cap(2)); break;
        // The handle is capture 3 here, since the service comes first. Looking up a buddy and
        // making one both lead to the handle variable, so a send resolves the same way after
        // either.
        case Form::makeBuddy: buddies.insert(cap(1), cap(3)); break;
        case Form::errorIfMissing:
            // The same one-line check can be made on other variables; only the message for a
            // variable bound by a service lookup is kept.
            if (services.contains(cap(1))) s.noServiceError = cap(2);
            break;
        case Form::chatById: chats.insert(cap(1), cap(2)); break;
        case Form::makeTextChat:
            // A variable already bound to a chat id keeps it, so a script that falls back to a new
            // text chat still reports the id's argument. A chat that is only made new gets an
            // empty name, which matches no variable and so gives item 0.
            if (!chats.contains(cap(1))) chats.insert(cap(1), QString());
            break;
        case Form::repeatFromItem:
            loopItemVariable = cap(1);
            loopFirstItem = cap(2).toInt();
            break;
        case Form::repeatTimes: countedLoop = cap(1); break;
        case Form::posixFile: files.insert(cap(1), cap(2)); break;
        case Form::activate:
            if (inTell) s.activates = true;
            break;
        case Form::send:
        case Form::sendIfNotEmpty: {
            const bool guarded = *form == Form::sendIfNotEmpty;
            const QString what = guarded ? cap(2) : cap(1);
            const QString to = guarded ? cap(3) : cap(2);
            if (!inTell) return fail(n + 1, QStringLiteral("\u201Csend\u201D is a term of Messages."));
            if (guarded && cap(1) != what) return fail(n + 1, QStringLiteral("The guard tests another value."));
            if (buddies.contains(to)) {
                s.target = SendScript::Target::buddy;
                // Two steps: from the buddy to its handle variable, then to that variable's argv
                // position. With "set h to item 1 of argv" and "set b to buddy h of s", a send to
                // b gives 1. A handle that was not taken from argv gives 0, which the closing
                // check refuses.
                s.handleItem = items.value(buddies.value(to));
            } else if (chats.contains(to)) {
                s.target = SendScript::Target::chat;
                s.chatIdItem = items.value(chats.value(to));
            } else {
                return fail(n + 1, QStringLiteral("The variable %1 is not defined.").arg(to));
            }
            if (files.contains(what)) {
                // The kind of loop tells how the files are passed. "repeat with i from 4 to (count
                // of argv)" gives 4 as the first file item, while "repeat n times" gives the argv
                // position of n, not its value.
                if (!loopItemVariable.isEmpty()) s.firstFileItem = loopFirstItem;
                else if (!countedLoop.isEmpty()) s.attachmentCountItem = items.value(countedLoop);
                else return fail(n + 1, QStringLiteral("A file is sent outside a loop over the arguments."));
            } else if (items.contains(what) && !sawBodySend) {
                // Only one body send is accepted; a second send of an argument falls through to
                // the failure below.
                sawBodySend = true;
                s.bodyItem = items.value(what);
                s.skipsEmptyBody = guarded;
            } else {
                return fail(n + 1, QStringLiteral("The variable %1 is not defined.").arg(what));
            }
            break;
        }
        case Form::itemByVariable:
            // Participants: `set h to item idx of argv` inside `repeat recipientCount times`.
            if (!countedLoop.isEmpty() && !s.recipientCountItem && !files.contains(cap(1))) {
                s.recipientCountItem = items.value(countedLoop);
                // The increment inside the loop is not applied to the table, so this is the
                // starting value: "set idx to 5" before the loop gives 5 as the first list item.
                s.firstListItem = integers.value(cap(2));
            }
            break;
        // The remaining forms are accepted as valid lines and matter at most for the block depth.
        default: break;
        }
        if (*form == Form::blockEnd && cap(1) == QLatin1String("run")) inRun = false;
        // Only forms closed by a later "end" line count. "else" is left out because it shares the
        // "end if" of its "if", and so are the one-line "if" forms, which have no end.
        if (*form == Form::tryBlock || *form == Form::ifMissing || *form == Form::ifArgumentCount ||
            *form == Form::repeatFromItem || *form == Form::ifNotEmpty || *form == Form::repeatTimes ||
            *form == Form::ifParticipantExists || *form == Form::ifNotMissing || *form == Form::ifListNotEmpty ||
            *form == Form::ifPositive || *form == Form::tellMessages || *form == Form::runHandler)
            ++depth;
        if (*form == Form::blockEnd) --depth;
        // Catches a surplus "end" on its own line; a block left open shows only after the last
        // line.
        if (depth < 0) return fail(n + 1, QStringLiteral("Expected end of script but found \u201C%1\u201D.").arg(line));
        previous.push_back(*form);
    }
    if (inRun || depth != 0)
        return fail(int(lines.size()), QStringLiteral("Expected \u201Cend\u201D but found end of script."));
    if (!sawBodySend) return fail(int(lines.size()), QStringLiteral("The script sends nothing."));
    if (s.serviceType.isEmpty()) return fail(int(lines.size()), QStringLiteral("The script names no service."));
    // AppleScript counts items from 1, so 0 stands for no argument. A chat target is not held to
    // this, because a new text chat has no id item.
    if (s.bodyItem == 0 || (s.target == SendScript::Target::buddy && s.handleItem == 0))
        return fail(int(lines.size()), QStringLiteral("The script's recipient or body is not an argument."));
    reading.script = s;
    return reading;
}

}  // namespace messages_sim
