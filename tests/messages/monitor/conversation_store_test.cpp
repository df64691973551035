// The conversation cache: per location and handle, persisted in the user defaults.

#include "messages/monitor/conversation_store.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

using testing_support::LogCapture;

class ConversationStoreTest : public ::testing::Test {
protected:
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults{dir.file("defaults.json")};
};

TEST_F(ConversationStoreTest, SavesPerLocationAndSurvivesARestart) {
    {
        ConversationStore store(defaults);
        store.save("c1", "locA", "+1555");
        store.save("c2", "locB", "+1555");
        EXPECT_EQ(store.lookup("locA", "+1555"), "c1");
        EXPECT_EQ(store.lookup("locB", "+1555"), "c2");
        EXPECT_FALSE(store.lookup("locA", "1555"));  // no normalisation
        store.save("c3", "locA", "+1555");
        EXPECT_EQ(store.lookup("locA", "+1555"), "c3");
        store.waitForPendingWrites();
    }
    defaults.synchronize();
    platform::UserDefaults reread(dir.file("defaults.json"));
    ConversationStore again(reread);
    EXPECT_EQ(again.lookup("locA", "+1555"), "c3");
    EXPECT_EQ(again.lookup("locB", "+1555"), "c2");
}

TEST_F(ConversationStoreTest, EmptyConversationIdLogsAndChangesNothing) {
    ConversationStore store(defaults);
    store.save("c1", "loc", "+1");
    LogCapture log;
    store.save("", "loc", "+1");
    store.waitForPendingWrites();
    EXPECT_EQ(store.lookup("loc", "+1"), "c1");
    EXPECT_TRUE(log.contains("ConversationStore.save() - conversationId: , locationId: loc, number: +1"));
}

TEST_F(ConversationStoreTest, UnknownKeyLogsNil) {
    ConversationStore store(defaults);
    LogCapture log;
    EXPECT_FALSE(store.lookup("loc", "+9"));
    EXPECT_TRUE(log.contains("ConversationStore.lookup() - locationId: loc, number: +9, conversationId: nil"));
}

TEST_F(ConversationStoreTest, StoredMapWithANonStringValueIsIgnoredWhole) {
    defaults.setValue(ConversationStore::storageKey, QVariantMap{{"loc|+1", "c1"}, {"loc|+2", qint64(5)}});
    ConversationStore store(defaults);
    EXPECT_FALSE(store.lookup("loc", "+1"));
    defaults.setValue(ConversationStore::storageKey, QStringLiteral("not a map"));
    ConversationStore other(defaults);
    EXPECT_FALSE(other.lookup("loc", "+1"));
}

TEST_F(ConversationStoreTest, ConcurrentSavesAreAllKept) {
    ConversationStore store(defaults);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) store.save(QString::number(i), "loc", QStringLiteral("%1-%2").arg(t).arg(i));
        });
    for (auto& th : threads) th.join();
    store.waitForPendingWrites();
    defaults.synchronize();
    platform::UserDefaults reread(dir.file("defaults.json"));
    EXPECT_EQ(reread.value(ConversationStore::storageKey).toMap().size(), 100);
}
