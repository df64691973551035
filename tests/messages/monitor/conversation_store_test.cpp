// The conversation cache: per location and handle, kept in the state store, bounded, and taken
// over once from the settings file of an older version.

#include "messages/monitor/conversation_store.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using testing_support::LogCapture;

class ConversationStoreTest : public ::testing::Test {
protected:
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults{dir.file("defaults.json")};
    QString statePath() const { return dir.file("state.sqlite"); }
};

TEST_F(ConversationStoreTest, SavesPerLocationAndSurvivesARestart) {
    {
        platform::StateStore state(statePath());
        ConversationStore store(state, &defaults);
        store.save("c1", "locA", "+1555");
        store.save("c2", "locB", "+1555");
        EXPECT_EQ(store.lookup("locA", "+1555"), "c1");
        EXPECT_EQ(store.lookup("locB", "+1555"), "c2");
        EXPECT_FALSE(store.lookup("locA", "1555"));  // no normalisation
        store.save("c3", "locA", "+1555");
        EXPECT_EQ(store.lookup("locA", "+1555"), "c3");
        store.waitForPendingWrites();
    }
    platform::StateStore state(statePath());
    ConversationStore again(state, &defaults);
    EXPECT_EQ(again.lookup("locA", "+1555"), "c3");
    EXPECT_EQ(again.lookup("locB", "+1555"), "c2");
    defaults.synchronize();
    EXPECT_FALSE(platform::UserDefaults(dir.file("defaults.json")).contains(ConversationStore::storageKey))
        << "the settings file no longer holds the cache";
}

TEST_F(ConversationStoreTest, EmptyConversationIdLogsAndChangesNothing) {
    platform::StateStore state(statePath());
    ConversationStore store(state);
    store.save("c1", "loc", "+1");
    LogCapture log;
    store.save("", "loc", "+1");
    store.waitForPendingWrites();
    EXPECT_EQ(store.lookup("loc", "+1"), "c1");
    EXPECT_TRUE(log.contains("ConversationStore.save() - conversationId: , locationId: loc, number: +1"));
}

TEST_F(ConversationStoreTest, UnknownKeyLogsNil) {
    platform::StateStore state(statePath());
    ConversationStore store(state);
    LogCapture log;
    EXPECT_FALSE(store.lookup("loc", "+9"));
    EXPECT_TRUE(log.contains("ConversationStore.lookup() - locationId: loc, number: +9, conversationId: nil"));
}

// The cache an older version kept in the settings file moves into the state store once and leaves
// the settings; a dictionary with a value that is not a string is not taken (and stays where it is).
TEST_F(ConversationStoreTest, TheOlderCacheInTheSettingsIsTakenOverOnce) {
    const struct {
        const char* name;
        QVariant stored;
        bool taken;
    } table[] = {
        {"strings", QVariantMap{{"loc|+1", "c1"}, {"loc|+2", "c2"}}, true},
        {"a number among them", QVariantMap{{"loc|+1", "c1"}, {"loc|+2", qint64(5)}}, false},
        {"no dictionary", QStringLiteral("not a map"), false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        testing_support::ScratchDir scratch;
        platform::UserDefaults settings(scratch.file("defaults.json"));
        settings.setValue(ConversationStore::storageKey, row.stored);
        {
            platform::StateStore state(scratch.file("state.sqlite"));
            ConversationStore store(state, &settings);
            EXPECT_EQ(store.lookup("loc", "+1").has_value(), row.taken);
            EXPECT_EQ(settings.contains(ConversationStore::storageKey), !row.taken);
            if (row.taken) store.save("c1-new", "loc", "+1");
        }
        // A later start finds the entries in the state store, and the settings do not override them.
        settings.setValue(ConversationStore::storageKey, QVariantMap{{"loc|+1", "stale"}});
        platform::StateStore state(scratch.file("state.sqlite"));
        ConversationStore store(state, &settings);
        if (row.taken) {
            EXPECT_EQ(store.lookup("loc", "+1"), "c1-new");
            EXPECT_EQ(store.lookup("loc", "+2"), "c2");
        }
    }
}

TEST_F(ConversationStoreTest, ConcurrentSavesAreAllKept) {
    {
        platform::StateStore state(statePath());
        ConversationStore store(state);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i)
                    store.save(QString::number(i), "loc", QStringLiteral("%1-%2").arg(t).arg(i));
            });
        for (auto& th : threads) th.join();
        store.waitForPendingWrites();
    }
    platform::StateStore reread(statePath());
    EXPECT_EQ(reread.entryCount(), 100);
    ConversationStore store(reread);
    EXPECT_EQ(store.lookup("loc", "3-24"), "24");
}
