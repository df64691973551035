/*
 * Plays the part of osascript for the scripts that send through Messages. runOsascript reads the
 * script file, has readSendScript turn it into a SendScript, loads the settings for its service
 * and then carries out the send with runOneHandle or runGroup. Both check their arguments first,
 * open the store and begin a transaction, find the chat, write the message rows and commit; a
 * failure along the way rolls back. Failures travel as a ScriptError in an optional, where an
 * empty optional means success, and runOsascript turns them into an error line with the
 * statement's position in the script.
 */
#include "sim/messages_scripting.h"

#include "sim/applescript_reader.h"
#include "sim/messages_config.h"
#include "sim/messages_store.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QThread>

#include <optional>
#include <variant>

namespace messages_sim {
namespace {

// The target is tested first, so a group script is "group" even though its service is iMessage.
// For a single handle, "SMS" gives "carrier-SMS".
QString scriptName(const SendScript& s) {
    if (s.target == SendScript::Target::chat) return QStringLiteral("group");
    if (s.serviceType == QLatin1String("iMessage")) return QStringLiteral("imessage");
    return QStringLiteral("carrier-") + s.serviceType;
}

// An error raised while the script runs, reported as osascript reports it: the script path, the
// character range of the failing statement, the message and the error number.
struct ScriptError {
    QString message;
    // The number AppleScript reports for an error statement that gives none of its own.
    int code = -2700;
    QString statement;  // text of the failing statement inside the script
};

QString quoted(const QString& s) { return QStringLiteral("\u201C") + s + QStringLiteral("\u201D"); }

// Failures of the store are reported as failures of the send, so that the caller sees them the way
// Messages would report them. The code and the statement are the same whatever went wrong.
ScriptError sendingError(const QString& detail) {
    return {QStringLiteral("Messages got an error: An error occurred while sending (") + detail + QStringLiteral(")."),
            -1708, QStringLiteral("send messageBody")};
}

// "tell application "Messages"" reaches a Messages whose database is there, then the send's
// writes start together.
std::optional<ScriptError> openAndBegin(MessagesStore& store) {
    // On success the caller has an open transaction and must end it with commit or rollback. On
    // failure it returns at once without a rollback.
    QString error;
    if (!store.open(&error))
        return ScriptError{QStringLiteral("Messages got an error: The message database is not available (") + error +
                               QStringLiteral(")."),
                           -1708, QStringLiteral("tell application \"Messages\"")};
    if (!store.begin(&error)) return sendingError(error);
    return std::nullopt;
}

std::optional<ScriptError> commit(MessagesStore& store) {
    QString error;
    if (!store.commit(&error)) return sendingError(error);
    return std::nullopt;
}

// Call this before rollback: the text comes from the store's current error, and another database
// operation may replace it.
ScriptError databaseError(MessagesStore& store) { return sendingError(store.errorMessage()); }

// A relative path, a folder or an unreadable file is refused.
bool usableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isReadable();
}

// One send target: the chat and the handle the rows carry.
struct Target {
    // For a group send handleId stays 0, since the row belongs to the chat and not to one
    // recipient.
    std::int64_t chatId = 0;
    std::int64_t handleId = 0;
    QString service;
};

std::optional<ScriptError> sendText(MessagesStore& store, const Target& target, const QString& body) {
    if (!store.insertMessage(body, target.handleId, target.service, target.chatId, false)) return databaseError(store);
    return std::nullopt;
}

// Writes one message row per usable file, in list order. The result is always empty, so callers
// ignore it: a file that cannot be sent never fails the run or undoes the text.
std::optional<ScriptError> sendFiles(MessagesStore& store, const Target& target, const QStringList& files,
                                     const Config& config) {
    for (const QString& path : files) {
        // "(POSIX file fpath) as alias" fails for a missing file: the script's try skips it.
        if (!usableFile(path)) continue;
        // The pause comes after the check, so skipped files cost no time. Three files with one of
        // them absent take 200 ms at the default of 100.
        if (config.attachmentDelayMs > 0) QThread::msleep(config.attachmentDelayMs);
        // U+FFFC, the object replacement character, marks the attachment's place in the body. The
        // row has to exist first because insertAttachment needs its id.
        const auto row =
            store.insertMessage(QString(QChar(0xFFFC)), target.handleId, target.service, target.chatId, true);
        if (!row) continue;  // inside the script's try: skipped
        store.insertAttachment(*row, path);
    }
    return std::nullopt;
}

// The caller names the statement to blame. Both run functions ask only after the chat has been
// found and before the first message row, so errors about the handle or chat come first, and the
// rollback leaves nothing of the send behind.
std::optional<ScriptError> forcedFailure(const Config& config, const QString& statement) {
    if (!config.failMessage) return std::nullopt;
    return ScriptError{QStringLiteral("Messages got an error: ") + *config.failMessage, config.failCode, statement};
}

// Checks run in the order arguments, service, handle, and all of them come before the store is
// opened, so a refused call does not touch the database.
std::optional<ScriptError> runOneHandle(MessagesStore& store, const QStringList& argv, const SendScript& script,
                                        const Config& config) {
    const QString service = script.serviceType;
    // Such a script looks up its service inside a try and raises its own text when there is none.
    // Other scripts get the general -1719 error of a failed lookup.
    const bool carrier = script.serviceLookupTried && !script.noServiceError.isEmpty();
    if (argv.size() < script.minimumArguments)
        return ScriptError{QStringLiteral("Missing args"), -2700, QStringLiteral("error \"Missing args\"")};
    // Items count from 1 as in AppleScript. Out of range gives an empty text, not an error: with
    // two arguments item(2) is the last one, while item(0) and item(3) are empty. runGroup is
    // stricter.
    auto item = [&](int n) { return n >= 1 && n <= argv.size() ? argv[n - 1] : QString(); };
    const QString handleText = item(script.handleItem);
    const QString body = item(script.bodyItem);
    if (config.unavailableServices.contains(service)) {
        if (carrier)
            return ScriptError{script.noServiceError, -2700,
                               QStringLiteral("error \"") + script.noServiceError + QStringLiteral("\"")};
        return ScriptError{QStringLiteral("Messages got an error: Can\u2019t get service 1 whose service type = ") +
                               service + QStringLiteral(". Invalid index."),
                           -1719, QStringLiteral("first service whose service type = iMessage")};
    }
    // The text must match the script's own wording, because runOsascript searches for it to work
    // out the error's position.
    const QString buddyStatement =
        carrier ? QStringLiteral("make new buddy with properties {service:smsService, handle:targetHandle}")
                : QStringLiteral("make new buddy with properties {service:targetService, handle:targetHandle}");
    if (handleText.trimmed().isEmpty())
        return ScriptError{QStringLiteral("Messages got an error: Can\u2019t make a buddy with the handle ") +
                               quoted(handleText) + QStringLiteral("."),
                           -10000, buddyStatement};
    if (auto e = openAndBegin(store)) return e;
    const auto handleId = store.handle(handleText, service);
    // The chat is looked up only with a valid handle, so one test below covers both failures.
    const auto chatId = handleId ? store.oneToOneChat(handleText, *handleId, service) : std::nullopt;
    if (!handleId || !chatId) {
        // Taken before the rollback, while the store's error still belongs to the failed call.
        const ScriptError e = databaseError(store);
        store.rollback();
        return e;
    }
    const Target target{*chatId, *handleId, service};
    const QString sendStatement = QStringLiteral("send messageBody to targetBuddy");
    if (auto e = forcedFailure(config, sendStatement)) {
        store.rollback();
        return e;
    }
    // An empty body is left out only when the script itself skips it; otherwise it produces a row
    // with empty text.
    if (!script.skipsEmptyBody || !body.isEmpty()) {
        if (auto e = sendText(store, target, body)) {
            store.rollback();
            return e;
        }
    }
    // firstFileItem counts from 1 and mid from 0, so item 3 becomes mid(2). A value of 0 means
    // that the script takes no files, and an argument list that ends earlier gives an empty list.
    if (script.firstFileItem > 0) sendFiles(store, target, argv.mid(script.firstFileItem - 1), config);
    return commit(store);
}

// The arguments hold fixed items (chat id, counts, body) and then one flat list from
// firstListItem, read with the running index idx. With firstListItem 5, two recipients and one
// attachment, items 5 and 6 are handles and item 7 is the file.
std::optional<ScriptError> runGroup(MessagesStore& store, const QStringList& argv, const SendScript& script,
                                    const Config& config) {
    if (argv.size() < script.minimumArguments)
        return ScriptError{QStringLiteral("Missing args"), -2700, QStringLiteral("error \"Missing args\"")};
    // Returns the text or the error AppleScript gives for an absent item. Asking for item 9 of 4
    // arguments gives code -1728.
    auto item = [&](int index, const QString& statement) -> std::variant<QString, ScriptError> {
        if (index < 1 || index > argv.size())
            return ScriptError{QStringLiteral("Can\u2019t get item %1 of {%2}.").arg(index).arg(argv.size()), -1728,
                               statement};
        return argv[index - 1];
    };
    // Surrounding blanks are accepted, so " 2 " is 2, while "two" or an empty text fails with
    // -1700. A negative number passes and makes the loops below run zero times.
    auto integer = [&](const QString& text, const QString& statement) -> std::variant<int, ScriptError> {
        bool ok = false;
        const int value = text.trimmed().toInt(&ok);
        if (!ok)
            return ScriptError{
                QStringLiteral("Can\u2019t make ") + quoted(text) + QStringLiteral(" into type integer."), -1700,
                statement};
        return value;
    };
    auto text = [&](int index) -> std::variant<QString, ScriptError> {
        return item(index, QStringLiteral("item %1 of argv").arg(index));
    };
    const auto chatItem = text(script.chatIdItem);
    if (auto* e = std::get_if<ScriptError>(&chatItem)) return *e;
    const QString chatGuid = std::get<QString>(chatItem);
    // Index 0 means that the script has no such count, which reads as zero; item() would refuse
    // that index.
    auto counted = [&](int index) -> std::variant<int, ScriptError> {
        if (index == 0) return 0;
        const auto t = text(index);
        if (auto* e = std::get_if<ScriptError>(&t)) return *e;
        return integer(std::get<QString>(t), QStringLiteral("(item %1 of argv) as integer").arg(index));
    };
    // The order of these reads decides which error is reported when several arguments are bad. All
    // of them precede openAndBegin, so a plain return is enough here; after it, errors must go
    // through fail.
    const auto recipientCount = counted(script.recipientCountItem);
    if (auto* e = std::get_if<ScriptError>(&recipientCount)) return *e;
    const auto attachmentCount = counted(script.attachmentCountItem);
    if (auto* e = std::get_if<ScriptError>(&attachmentCount)) return *e;
    const auto bodyItem = text(script.bodyItem);
    if (auto* e = std::get_if<ScriptError>(&bodyItem)) return *e;
    const QString body = std::get<QString>(bodyItem);
    int idx = script.firstListItem;
    if (config.unavailableServices.contains(script.serviceType))
        return ScriptError{
            QStringLiteral(
                "Messages got an error: Can\u2019t get service 1 whose service type = iMessage. Invalid index."),
            -1719, QStringLiteral("first service whose service type = iMessage")};

    if (auto e = openAndBegin(store)) return e;
    // The error is built as the argument, before the rollback runs, so databaseError still reads
    // the right message.
    auto fail = [&](ScriptError e) {
        store.rollback();
        return std::optional<ScriptError>(std::move(e));
    };
    Target target{0, 0, QStringLiteral("iMessage")};
    // A given chat id takes precedence over creating a group. This branch reads no recipients, so
    // idx stays at firstListItem and the files are read from there.
    if (!chatGuid.isEmpty()) {
        // "a reference to chat id" always succeeds; the send then fails for a chat that is not there.
        const auto chat = store.chatByGuid(chatGuid);
        if (!chat)
            return fail({QStringLiteral("Messages got an error: Can\u2019t get chat id ") + quoted(chatGuid) +
                             QStringLiteral("."),
                         -1728, QStringLiteral("send messageBody to groupChat")});
        target.chatId = *chat;
    } else {
        std::vector<std::int64_t> participants;
        QString missing;
        // The loop goes on past handles that fail, so that the error can list them together: "a@x"
        // and "b@x" are reported as "a@xb@x".
        for (int n = 0; n < std::get<int>(recipientCount); ++n) {
            const auto handleItem = item(idx, QStringLiteral("item idx of argv"));
            if (auto* e = std::get_if<ScriptError>(&handleItem)) return fail(*e);
            // Advanced before the handle is judged, so a rejected one still uses up its place and
            // the items after it stay aligned.
            ++idx;
            const QString handleText = std::get<QString>(handleItem);
            if (handleText.trimmed().isEmpty() || config.unknownParticipants.contains(handleText)) {
                // "make new participant" failed inside its try; AppleScript joins a list of texts
                // with the empty delimiter when it turns it into one text.
                missing += handleText;
                continue;
            }
            const auto h = store.handle(handleText, QStringLiteral("iMessage"));
            if (!h) return fail(databaseError(store));
            participants.push_back(*h);
        }
        if (!missing.isEmpty())
            return fail({QStringLiteral("Missing participants: ") + missing, -2700,
                         QStringLiteral("error \"Missing participants: \" & (missingHandles as string)")});
        // Checked after the missing handles, whose error is the more specific one.
        if (participants.size() < 2)
            return fail({QStringLiteral("Not enough participants for group send"), -2700,
                         QStringLiteral("error \"Not enough participants for group send\"")});
        const auto chat = store.groupChat(participants);
        if (!chat) return fail(databaseError(store));
        target.chatId = *chat;
    }
    if (auto e = forcedFailure(config, QStringLiteral("send messageBody to groupChat"))) return fail(*e);
    // Written even when the body is empty; skipsEmptyBody is consulted only in runOneHandle.
    if (auto e = sendText(store, target, body)) return fail(*e);
    QStringList files;
    // The whole list is read before any file is sent. A count larger than the list fails here, and
    // the rollback also takes back the text row written above.
    for (int n = 0; n < std::get<int>(attachmentCount); ++n) {
        const auto fileItem = item(idx, QStringLiteral("item idx of argv"));
        if (auto* e = std::get_if<ScriptError>(&fileItem)) return fail(*e);
        ++idx;
        files << std::get<QString>(fileItem);
    }
    sendFiles(store, target, files, config);
    return commit(store);
}

// Serves both for calls that are refused outright and for errors raised while the script runs:
// exit status 1 and one line on standard error.
RunResult refusal(const QString& text) {
    RunResult r;
    r.exitStatus = 1;
    r.standardError = (text + QLatin1Char('\n')).toUtf8();
    return r;
}

// Appends one compact JSON object per line, so earlier runs are kept. If the file cannot be opened
// the run simply goes on unrecorded.
void record(const Config& config, const SendScript& script, const QStringList& argv) {
    if (config.recordTo.isEmpty()) return;
    QFile file(config.recordTo);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    const QJsonObject line{{QStringLiteral("script"), scriptName(script)},
                           {QStringLiteral("argv"), QJsonArray::fromStringList(argv)}};
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

}  // namespace

// The first argument is the script file and the rest become the script's argv, so item 1 of argv
// is arguments[1].
RunResult runOsascript(const QStringList& arguments) {
    if (arguments.isEmpty())
        return refusal(QStringLiteral("osascript: this stand-in for Messages runs script files only"));
    if (arguments[0].startsWith(QLatin1Char('-')))
        return refusal(
            QStringLiteral("osascript: option %1 is not supported by this stand-in for Messages").arg(arguments[0]));
    const QString path = arguments[0];
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refusal(QStringLiteral("osascript: %1: No such file or directory").arg(path));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(file.readAll());
    // The decoder knows about bad bytes only after it has converted the text, so the test follows
    // the conversion.
    if (decoder.hasError())
        return refusal(QStringLiteral("%1:0:0: script error: The script is not UTF-8 text. (-2741)").arg(path));
    const ScriptReading reading = readSendScript(text);
    // A script that cannot be read as a send stops here, before the settings are loaded, so it is
    // neither recorded nor delayed.
    if (!reading.script)
        return refusal(QStringLiteral("%1: line %2: script error: %3 (-2741)")
                           .arg(path, QString::number(reading.line), reading.problem));
    const SendScript& script = *reading.script;

    const QStringList argv = arguments.mid(1);
    // From here on isSent, isDelivered, error and later are those of the script's service, and the
    // store gets this narrowed copy.
    const Config config = loadConfig().forService(script.serviceType);
    record(config, script, argv);
    // Comes after record, so a run that its caller stops during the pause has already been logged.
    if (config.hangMs > 0) QThread::msleep(config.hangMs);

    MessagesStore store(config);
    std::optional<ScriptError> error;
    error = script.target == SendScript::Target::chat ? runGroup(store, argv, script, config)
                                                      : runOneHandle(store, argv, script, config);
    if (error) {
        // The range covers the first occurrence of the statement: 14 characters found at 120 give
        // 120:134. When the text does not occur, indexOf returns -1 and the range becomes 0:0.
        const qsizetype start = std::max<qsizetype>(0, text.indexOf(error->statement));
        const qsizetype end = text.indexOf(error->statement) < 0 ? 0 : start + error->statement.size();
        // One pass over the pattern: the message may carry "%1" from a handle or a chat id.
        return refusal(
            QStringLiteral("%1:%2:%3: execution error: %4 (%5)")
                .arg(path, QString::number(start), QString::number(end), error->message, QString::number(error->code)));
    }
    // Reached only after a successful commit, so the later change concerns rows that are really in
    // the database.
    store.scheduleLater();
    return RunResult{};
}

}  // namespace messages_sim
