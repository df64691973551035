#pragma once
// A monitor over a real chat.db below a private HOME, with a recording sink on the main thread.

#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/paths.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace monitor_testing {

// Records what the monitor hands over, in order, and checks it arrives on the main thread.
class RecordingSink : public InboundEventSink {
public:
    struct Event {
        enum class Kind { mark, settle, report, advance } kind;
        std::int64_t rowId = 0;
        InboundStream stream = InboundStream::message;
        IncomingReport report;
        std::int64_t messageHead = 0;
        std::int64_t reactionHead = 0;
    };

    std::optional<QString> location = QStringLiteral("loc-1");
    std::vector<Event> events;
    bool offMainThread = false;

    std::optional<QString> locationId() override {
        checkThread();
        return location;
    }
    void markInboundInflight(std::int64_t rowId, InboundStream stream) override {
        checkThread();
        events.push_back({Event::Kind::mark, rowId, stream, {}, 0, 0});
    }
    void settleInboundRow(std::int64_t rowId, InboundStream stream) override {
        checkThread();
        events.push_back({Event::Kind::settle, rowId, stream, {}, 0, 0});
    }
    void reportIncomingMessage(const IncomingReport& report) override {
        checkThread();
        events.push_back({Event::Kind::report, report.rowId, report.stream, report, 0, 0});
    }
    void advanceDeliveryWatermark(std::int64_t m, std::int64_t r) override {
        checkThread();
        events.push_back({Event::Kind::advance, 0, InboundStream::message, {}, m, r});
    }

    std::vector<IncomingReport> reports() const {
        std::vector<IncomingReport> out;
        for (const auto& e : events)
            if (e.kind == Event::Kind::report) out.push_back(e.report);
        return out;
    }
    int count(Event::Kind kind) const {
        int n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n;
    }

private:
    void checkThread() {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
    }
};

inline MonitorTuning fastTuning() {
    MonitorTuning t;
    t.firstPollDelay = std::chrono::hours(1);  // tests drive the polls themselves
    t.pollInterval = std::chrono::hours(1);
    t.emptyTextRetryDelay = std::chrono::milliseconds(20);
    t.fileLandAttempts = 12;
    t.fileLandInterval = std::chrono::milliseconds(5);
    t.busyTimeout = std::chrono::milliseconds(20);
    return t;
}

class MonitorHarness : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(platform::paths::messagesDirectory());
        defaults = std::make_unique<platform::UserDefaults>(home.path() + "/defaults.json");
        defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        state = std::make_unique<platform::StateStore>(home.path() + "/state.sqlite");
        store = std::make_unique<ConversationStore>(*state, defaults.get());
    }
    void TearDown() override {
        monitor.reset();
        store.reset();
        state.reset();
    }

    testing_support::ChatDbFixture& makeDb(bool newSchema = true) {
        db = std::make_unique<testing_support::ChatDbFixture>(platform::paths::chatDatabase(),
                                                              testing_support::ChatDbFixture::Schema{newSchema});
        return *db;
    }

    // Builds a new chat.db beside the current one (filled by `fill` through `db`) and renames it
    // over it, as Messages does when it rebuilds or restores the file; `db` then writes the new
    // file. The new file keeps a rollback journal: no write-ahead log is left under the old name.
    void replaceDatabase(const std::function<void()>& fill = {}) {
        db.reset();
        const QString staging = home.path() + "/replacement-chat.db";
        db = std::make_unique<testing_support::ChatDbFixture>(staging);
        db->exec("PRAGMA journal_mode=DELETE");
        if (fill) fill();
        const QString path = platform::paths::chatDatabase();
        QFile::remove(path + "-wal");
        QFile::remove(path + "-shm");
        ASSERT_EQ(std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()), 0);
        db->reopenAt(path);
    }

    MessagesMonitor& makeMonitor(MonitorTuning tuning = fastTuning()) {
        MessagesMonitor::Options o;
        o.tuning = tuning;
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
        monitor->setEventSink(&sink, &context);
        return *monitor;
    }

    void start() {
        if (!monitor) makeMonitor();
        monitor->startMonitoring();
        testing_support::await(monitor->flushQueue());
    }
    void poll() { testing_support::await(monitor->requestImmediatePoll()); }

    // Stored watermarks (none when absent).
    std::optional<qint64> stored(const QString& key) const { return state->number(key); }
    void setStored(const QString& key, qint64 value) { state->setNumber(key, value); }

    // An incoming message row with an explicit ROWID (fast, for start-up tables).
    void insertRow(std::int64_t rowId, bool fromMe = false, int associatedType = 0, std::int64_t date = 0) {
        db->exec(QStringLiteral("INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, "
                                "associated_message_type, associated_message_guid) VALUES (%1, 'G%1', 'x', 1, %2, %3, "
                                "%4, %5)")
                     .arg(rowId)
                     .arg(fromMe ? 1 : 0)
                     .arg(date ? date : testing_support::appleNanosNow())
                     .arg(associatedType)
                     .arg(associatedType ? QStringLiteral("'p:0/T'") : QStringLiteral("NULL")));
    }

    static QJsonObject metadataOf(const IncomingReport& r) {
        auto e = conversation_metadata::extractConversationMetadata(r.text);
        return e.metadata.value_or(QJsonObject());
    }
    static QString visibleOf(const IncomingReport& r) {
        return conversation_metadata::extractConversationMetadata(r.text).visibleText;
    }

    testing_support::ScopedHome home;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> store;
    std::unique_ptr<testing_support::ChatDbFixture> db;
    RecordingSink sink;
    QObject context;
    std::unique_ptr<MessagesMonitor> monitor;
};

}  // namespace monitor_testing
