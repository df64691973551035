/*
 * Turns the JSON configuration into a running simulated Messages: databases on disk, seeded
 * conversations and a set of behaviour switches. The small readers at the top take one key each
 * with a fallback, and the option builders mostly pass a field's own default as that fallback, so
 * a missing key leaves the default standing. Wrong-foot switches are first translated into
 * ordinary seed entries, so one writer handles both kinds inside one transaction. Start-up makes
 * the databases before seeding, because the seeding connection does not create a file, and builds
 * the application object after that. A failure in a database step is logged and the start goes on.
 */
#include "sim/messages_setup.h"

#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "sim/archived_body.h"
#include "sim/messages_database.h"
#include "sim/messages_store.h"
#include "sim/sim_log.h"

#include <QUuid>

namespace messages_sim {

namespace {

using chatdb::Connection;
using chatdb::Statement;
using std::chrono::milliseconds;

// Takes whole JSON numbers only: a null or a string such as "50" gives the fallback.
milliseconds ms(const QJsonObject& o, const char* key, milliseconds fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? milliseconds(v.toInteger()) : fallback;
}

// Tells three cases apart: a missing key gives the fallback, null gives nullopt (it never
// happens), and a number gives that many milliseconds. The contains() test has to come first,
// because value() returns Undefined for a missing key, which is not null and would end up as a
// delay of 0.
GestureOptions::Delay delay(const QJsonObject& o, const char* key, GestureOptions::Delay fallback) {
    if (!o.contains(QLatin1String(key))) return fallback;
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isNull()) return std::nullopt;
    return milliseconds(v.toInteger());
}

// A value of another type, such as 1 or "true", is not converted; it leaves the fallback.
bool flag(const QJsonObject& o, const char* key, bool fallback) { return o.value(QLatin1String(key)).toBool(fallback); }

int number(const QJsonObject& o, const char* key, int fallback) { return o.value(QLatin1String(key)).toInt(fallback); }

// An empty string counts as given and replaces the fallback; a value that is not a string does
// not.
QString text(const QJsonObject& o, const char* key, const QString& fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// An empty object yields the defaults of GestureOptions. That is also what a missing "gestures"
// key leads to, since toObject() then returns an empty object.
GestureOptions gesturesFromJson(const QJsonObject& g) {
    GestureOptions o;
    o.toFieldPresent = flag(g, "toFieldPresent", o.toFieldPresent);
    o.composeFieldHiddenForTabs = number(g, "composeFieldHiddenForTabs", o.composeFieldHiddenForTabs);
    o.plusButtonPresent = flag(g, "plusButtonPresent", o.plusButtonPresent);
    o.plusMenuDelay = delay(g, "plusMenuDelayMs", o.plusMenuDelay);
    o.effectsItemLabelled = flag(g, "effectsItemLabelled", o.effectsItemLabelled);
    o.effectPickerDelay = delay(g, "effectPickerDelayMs", o.effectPickerDelay);
    o.effectPickerStale = flag(g, "effectPickerStale", o.effectPickerStale);
    o.contextMenuDelay = delay(g, "contextMenuDelayMs", o.contextMenuDelay);
    o.tapbackItemsPresent = flag(g, "tapbackItemsPresent", o.tapbackItemsPresent);
    o.palettePresent = flag(g, "palettePresent", o.palettePresent);
    // Being present and being empty differ here: [] clears the default list, while a missing key
    // keeps it.
    if (g.value(QStringLiteral("recentEmoji")).isArray()) {
        o.recentEmoji.clear();
        for (const QJsonValue& v : g.value(QStringLiteral("recentEmoji")).toArray()) o.recentEmoji << v.toString();
    }
    o.paletteDropsVariationSelector = flag(g, "paletteDropsVariationSelector", o.paletteDropsVariationSelector);
    // Text without a branch below, "inPalette" included, leaves the field at its default.
    const QString more = text(g, "moreEmoji", {});
    if (more == QLatin1String("inMenu")) o.moreEmoji = GestureOptions::MoreEmoji::inMenu;
    if (more == QLatin1String("describedOnly")) o.moreEmoji = GestureOptions::MoreEmoji::describedOnly;
    if (more == QLatin1String("absent")) o.moreEmoji = GestureOptions::MoreEmoji::absent;
    o.emojiPickerDelay = delay(g, "emojiPickerDelayMs", o.emojiPickerDelay);
    o.pickerIgnoresRecents = flag(g, "pickerIgnoresRecents", o.pickerIgnoresRecents);
    o.pickerDefaultFirstSlot = text(g, "pickerDefaultFirstSlot", o.pickerDefaultFirstSlot);
    o.stickersFrameworkPresent = flag(g, "stickersFrameworkPresent", o.stickersFrameworkPresent);
    o.recencyFrameworkPresent = flag(g, "recencyFrameworkPresent", o.recencyFrameworkPresent);
    o.facadeClassPresent = flag(g, "facadeClassPresent", o.facadeClassPresent);
    o.selectorPresent = flag(g, "selectorPresent", o.selectorPresent);
    o.implementationPresent = flag(g, "implementationPresent", o.implementationPresent);
    o.primeLatency = ms(g, "primeLatencyMs", o.primeLatency);
    // Array order is kept, as the outcomes are used in order. ["success", "never", "busy"] gives a
    // default-constructed entry, one of kind never, and an error carrying "busy".
    for (const QJsonValue& v : g.value(QStringLiteral("primeOutcomes")).toArray()) {
        // "success", "never", or any other text: the error the completion carries.
        const QString outcome = v.toString();
        // "success" has no branch of its own: it relies on a default-constructed PrimeOutcome
        // standing for success, so changing that default changes what "success" means.
        GestureOptions::PrimeOutcome p;
        if (outcome == QLatin1String("never")) p.kind = GestureOptions::PrimeOutcome::Kind::never;
        else if (outcome != QLatin1String("success")) p = {GestureOptions::PrimeOutcome::Kind::error, outcome};
        o.primeOutcomes.push_back(p);
    }
    o.recentsThreshold = number(g, "recentsThreshold", o.recentsThreshold);
    return o;
}

QString newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

// Each switch starts from its AppOptions default and is replaced only by a value of the expected
// type. Keys that are not read here are ignored without a message.
AppOptions appOptionsFromJson(const QJsonObject& w) {
    AppOptions o;
    o.trusted = flag(w, "trusted", o.trusted);
    if (w.value(QStringLiteral("osVersion")).isString()) {
        const QStringList parts = w.value(QStringLiteral("osVersion")).toString().split(QLatin1Char('.'));
        // parts.value(i) returns an empty string past the end and toInt() makes that 0, so "15.2"
        // becomes {15, 2, 0} without an index check.
        o.osVersion = {parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt()};
    }
    o.installed = flag(w, "installed", o.installed);
    o.instances = number(w, "instances", o.instances);
    // "onTime" and unknown words match no branch and keep the default launch behaviour.
    const QString launch = text(w, "launch", {});
    if (launch == QLatin1String("late")) o.launch = AppOptions::Launch::late;
    if (launch == QLatin1String("never")) o.launch = AppOptions::Launch::never;
    if (launch == QLatin1String("error")) o.launch = AppOptions::Launch::error;
    o.launchLatency = ms(w, "launchLatencyMs", o.launchLatency);
    o.launchStartsApp = flag(w, "launchStartsApp", o.launchStartsApp);
    o.activationRefused = flag(w, "activationRefused", o.activationRefused);
    o.activationDelay = ms(w, "activationDelayMs", o.activationDelay);
    const QString title = text(w, "title", {});
    if (title == QLatin1String("messages")) o.title = AppOptions::Title::messages;
    if (title == QLatin1String("empty")) o.title = AppOptions::Title::empty;
    o.urlOpeningIgnored = flag(w, "urlOpeningIgnored", o.urlOpeningIgnored);
    o.pageSize = number(w, "pageSize", o.pageSize);
    // Read with delay() rather than ms(), so null is meaningful here: the scroll never shows. For
    // launchLatencyMs above, null merely keeps the default.
    o.scrollLatency = delay(w, "scrollLatencyMs", o.scrollLatency);
    o.sidebarPresent = flag(w, "sidebarPresent", o.sidebarPresent);
    o.sidebarRowsCarryGuid = flag(w, "sidebarRowsCarryGuid", o.sidebarRowsCarryGuid);
    o.transcriptPresent = flag(w, "transcriptPresent", o.transcriptPresent);
    o.callLatency = ms(w, "callLatencyMs", o.callLatency);
    o.callsHang = flag(w, "callsHang", o.callsHang);
    o.pasteboardRefusesWrites = flag(w, "pasteboardRefusesWrites", o.pasteboardRefusesWrites);
    o.stickerMenuIdentifier = text(w, "stickerMenuIdentifier", o.stickerMenuIdentifier);
    const QJsonObject picker = w.value(QStringLiteral("stickerPicker")).toObject();
    o.stickerPicker.latency = ms(picker, "latencyMs", o.stickerPicker.latency);
    o.stickerPicker.never = flag(picker, "never", o.stickerPicker.never);
    o.stickerPicker.stale = flag(picker, "stale", o.stickerPicker.stale);
    o.stickerPicker.cellsHidden = flag(picker, "cellsHidden", o.stickerPicker.cellsHidden);
    o.stickerPicker.rowDelay = ms(picker, "rowDelayMs", o.stickerPicker.rowDelay);
    o.gestures = gesturesFromJson(w.value(QStringLiteral("gestures")).toObject());
    return o;
}

// Writes everything or nothing: any failed statement rolls back all chats of this call. Entries
// without a GUID and chats already in the database are passed over, not treated as failures.
bool seedConversations(const QJsonArray& seed, QString* error) {
    // With nothing to seed the database is not opened at all, so a missing file is no failure in
    // that case.
    if (seed.isEmpty()) return true;
    auto db = Connection::open(platform::paths::chatDatabase(), Connection::kReadWriteNoCreateFlags,
                               std::chrono::seconds(2), error);
    // BEGIN IMMEDIATE takes the write lock up front, so no other connection can add a chat between
    // the GUID lookup below and its insert.
    if (!db || !db->exec(QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
    // The message is copied before ROLLBACK runs, because a later statement on the same connection
    // can replace it.
    auto fail = [&] {
        if (error) *error = db->errorMessage();
        db->exec(QStringLiteral("ROLLBACK"));
        return false;
    };
    int total = 0;
    for (const QJsonValue& c : seed) total += c.toObject().value(QStringLiteral("messages")).toArray().size();
    // The clock starts one second back per message and moves forward before each insert, so three
    // messages land at now-2 s, now-1 s and now. The total also counts messages of chats that get
    // skipped: with five counted and two skipped, the last one written is dated two seconds before
    // now.
    std::int64_t date = appleNanosNow() - std::int64_t(total) * 1'000'000'000LL;
    for (const QJsonValue& value : seed) {
        const QJsonObject chat = value.toObject();
        const QString guid = chat.value(QStringLiteral("guid")).toString();
        if (guid.isEmpty()) continue;
        // Skips the whole entry, messages included, which lets the same configuration be started
        // repeatedly without duplicates. The query also sees rows of the open transaction, so of
        // two seed entries with one GUID the first wins.
        if (db->queryRow(QStringLiteral("SELECT ROWID FROM chat WHERE guid = ?"), {guid})) continue;
        const QString service = text(chat, "service", QStringLiteral("iMessage"));
        // The GUID decides the kind of chat: "iMessage;+;chat100" is a group with identifier
        // "chat100", "iMessage;-;+15550001" a one-to-one chat with identifier "+15550001". The
        // style follows as 43 or 45, and MessagesStore::groupChat() looks for groups by that 43.
        const bool group = guid.contains(QLatin1String(";+;"));
        const QString identifier = guid.section(QLatin1Char(';'), -1);
        const QJsonValue name = chat.value(QStringLiteral("displayName"));
        // room_name is filled for groups only, and display_name stays NULL unless the seed gives a
        // string.
        auto c =
            db->query(QStringLiteral("INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, "
                                     "room_name, display_name, group_id) VALUES (?, ?, 3, ?, ?, ?, ?, ?, ?)"),
                      {guid, std::int64_t(group ? 43 : 45), newGuid(), identifier, service,
                       group ? chatdb::Binding(identifier) : chatdb::Binding(nullptr),
                       name.isString() ? chatdb::Binding(name.toString()) : chatdb::Binding(nullptr), newGuid()});
        // An INSERT that returns no rows goes straight to Done; a busy database or a broken
        // constraint gives another step result.
        if (!c || c->step() != Statement::Step::Done) return fail();
        const std::int64_t chatId = db->lastInsertRowId();
        // Maps this chat's handle texts to row ids, so each message below finds its sender without
        // another query.
        QHash<QString, std::int64_t> handles;
        for (const QJsonValue& h : chat.value(QStringLiteral("handles")).toArray()) {
            const QString id = h.toString();
            // Handles are shared between chats: the same id under the same service reuses its row,
            // while the same id under another service gets a row of its own.
            auto found =
                db->queryRow(QStringLiteral("SELECT ROWID FROM handle WHERE id = ? AND service = ?"), {id, service});
            std::int64_t handleId = found ? found->int64(0) : 0;
            if (!found) {
                auto ins = db->query(QStringLiteral("INSERT INTO handle (id, country, service, uncanonicalized_id) "
                                                    "VALUES (?, 'us', ?, ?)"),
                                     {id, service, id});
                if (!ins || ins->step() != Statement::Step::Done) return fail();
                handleId = db->lastInsertRowId();
            }
            handles.insert(id, handleId);
            // OR IGNORE tolerates a handle listed twice in one chat, whose second join row would
            // repeat the first.
            auto j =
                db->query(QStringLiteral("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)"),
                          {chatId, handleId});
            if (!j || j->step() != Statement::Step::Done) return fail();
        }
        const QString firstHandle = chat.value(QStringLiteral("handles")).toArray().isEmpty()
                                        ? QString()
                                        : chat.value(QStringLiteral("handles")).toArray().first().toString();
        for (const QJsonValue& mv : chat.value(QStringLiteral("messages")).toArray()) {
            const QJsonObject m = mv.toObject();
            const QString body = m.value(QStringLiteral("text")).toString();
            const bool fromMe = m.value(QStringLiteral("fromMe")).toBool(false);
            // A message without "handle" belongs to the chat's first handle, also when it is from
            // me. A handle the chat does not list, or a chat with no handles, gives 0.
            const std::int64_t handleId = handles.value(text(m, "handle", firstHandle), 0);
            // Advanced before the insert, so that array order becomes date order and no two seeded
            // messages share a date.
            date += 1'000'000'000LL;
            // The sent and delivered columns follow fromMe, and date_delivered is the message's
            // date for own messages and 0 for received ones. associated_message_type 0 is what
            // makes the row count in the store's transcript queries.
            auto ins = db->query(
                QStringLiteral("INSERT INTO message (guid, text, attributedBody, handle_id, service, account, "
                               "is_from_me, date, date_read, date_delivered, is_sent, is_delivered, is_finished, "
                               "is_read, error, associated_message_type, item_type) "
                               "VALUES (?, ?, ?, ?, ?, 'e:', ?, ?, 0, ?, ?, ?, 1, 1, 0, 0, 0)"),
                {text(m, "guid", newGuid()),
                 m.value(QStringLiteral("archiveOnly")).toBool() ? chatdb::Binding(nullptr) : chatdb::Binding(body),
                 archiveMessageBody(body), handleId, service, std::int64_t(fromMe), date,
                 fromMe ? date : std::int64_t(0), std::int64_t(fromMe), std::int64_t(fromMe)});
            if (!ins || ins->step() != Statement::Step::Done) return fail();
            const std::int64_t rowId = db->lastInsertRowId();
            // message_date repeats the message's own date. The store orders chats and transcripts
            // by this copy, so the two must stay equal.
            auto j = db->query(
                QStringLiteral("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"),
                {chatId, rowId, date});
            if (!j || j->step() != Statement::Step::Done) return fail();
        }
    }
    // Other connections see the seeded rows only from here on.
    return db->exec(QStringLiteral("COMMIT"), error);
}

// Builds plain seed entries and touches no database. An absent switch contributes nothing, so an
// empty object gives an empty array.
QJsonArray wrongFootingSeed(const QJsonObject& wf) {
    QJsonArray seed;
    const QJsonObject same = wf.value(QStringLiteral("sameNameGroups")).toObject();
    for (int i = 1; i <= number(same, "count", 0); ++i) {
        // Each group gets two numbers of its own: group 1 has +15550900002 and +15550900003, group
        // 2 has +15550900004 and +15550900005. The groups thus share a display name but no member.
        const QString a = QStringLiteral("+1555090%1").arg(2 * i, 4, 10, QLatin1Char('0'));
        const QString b = QStringLiteral("+1555090%1").arg(2 * i + 1, 4, 10, QLatin1Char('0'));
        seed.append(
            QJsonObject{{"guid", QStringLiteral("iMessage;+;chat-samename-%1").arg(i)},
                        {"displayName", text(same, "name", QStringLiteral("Family"))},
                        {"handles", QJsonArray{a, b}},
                        {"messages", QJsonArray{QJsonObject{{"text", QStringLiteral("Hello from group %1").arg(i)},
                                                            {"guid", QStringLiteral("SAMENAME-%1").arg(i)}}}}});
    }
    const QJsonObject prefix = wf.value(QStringLiteral("prefixMessages")).toObject();
    // One key is enough to ask for this chat, and the others take their defaults; {} makes none.
    if (!prefix.isEmpty()) {
        const QString handle = text(prefix, "handle", QStringLiteral("+15550800"));
        const QString earlier = text(prefix, "text", QStringLiteral("See you"));
        // The shorter text comes first in the array, so seedConversations() dates it one second
        // before the longer one. When "later" is not given it is built from the earlier text,
        // which keeps the first a prefix of the second.
        seed.append(QJsonObject{
            {"guid", QStringLiteral("iMessage;-;") + handle},
            {"handles", QJsonArray{handle}},
            {"messages",
             QJsonArray{QJsonObject{{"text", earlier}, {"guid", "PREFIX-EARLIER"}},
                        QJsonObject{{"text", text(prefix, "later", earlier + QStringLiteral(" tomorrow at the shop"))},
                                    {"guid", "PREFIX-LATER"}}}}});
    }
    int n = 0;
    for (const QJsonValue& h : wf.value(QStringLiteral("lookAlikeHandles")).toArray()) {
        // Counted before use, so the GUIDs start at LOOKALIKE-1 and follow the array's order.
        ++n;
        seed.append(
            QJsonObject{{"guid", QStringLiteral("iMessage;-;") + h.toString()},
                        {"handles", QJsonArray{h}},
                        {"messages", QJsonArray{QJsonObject{{"text", QStringLiteral("Hi, it's ") + h.toString()},
                                                            {"guid", QStringLiteral("LOOKALIKE-%1").arg(n)}}}}});
    }
    return seed;
}

std::shared_ptr<SimulatedMessagesApp> startSimulatedMessages(const Config& config) {
    const QJsonObject& w = config.window;
    QString error;
    // The key names what is missing while the parameter asks for what is there, hence the
    // negation: without the key the emoji columns are requested.
    if (!ensureChatDatabase(&error, !flag(w, "chatDbWithoutEmojiColumns", false)))
        log(QStringLiteral("chat.db could not be made: ") + error);
    if (!ensureStickersDatabase(!flag(w, "stickerKeysAbsent", false), &error))
        log(QStringLiteral("the stickers store could not be made: ") + error);
    // Wrong-foot entries go first, so their messages are older than those of the configured seed,
    // and they win if both name the same chat GUID.
    QJsonArray seed = wrongFootingSeed(config.wrongFoot);
    for (const QJsonValue& v : config.seed) seed.append(v);
    if (!seedConversations(seed, &error)) log(QStringLiteral("the seed could not be written: ") + error);
    auto app = std::make_shared<SimulatedMessagesApp>(appOptionsFromJson(w));
    const QJsonObject actions = w.value(QStringLiteral("failActions")).toObject();
    // Key and value go through as action name and code: {"AXPress": -25200} becomes
    // failAction("AXPress", -25200).
    for (auto it = actions.begin(); it != actions.end(); ++it) app->failAction(it.key(), it.value().toInt());
    const QJsonObject attributes = w.value(QStringLiteral("failAttributes")).toObject();
    for (auto it = attributes.begin(); it != attributes.end(); ++it) app->failAttribute(it.key(), it.value().toInt());
    // An empty object is enough to switch this on; it then uses the name Notes and one event.
    if (w.value(QStringLiteral("focusThief")).isObject()) {
        const QJsonObject thief = w.value(QStringLiteral("focusThief")).toObject();
        const std::int64_t pid = app->addDecoyApplication(
            text(thief, "name", QStringLiteral("Notes")),
            text(thief, "bundleIdentifier", QStringLiteral("com.apple.Notes")), {200, 150, 800, 600});
        // The decoy has to be added first, since its pid identifies who takes the focus.
        app->stealFocusAfterEvents(pid, number(thief, "afterEvents", 1));
    }
    app->setWindowListAvailable(flag(w, "windowListAvailable", true));
    // Zero and negative values take no lock. This comes after the stickers store has been made
    // above, so the lock does not stand in the way of that step.
    if (const int lockMs = number(w, "stickerStoreLockMs", 0); lockMs > 0)
        app->holdStickerStoreLock(std::chrono::milliseconds(lockMs));
    // The first number counts the keys present in "window", whatever their values; the second
    // counts all merged seed entries, including chats that were already in the database.
    log(QStringLiteral("started with %1 window switch(es) and %2 seeded conversation(s)")
            .arg(w.size())
            .arg(seed.size()));
    return app;
}

}  // namespace messages_sim
