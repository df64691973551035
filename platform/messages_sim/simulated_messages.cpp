#include "platform/messages_sim/simulated_messages.h"

#include "messages/automation/apple_scripts.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QThread>
#include <QUuid>

#include <memory>
#include <set>

namespace messages_sim {
namespace {

using chatdb::Connection;
using chatdb::Statement;

enum class Script { iMessage, group, carrierSms, carrierRcs };

QString scriptName(Script s) {
    switch (s) {
    case Script::iMessage: return QStringLiteral("imessage");
    case Script::group: return QStringLiteral("group");
    case Script::carrierSms: return QStringLiteral("carrier-SMS");
    case Script::carrierRcs: return QStringLiteral("carrier-RCS");
    }
    return {};
}

std::optional<Script> identify(const QString& text) {
    if (text == apple_scripts::iMessageScript()) return Script::iMessage;
    if (text == apple_scripts::groupScript()) return Script::group;
    if (text == apple_scripts::carrierScript(QStringLiteral("SMS"))) return Script::carrierSms;
    if (text == apple_scripts::carrierScript(QStringLiteral("RCS"))) return Script::carrierRcs;
    return std::nullopt;
}

// An error raised while the script runs, reported as osascript reports it: the script path, the
// character range of the failing statement, the message and the error number.
struct ScriptError {
    QString message;
    int code = -2700;
    QString statement;  // text of the failing statement inside the script
};

std::int64_t appleNanosNow() {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return epoch.msecsTo(QDateTime::currentDateTimeUtc()) * 1'000'000LL;
}

QString newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString quoted(const QString& s) { return QStringLiteral("\u201C") + s + QStringLiteral("\u201D"); }

// The chat.db writes Messages makes when it sends.
class Store {
public:
    Store(const Config& config) : m_config(config) {}

    std::optional<ScriptError> open() {
        QString error;
        const QString path = platform::paths::chatDatabase();
        if (QFileInfo::exists(path))
            m_db = Connection::open(path, Connection::kReadWriteNoCreateFlags,
                                    std::chrono::milliseconds(m_config.busyTimeoutMs), &error);
        else
            error = QStringLiteral("no such file");
        if (!m_db)
            return ScriptError{QStringLiteral("Messages got an error: The message database is not available (") + error +
                                   QStringLiteral(")."),
                               -1708, QStringLiteral("tell application \"Messages\"")};
        return std::nullopt;
    }

    std::optional<ScriptError> begin() { return execOrError(QStringLiteral("BEGIN IMMEDIATE")); }
    std::optional<ScriptError> commit() { return execOrError(QStringLiteral("COMMIT")); }
    void rollback() { m_db->exec(QStringLiteral("ROLLBACK")); }

    std::optional<std::int64_t> findHandle(const QString& id, const QString& service) {
        auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM handle WHERE id = ? AND service = ?"));
        if (!s) return std::nullopt;
        s->bindAll({id, service});
        if (s->step() == Statement::Step::Row) return s->int64(0);
        return std::nullopt;
    }

    std::optional<std::int64_t> handle(const QString& id, const QString& service) {
        if (auto found = findHandle(id, service)) return found;
        auto s = m_db->prepare(QStringLiteral(
            "INSERT INTO handle (id, country, service, uncanonicalized_id, person_centric_id) VALUES (?, 'us', ?, ?, NULL)"));
        if (!s) return std::nullopt;
        s->bindAll({id, service, id});
        if (s->step() != Statement::Step::Done) return std::nullopt;
        return m_db->lastInsertRowId();
    }

    std::optional<std::int64_t> chatByGuid(const QString& guid) {
        auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM chat WHERE guid = ?"));
        if (!s) return std::nullopt;
        s->bind(1, guid);
        if (s->step() == Statement::Step::Row) return s->int64(0);
        return std::nullopt;
    }

    std::optional<std::int64_t> oneToOneChat(const QString& handleText, std::int64_t handleId, const QString& service) {
        const QString guid = service + QStringLiteral(";-;") + handleText;
        if (auto found = chatByGuid(guid)) return found;
        return insertChat(guid, 45, handleText, service, {handleId});
    }

    // An existing group chat with exactly these participants, or a new one.
    std::optional<std::int64_t> groupChat(const std::vector<std::int64_t>& handleIds) {
        const std::set<std::int64_t> wanted(handleIds.begin(), handleIds.end());
        auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM chat WHERE style = 43 ORDER BY ROWID"));
        if (!s) return std::nullopt;
        std::vector<std::int64_t> candidates;
        while (s->step() == Statement::Step::Row) candidates.push_back(s->int64(0));
        for (std::int64_t chat : candidates) {
            auto j = m_db->prepare(QStringLiteral("SELECT handle_id FROM chat_handle_join WHERE chat_id = ?"));
            if (!j) return std::nullopt;
            j->bind(1, chat);
            std::set<std::int64_t> have;
            while (j->step() == Statement::Step::Row) have.insert(j->int64(0));
            if (have == wanted) return chat;
        }
        const QString identifier = QStringLiteral("chat%1").arg(QRandomGenerator::global()->bounded(quint64(1) << 50));
        return insertChat(QStringLiteral("iMessage;+;") + identifier, 43, identifier, QStringLiteral("iMessage"),
                          handleIds);
    }

    std::optional<std::int64_t> insertMessage(const QString& text, std::int64_t handleId, const QString& service,
                                              std::int64_t chatId, bool attachment) {
        const std::int64_t date = appleNanosNow();
        auto s = m_db->prepare(QStringLiteral(
            "INSERT INTO message (guid, text, handle_id, service, account, is_from_me, date, date_read, "
            "date_delivered, is_sent, is_delivered, is_finished, is_read, error, cache_has_attachments, "
            "associated_message_type, item_type) VALUES (?, ?, ?, ?, ?, 1, ?, 0, ?, ?, ?, 1, 1, ?, ?, 0, 0)"));
        if (!s) return std::nullopt;
        s->bindAll({newGuid(), text, handleId, service, QStringLiteral("e:"), date,
                    m_config.isDelivered ? date : std::int64_t(0), std::int64_t(m_config.isSent),
                    std::int64_t(m_config.isDelivered), std::int64_t(m_config.error), std::int64_t(attachment)});
        if (s->step() != Statement::Step::Done) return std::nullopt;
        const std::int64_t rowId = m_db->lastInsertRowId();
        auto j = m_db->prepare(
            QStringLiteral("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"));
        if (!j) return std::nullopt;
        j->bindAll({chatId, rowId, date});
        if (j->step() != Statement::Step::Done) return std::nullopt;
        m_written.push_back(rowId);
        return rowId;
    }

    // Copies the file into Messages' attachment store and records it; the file name is kept.
    bool insertAttachment(std::int64_t messageId, const QString& sourcePath) {
        const QString guid = newGuid();
        const QFileInfo source(sourcePath);
        const QString relative = QStringLiteral("Library/Messages/Attachments/%1/%2/%3/%4")
                                     .arg(guid.left(2).toLower(), guid.mid(2, 2), guid, source.fileName());
        const QString destination = QDir(platform::paths::home()).filePath(relative);
        QDir().mkpath(QFileInfo(destination).path());
        if (!QFile::copy(sourcePath, destination)) return false;
        const QString mime = QMimeDatabase().mimeTypeForFile(source).name();
        auto s = m_db->prepare(QStringLiteral(
            "INSERT INTO attachment (guid, created_date, filename, mime_type, transfer_state, is_outgoing, "
            "transfer_name, total_bytes, original_guid) VALUES (?, ?, ?, ?, 5, 1, ?, ?, ?)"));
        if (!s) return false;
        s->bindAll({guid, appleNanosNow() / 1'000'000'000LL, QStringLiteral("~/") + relative, mime, source.fileName(),
                    std::int64_t(source.size()), guid});
        if (s->step() != Statement::Step::Done) return false;
        const std::int64_t attachmentId = m_db->lastInsertRowId();
        auto j = m_db->prepare(QStringLiteral("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)"));
        if (!j) return false;
        j->bindAll({messageId, attachmentId});
        return j->step() == Statement::Step::Done;
    }

    QString errorMessage() const { return m_db ? m_db->errorMessage() : QString(); }
    const std::vector<std::int64_t>& written() const { return m_written; }

private:
    std::optional<std::int64_t> insertChat(const QString& guid, int style, const QString& identifier,
                                           const QString& service, const std::vector<std::int64_t>& handles) {
        auto s = m_db->prepare(QStringLiteral(
            "INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, room_name, group_id) "
            "VALUES (?, ?, 3, ?, ?, ?, ?, ?)"));
        if (!s) return std::nullopt;
        s->bindAll({guid, std::int64_t(style), newGuid(), identifier, service,
                    style == 43 ? chatdb::Binding(identifier) : chatdb::Binding(nullptr), newGuid()});
        if (s->step() != Statement::Step::Done) return std::nullopt;
        const std::int64_t chatId = m_db->lastInsertRowId();
        for (std::int64_t h : handles) {
            auto j = m_db->prepare(QStringLiteral("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)"));
            if (!j) return std::nullopt;
            j->bindAll({chatId, h});
            if (j->step() != Statement::Step::Done) return std::nullopt;
        }
        return chatId;
    }

    std::optional<ScriptError> execOrError(const QString& sql) {
        QString error;
        if (m_db->exec(sql, &error)) return std::nullopt;
        return ScriptError{QStringLiteral("Messages got an error: An error occurred while sending (") + error +
                               QStringLiteral(")."),
                           -1708, QStringLiteral("send messageBody")};
    }

    const Config& m_config;
    std::unique_ptr<Connection> m_db;
    std::vector<std::int64_t> m_written;
};

ScriptError databaseError(Store& store) {
    return {QStringLiteral("Messages got an error: An error occurred while sending (") + store.errorMessage() +
                QStringLiteral(")."),
            -1708, QStringLiteral("send messageBody")};
}

bool usableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isReadable();
}

// One send target: the chat and the handle the rows carry.
struct Target {
    std::int64_t chatId = 0;
    std::int64_t handleId = 0;
    QString service;
};

std::optional<ScriptError> sendText(Store& store, const Target& target, const QString& body) {
    if (!store.insertMessage(body, target.handleId, target.service, target.chatId, false)) return databaseError(store);
    return std::nullopt;
}

std::optional<ScriptError> sendFiles(Store& store, const Target& target, const QStringList& files, const Config& config) {
    for (const QString& path : files) {
        // "(POSIX file fpath) as alias" fails for a missing file: the script's try skips it.
        if (!usableFile(path)) continue;
        if (config.attachmentDelayMs > 0) QThread::msleep(config.attachmentDelayMs);
        const auto row = store.insertMessage(QString(QChar(0xFFFC)), target.handleId, target.service, target.chatId, true);
        if (!row) continue;  // inside the script's try: skipped
        store.insertAttachment(*row, path);
    }
    return std::nullopt;
}

std::optional<ScriptError> forcedFailure(const Config& config, const QString& statement) {
    if (!config.failMessage) return std::nullopt;
    return ScriptError{QStringLiteral("Messages got an error: ") + *config.failMessage, config.failCode, statement};
}

std::optional<ScriptError> runOneHandle(Store& store, const QStringList& argv, const QString& service, bool carrier,
                                        const Config& config) {
    if (argv.size() < 2) return ScriptError{QStringLiteral("Missing args"), -2700, QStringLiteral("error \"Missing args\"")};
    const QString handleText = argv[0];
    const QString body = argv[1];
    if (config.unavailableServices.contains(service)) {
        if (carrier) return ScriptError{QStringLiteral("NO_SERVICE"), -2700, QStringLiteral("error \"NO_SERVICE\"")};
        return ScriptError{QStringLiteral("Messages got an error: Can\u2019t get service 1 whose service type = ") + service +
                               QStringLiteral(". Invalid index."),
                           -1719, QStringLiteral("first service whose service type = iMessage")};
    }
    const QString buddyStatement = carrier ? QStringLiteral("make new buddy with properties {service:smsService, handle:targetHandle}")
                                           : QStringLiteral("make new buddy with properties {service:targetService, handle:targetHandle}");
    if (handleText.trimmed().isEmpty())
        return ScriptError{QStringLiteral("Messages got an error: Can\u2019t make a buddy with the handle ") +
                               quoted(handleText) + QStringLiteral("."),
                           -10000, buddyStatement};
    if (auto e = store.open()) return e;
    if (auto e = store.begin()) return e;
    const auto handleId = store.handle(handleText, service);
    const auto chatId = handleId ? store.oneToOneChat(handleText, *handleId, service) : std::nullopt;
    if (!handleId || !chatId) {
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
    if (!carrier || !body.isEmpty()) {
        if (auto e = sendText(store, target, body)) {
            store.rollback();
            return e;
        }
    }
    sendFiles(store, target, argv.mid(2), config);
    return store.commit();
}

std::optional<ScriptError> runGroup(Store& store, const QStringList& argv, const Config& config) {
    if (argv.size() < 3) return ScriptError{QStringLiteral("Missing args"), -2700, QStringLiteral("error \"Missing args\"")};
    auto item = [&](int index, const QString& statement) -> std::variant<QString, ScriptError> {
        if (index < 1 || index > argv.size())
            return ScriptError{QStringLiteral("Can\u2019t get item %1 of {%2}.").arg(index).arg(argv.size()), -1728, statement};
        return argv[index - 1];
    };
    auto integer = [&](const QString& text, const QString& statement) -> std::variant<int, ScriptError> {
        bool ok = false;
        const int value = text.trimmed().toInt(&ok);
        if (!ok) return ScriptError{QStringLiteral("Can\u2019t make ") + quoted(text) + QStringLiteral(" into type integer."), -1700, statement};
        return value;
    };
    const QString chatGuid = argv[0];
    const auto recipientCount = integer(argv[1], QStringLiteral("(item 2 of argv) as integer"));
    if (auto* e = std::get_if<ScriptError>(&recipientCount)) return *e;
    const auto attachmentCount = integer(argv[2], QStringLiteral("(item 3 of argv) as integer"));
    if (auto* e = std::get_if<ScriptError>(&attachmentCount)) return *e;
    const auto bodyItem = item(4, QStringLiteral("item 4 of argv"));
    if (auto* e = std::get_if<ScriptError>(&bodyItem)) return *e;
    const QString body = std::get<QString>(bodyItem);
    int idx = 5;
    if (config.unavailableServices.contains(QStringLiteral("iMessage")))
        return ScriptError{QStringLiteral("Messages got an error: Can\u2019t get service 1 whose service type = iMessage. Invalid index."),
                           -1719, QStringLiteral("first service whose service type = iMessage")};

    if (auto e = store.open()) return e;
    if (auto e = store.begin()) return e;
    auto fail = [&](ScriptError e) {
        store.rollback();
        return std::optional<ScriptError>(std::move(e));
    };
    Target target{0, 0, QStringLiteral("iMessage")};
    if (!chatGuid.isEmpty()) {
        // "a reference to chat id" always succeeds; the send then fails for a chat that is not there.
        const auto chat = store.chatByGuid(chatGuid);
        if (!chat)
            return fail({QStringLiteral("Messages got an error: Can\u2019t get chat id ") + quoted(chatGuid) + QStringLiteral("."),
                         -1728, QStringLiteral("send messageBody to groupChat")});
        target.chatId = *chat;
    } else {
        std::vector<std::int64_t> participants;
        QString missing;
        for (int n = 0; n < std::get<int>(recipientCount); ++n) {
            const auto handleItem = item(idx, QStringLiteral("item idx of argv"));
            if (auto* e = std::get_if<ScriptError>(&handleItem)) return fail(*e);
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
        if (participants.size() < 2)
            return fail({QStringLiteral("Not enough participants for group send"), -2700,
                         QStringLiteral("error \"Not enough participants for group send\"")});
        const auto chat = store.groupChat(participants);
        if (!chat) return fail(databaseError(store));
        target.chatId = *chat;
    }
    if (auto e = forcedFailure(config, QStringLiteral("send messageBody to groupChat"))) return fail(*e);
    if (auto e = sendText(store, target, body)) return fail(*e);
    QStringList files;
    for (int n = 0; n < std::get<int>(attachmentCount); ++n) {
        const auto fileItem = item(idx, QStringLiteral("item idx of argv"));
        if (auto* e = std::get_if<ScriptError>(&fileItem)) return fail(*e);
        ++idx;
        files << std::get<QString>(fileItem);
    }
    sendFiles(store, target, files, config);
    return store.commit();
}

RunResult refusal(const QString& text) {
    RunResult r;
    r.exitStatus = 1;
    r.standardError = (text + QLatin1Char('\n')).toUtf8();
    return r;
}

void record(const Config& config, Script script, const QStringList& argv) {
    if (config.recordTo.isEmpty()) return;
    QFile file(config.recordTo);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    const QJsonObject line{{QStringLiteral("script"), scriptName(script)},
                           {QStringLiteral("argv"), QJsonArray::fromStringList(argv)}};
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void scheduleLater(const Config& config, const std::vector<std::int64_t>& rows) {
    if (!config.later || rows.empty()) return;
    QStringList args{QString::fromLatin1(kApplyLaterSwitch), QString::number(config.later->afterMs),
                     platform::paths::chatDatabase(), QString::number(int(config.later->isSent)),
                     QString::number(int(config.later->isDelivered)), QString::number(config.later->error)};
    for (std::int64_t r : rows) args << QString::number(r);
    QProcess::startDetached(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), args);
}

}  // namespace

Config Config::fromJson(const QJsonObject& o) {
    Config c;
    for (const auto& v : o.value(QStringLiteral("unavailableServices")).toArray()) c.unavailableServices << v.toString();
    for (const auto& v : o.value(QStringLiteral("unknownParticipants")).toArray()) c.unknownParticipants << v.toString();
    c.isSent = o.value(QStringLiteral("isSent")).toBool(c.isSent);
    c.isDelivered = o.value(QStringLiteral("isDelivered")).toBool(c.isDelivered);
    c.error = o.value(QStringLiteral("error")).toInt(c.error);
    if (o.value(QStringLiteral("later")).isObject()) {
        const QJsonObject l = o.value(QStringLiteral("later")).toObject();
        Later later;
        later.afterMs = l.value(QStringLiteral("afterMs")).toInt(later.afterMs);
        later.isSent = l.value(QStringLiteral("isSent")).toBool(later.isSent);
        later.isDelivered = l.value(QStringLiteral("isDelivered")).toBool(later.isDelivered);
        later.error = l.value(QStringLiteral("error")).toInt(later.error);
        c.later = later;
    }
    c.hangMs = o.value(QStringLiteral("hangMs")).toInt(c.hangMs);
    c.attachmentDelayMs = o.value(QStringLiteral("attachmentDelayMs")).toInt(c.attachmentDelayMs);
    c.busyTimeoutMs = o.value(QStringLiteral("busyTimeoutMs")).toInt(c.busyTimeoutMs);
    c.recordTo = o.value(QStringLiteral("recordTo")).toString();
    if (o.value(QStringLiteral("failWith")).isObject()) {
        const QJsonObject f = o.value(QStringLiteral("failWith")).toObject();
        c.failMessage = f.value(QStringLiteral("message")).toString();
        c.failCode = f.value(QStringLiteral("code")).toInt(c.failCode);
    }
    return c;
}

QJsonObject Config::toJson() const {
    QJsonObject o{{QStringLiteral("unavailableServices"), QJsonArray::fromStringList(unavailableServices)},
                  {QStringLiteral("unknownParticipants"), QJsonArray::fromStringList(unknownParticipants)},
                  {QStringLiteral("isSent"), isSent},
                  {QStringLiteral("isDelivered"), isDelivered},
                  {QStringLiteral("error"), error},
                  {QStringLiteral("hangMs"), hangMs},
                  {QStringLiteral("attachmentDelayMs"), attachmentDelayMs},
                  {QStringLiteral("busyTimeoutMs"), busyTimeoutMs},
                  {QStringLiteral("recordTo"), recordTo}};
    if (later)
        o.insert(QStringLiteral("later"), QJsonObject{{QStringLiteral("afterMs"), later->afterMs},
                                                      {QStringLiteral("isSent"), later->isSent},
                                                      {QStringLiteral("isDelivered"), later->isDelivered},
                                                      {QStringLiteral("error"), later->error}});
    if (failMessage)
        o.insert(QStringLiteral("failWith"),
                 QJsonObject{{QStringLiteral("message"), *failMessage}, {QStringLiteral("code"), failCode}});
    return o;
}

QString configPath() {
    const QByteArray env = qgetenv("TIDEWIRE_MESSAGES_SIM_CONFIG");
    if (!env.isEmpty()) return QFile::decodeName(env);
    return QDir(platform::paths::preferences()).filePath(QStringLiteral("com.tidewire.messages-sim.json"));
}

Config loadConfig() {
    QFile file(configPath());
    if (!file.open(QIODevice::ReadOnly)) return Config{};
    return Config::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

bool saveConfig(const Config& config) {
    const QString path = configPath();
    QDir().mkpath(QFileInfo(path).path());
    return platform::files::writeAtomically(path, QJsonDocument(config.toJson()).toJson(), 0600);
}

RunResult runOsascript(const QStringList& arguments) {
    if (arguments.isEmpty())
        return refusal(QStringLiteral("osascript: this stand-in for Messages runs script files only"));
    if (arguments[0].startsWith(QLatin1Char('-')))
        return refusal(QStringLiteral("osascript: option %1 is not supported by this stand-in for Messages").arg(arguments[0]));
    const QString path = arguments[0];
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return refusal(QStringLiteral("osascript: %1: No such file or directory").arg(path));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(file.readAll());
    const std::optional<Script> script = decoder.hasError() ? std::nullopt : identify(text);
    if (!script)
        return refusal(QStringLiteral("%1:0:0: script error: This stand-in for Messages runs only Tidewire\u2019s own "
                                      "send scripts. (-2741)")
                           .arg(path));

    const QStringList argv = arguments.mid(1);
    const Config config = loadConfig();
    record(config, *script, argv);
    if (config.hangMs > 0) QThread::msleep(config.hangMs);

    Store store(config);
    std::optional<ScriptError> error;
    switch (*script) {
    case Script::iMessage: error = runOneHandle(store, argv, QStringLiteral("iMessage"), false, config); break;
    case Script::carrierSms: error = runOneHandle(store, argv, QStringLiteral("SMS"), true, config); break;
    case Script::carrierRcs: error = runOneHandle(store, argv, QStringLiteral("RCS"), true, config); break;
    case Script::group: error = runGroup(store, argv, config); break;
    }
    if (error) {
        const qsizetype start = std::max<qsizetype>(0, text.indexOf(error->statement));
        const qsizetype end = text.indexOf(error->statement) < 0 ? 0 : start + error->statement.size();
        // One pass over the pattern: the message may carry "%1" from a handle or a chat id.
        return refusal(QStringLiteral("%1:%2:%3: execution error: %4 (%5)")
                           .arg(path, QString::number(start), QString::number(end), error->message,
                                QString::number(error->code)));
    }
    scheduleLater(config, store.written());
    return RunResult{};
}

int applyLater(const QStringList& arguments) {
    if (arguments.size() < 6) return 2;
    QThread::msleep(arguments[0].toInt());
    const auto db = Connection::open(arguments[1], Connection::kReadWriteNoCreateFlags, std::chrono::seconds(5));
    if (!db) return 1;
    const std::int64_t date = appleNanosNow();
    for (const QString& row : arguments.mid(5)) {
        auto s = db->prepare(QStringLiteral(
            "UPDATE message SET is_sent = ?, is_delivered = ?, error = ?, "
            "date_delivered = CASE WHEN ? THEN ? ELSE date_delivered END WHERE ROWID = ?"));
        if (!s) return 1;
        const std::int64_t delivered = arguments[3].toInt();
        s->bindAll({std::int64_t(arguments[2].toInt()), delivered, std::int64_t(arguments[4].toInt()), delivered, date,
                    row.toLongLong()});
        s->step();
    }
    return 0;
}

}  // namespace messages_sim
