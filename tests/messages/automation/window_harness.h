#pragma once
// A private HOME with a real chat.db, the simulated Messages installed as the Accessibility
// implementation, and the window automation's waits shrunk.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/bubble_location.h"
#include "platform/accessibility.h"
#include "platform/paths.h"
#include "sim/simulated_messages_app.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"

#include <QDir>

#include <memory>

namespace automation_testing {

inline QString windowChatDbPath() {
    QDir().mkpath(platform::paths::messagesDirectory());
    return platform::paths::chatDatabase();
}

inline AutomationTuning shrunkWindowTuning() {
    AutomationTuning t;
    t.typingPause = std::chrono::milliseconds(0);
    t.rightClickHold = std::chrono::milliseconds(0);
    t.launchTimeout = std::chrono::milliseconds(300);
    t.elementCallTimeout = std::chrono::milliseconds(200);
    t.afterActivate = std::chrono::milliseconds(0);
    t.afterUrlOpen = std::chrono::milliseconds(0);
    t.afterSidebarPress = std::chrono::milliseconds(0);
    t.afterGroupNavigation = std::chrono::milliseconds(0);
    t.searchAfterFind = std::chrono::milliseconds(0);
    t.searchAfterTyping = std::chrono::milliseconds(0);
    t.searchAfterDown = std::chrono::milliseconds(0);
    t.searchAfterReturn = std::chrono::milliseconds(0);
    t.navigationCheckTimeout = std::chrono::milliseconds(100);
    t.navigationCheckStep = std::chrono::milliseconds(10);
    t.scrollSettle = std::chrono::milliseconds(0);
    t.locateTimeout = std::chrono::seconds(30);
    return t;
}

// The simulated Messages showing `size` messages a page.
inline messages_sim::AppOptions pageOf(int size) {
    messages_sim::AppOptions o;
    o.pageSize = size;
    return o;
}

struct WindowHarness {
    testing_support::ScopedHome home;
    testing_support::ChatDbFixture db{windowChatDbPath()};
    std::shared_ptr<messages_sim::SimulatedMessagesApp> sim;

    explicit WindowHarness(messages_sim::AppOptions options = {}, AutomationTuning tuning = shrunkWindowTuning()) {
        sim = std::make_shared<messages_sim::SimulatedMessagesApp>(options);
        platform::ax::setAccessibility(sim);
        MessagesUIAutomation::setTuning(tuning);
        // Each case starts without a remembered chat.
        MessagesUIAutomation::lastChatGuid.reset();
        MessagesUIAutomation::lastChatTitle.reset();
    }
    ~WindowHarness() {
        platform::ax::setAccessibility(nullptr);
        MessagesUIAutomation::setTuning(AutomationTuning{});
    }

    // A one-to-one chat with `handle`; its GUID.
    QString addDirectChat(const QString& handle) {
        const std::int64_t h = db.addHandle(handle);
        chatIds[QStringLiteral("iMessage;-;") + handle] = db.addChat(handle, 45, {h});
        handles[handle] = h;
        return QStringLiteral("iMessage;-;") + handle;
    }
    // A group chat; its GUID.
    QString addGroupChat(const QString& identifier, const std::optional<QString>& name, const QStringList& members) {
        QList<std::int64_t> ids;
        for (const QString& m : members) ids << (handles.contains(m) ? handles[m] : (handles[m] = db.addHandle(m)));
        const QString guid = QStringLiteral("iMessage;+;") + identifier;
        chatIds[guid] = db.addChat(identifier, 43, ids, QStringLiteral("iMessage"), name);
        return guid;
    }
    // Messages of a chat, oldest first, a second apart; their ROWIDs.
    std::vector<std::int64_t> addMessages(const QString& chatGuid, const QStringList& texts, bool fromMe = false) {
        std::vector<std::int64_t> rows;
        for (const QString& text : texts) {
            testing_support::ChatDbFixture::Message m;
            m.text = text;
            m.isFromMe = fromMe;
            m.date = (nextDate += 1'000'000'000LL);
            rows.push_back(db.addMessage(m, chatIds.value(chatGuid)));
        }
        sim->refresh();
        return rows;
    }

    platform::ax::Element app() { return platform::ax::accessibility()->applicationElement(sim->messagesPid()); }

    MessagesUIAutomation::BubbleLocation locate(const QString& chatGuid, const std::optional<QString>& displayName,
                                                const QString& text,
                                                const std::optional<MessagesUIAutomation::TapbackNeighbors>& n = {}) {
        return testing_support::await(MessagesUIAutomation::locateTargetBubble(chatGuid, displayName, text, n));
    }

    // The element keys AXPress was performed on, in order.
    QStringList pressed() const {
        QStringList out;
        for (const auto& e : sim->events())
            if (e.kind == messages_sim::LoggedEvent::Kind::action && e.what == QLatin1String("AXPress"))
                out << e.target;
        return out;
    }

    QHash<QString, std::int64_t> chatIds;
    QHash<QString, std::int64_t> handles;
    std::int64_t nextDate = 700'000'000'000'000'000LL;
};

}  // namespace automation_testing
