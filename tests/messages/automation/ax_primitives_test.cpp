// The Accessibility primitives: the walks and searches over an element tree, attribute reads,
// actions, posted events (which only ever reach Messages), launching Messages, the window list
// and the conversation title, against a small table tree and against the simulated Messages.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/messages_ui_automation.h"
#include "support/log_capture.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHash>

using namespace MessagesUIAutomation;
using automation_testing::WindowHarness;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

// A tree given as a table: element id -> children, role and identifier. Element ids may repeat
// among children, which makes cycles.
class TableTree final : public ax::Accessibility {
public:
    struct Node {
        std::vector<std::uint64_t> children;
        QString role;
        QString identifier;
        bool childrenReadable = true;
    };
    QHash<std::uint64_t, Node> nodes;
    int childrenReads = 0;

    static Element el(std::uint64_t id) { return Element{1, id}; }

    bool isProcessTrusted() override { return true; }
    ax::OsVersion operatingSystemVersion() override { return {15, 0, 0}; }
    std::vector<ax::RunningApplication> runningApplications(const QString&) override { return {}; }
    std::optional<ax::RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<QString> applicationUrl(const QString&) override { return std::nullopt; }
    void openApplication(const QString&, bool, ax::OpenCompletion) override {}
    bool activate(std::int64_t) override { return false; }
    bool openUrl(const QString&) override { return false; }
    Element applicationElement(std::int64_t) override { return el(1); }
    void setMessagingTimeout(std::chrono::milliseconds) override {}
    int copyAttribute(const Element& e, const QString& attribute, ax::Value* value) override {
        const auto it = nodes.constFind(e.id);
        if (it == nodes.constEnd()) return ax::kInvalidUIElement;
        if (attribute == QLatin1String("AXChildren")) {
            ++childrenReads;
            if (!it->childrenReadable) return ax::kCannotComplete;
            std::vector<Element> kids;
            for (auto c : it->children) kids.push_back(el(c));
            *value = kids;
            return ax::kSuccess;
        }
        const QString v = attribute == QLatin1String("AXRole")         ? it->role
                          : attribute == QLatin1String("AXIdentifier") ? it->identifier
                                                                       : QString();
        if (v.isEmpty()) return ax::kNoValue;
        *value = v;
        return ax::kSuccess;
    }
    int setAttribute(const Element&, const QString&, const ax::Value&) override { return ax::kFailure; }
    int copyActionNames(const Element&, QStringList*) override { return ax::kFailure; }
    int performAction(const Element&, const QString&) override { return ax::kFailure; }
    int elementAtPosition(ax::Point, Element*) override { return ax::kNoValue; }
    void postKeyboardEvent(const ax::KeyboardEvent&) override {}
    void postMouseEvent(const ax::MouseEvent&) override {}
    void warpMouseCursor(ax::Point) override {}
    std::optional<QList<QVariantMap>> copyWindowList(std::uint32_t) override { return std::nullopt; }
    std::int64_t pasteboardChangeCount() override { return 0; }
    std::int64_t clearPasteboard() override { return 0; }
    bool writePasteboard(const QList<ax::PasteboardItem>&) override { return false; }
    QList<ax::PasteboardItem> pasteboardItems() override { return {}; }
};

// 1 -> (2 -> (4, 5 -> 7), 3 -> 6); 7 is a menu item "x", 6 a menu item "x" too.
std::shared_ptr<TableTree> sampleTree() {
    auto t = std::make_shared<TableTree>();
    t->nodes[1] = {{2, 3}, "AXApplication", {}};
    t->nodes[2] = {{4, 5}, "AXWindow", {}};
    t->nodes[3] = {{6}, "AXGroup", {}};
    t->nodes[4] = {{}, "AXButton", "b"};
    t->nodes[5] = {{7}, "AXGroup", {}};
    t->nodes[6] = {{}, "AXMenuItem", "x"};
    t->nodes[7] = {{}, "AXMenuItem", "x"};
    return t;
}

struct TreeScope {
    std::shared_ptr<TableTree> tree;
    explicit TreeScope(std::shared_ptr<TableTree> t) : tree(std::move(t)) {
        ax::setAccessibility(tree);
        setTuning(AutomationTuning{});
        elementsVisited = 0;
        ipcCalls = 0;
    }
    ~TreeScope() { ax::setAccessibility(nullptr); }
};

struct WalkCase {
    const char* name;
    int maxDepth;
    int startDepth;
    std::uint64_t stopAt;  // the visitor returns false for this element (0: never)
    std::vector<std::pair<std::uint64_t, int>> visited;
    std::int64_t childrenReads;
};

class WalkTreeTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTreeTest, VisitsInPreOrderWithinTheDepthAndCounts) {
    const WalkCase& c = GetParam();
    TreeScope scope(sampleTree());
    std::vector<std::pair<std::uint64_t, int>> visited;
    walkTree(TableTree::el(1), c.maxDepth, c.startDepth, [&](const Element& e, int depth) {
        visited.emplace_back(e.id, depth);
        return e.id != c.stopAt;
    });
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(elementsVisited, std::int64_t(c.visited.size()));
    EXPECT_EQ(ipcCalls, c.childrenReads);
    EXPECT_EQ(scope.tree->childrenReads, c.childrenReads);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WalkTreeTest,
    ::testing::Values(WalkCase{"Whole", 18, 0, 0, {{1, 0}, {2, 1}, {4, 2}, {5, 2}, {7, 3}, {3, 1}, {6, 2}}, 7},
                      WalkCase{"DepthLimitTwo", 2, 0, 0, {{1, 0}, {2, 1}, {3, 1}}, 3},
                      WalkCase{"MaxDepthEqualsDepth", 3, 3, 0, {}, 0}, WalkCase{"StopAtRoot", 18, 0, 1, {{1, 0}}, 0},
                      WalkCase{"StopSkipsOnlyThatSubtree", 18, 0, 2, {{1, 0}, {2, 1}, {3, 1}, {6, 2}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AxSearch, FindElementReturnsTheRootItselfAndNothingWhenChildrenCannotBeRead) {
    auto tree = sampleTree();
    tree->nodes[1].childrenReadable = false;
    TreeScope scope(tree);
    EXPECT_EQ(findElement(TableTree::el(1), [](const Element& e) { return e.id == 1; }), TableTree::el(1));
    EXPECT_EQ(scope.tree->childrenReads, 0);
    EXPECT_FALSE(findElement(TableTree::el(1), [](const Element& e) { return e.id == 4; }));
    // Children reads of findElement are not counted.
    EXPECT_EQ(ipcCalls, 0);
}

TEST(AxSearch, FindElementAndMenuItemTakeTheFirstInPreOrderMenuItemFinderTheLast) {
    TreeScope scope(sampleTree());
    EXPECT_EQ(findMenuItem(TableTree::el(1), "x"), TableTree::el(7));
    EXPECT_FALSE(findMenuItem(TableTree::el(1), "b"));  // a button, not a menu item
    MenuItemFinder finder = menuItemFinder("x");
    walkTree(TableTree::el(1), 22, 0, finder.visitor);
    EXPECT_EQ(*finder.found, TableTree::el(6));
    ElementCollector collector = menuItemAndButtonCollector();
    walkTree(TableTree::el(1), 22, 0, collector.visitor);
    EXPECT_EQ(*collector.elements, (std::vector<Element>{TableTree::el(4), TableTree::el(7), TableTree::el(6)}));
}

TEST(AxSearch, CyclesAndDeepTreesEnd) {
    auto tree = std::make_shared<TableTree>();
    // 1 -> 2 -> 1 (a cycle), and a chain 2 -> 10 -> 11 -> ... 10 + 500.
    tree->nodes[1] = {{2}, "AXApplication", {}};
    tree->nodes[2] = {{1, 10}, "AXGroup", {}};
    for (std::uint64_t i = 10; i < 510; ++i) tree->nodes[i] = {{i + 1}, "AXGroup", {}};
    tree->nodes[510] = {{}, "AXMenuItem", "deep"};
    TreeScope scope(tree);
    AutomationTuning t;
    t.searchDepthLimit = 64;
    setTuning(t);
    EXPECT_FALSE(findMenuItem(TableTree::el(1), "deep"));  // beyond the depth limit
    EXPECT_LE(scope.tree->childrenReads, 64);
    int visits = 0;
    walkTree(TableTree::el(1), 1000, 0, [&](const Element&, int) { return ++visits < 10'000; });
    EXPECT_EQ(visits, 2 + 501);  // every element once, the cycle not followed again
    t.searchDepthLimit = 1000;
    setTuning(t);
    EXPECT_EQ(findMenuItem(TableTree::el(1), "deep"), TableTree::el(510));
}

TEST(AxSearch, AnExpiredOperationDeadlineStopsSearches) {
    TreeScope scope(sampleTree());
    const OperationDeadline deadline(std::chrono::milliseconds(0));
    EXPECT_TRUE(OperationDeadline::expired());
    EXPECT_FALSE(findElement(TableTree::el(1), [](const Element& e) { return e.id == 1; }));
    int visits = 0;
    walkTree(TableTree::el(1), 18, 0, [&](const Element&, int) { return ++visits > 0; });
    EXPECT_EQ(visits, 0);
}

TEST(AxErrors, DescriptionsAreTheUserVisibleTexts) {
    using K = AutomationError::Kind;
    WindowHarness h;
    EXPECT_EQ((AutomationError{K::failedToFindUIElement, "x"}).description(), "Failed to find UI element: x");
    EXPECT_EQ((AutomationError{K::failedToSetValue, "x"}).description(), "Failed to set value for: x");
    EXPECT_EQ((AutomationError{K::failedToPerformAction, "x"}).description(), "Failed to perform action: x");
    EXPECT_EQ((AutomationError{K::timeout, "x"}).description(), "Timeout during: x");
    EXPECT_EQ((AutomationError{K::messagesAppNotFound, {}}).description(), "Messages app not found");
    EXPECT_EQ((AutomationError{K::failedToActivateMessages, {}}).description(), "Failed to activate Messages app");
    struct VersionCase {
        int major;
        int minor;
        const char* text;
    };
    for (const VersionCase& v : {VersionCase{26, 4, "Accessibility permission not granted"},
                                 VersionCase{27, 0, "Device Control and Data Access permission not granted"},
                                 VersionCase{15, 0, "Accessibility permission not granted"}}) {
        h.sim->update([&](messages_sim::AppOptions& o) { o.osVersion = {v.major, v.minor, 0}; });
        EXPECT_EQ((AutomationError{K::accessibilityNotTrusted, {}}).description(), v.text) << v.major;
    }
}

TEST(AxPrimitives, PerformActionChecksTheListedActionsAndLogs) {
    WindowHarness h;
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, {"hello"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    const Element bubble = *h.sim->bubbleElement(rows[0]);
    const auto send = findElement(h.app(), isSendButton);
    ASSERT_TRUE(send);
    testing_support::LogCapture log;
    EXPECT_FALSE(performAction(bubble, "AXPress"));
    EXPECT_TRUE(log.contains(
        "MessagesUIAutomation - Action AXPress not supported. Available: [\"AXScrollToVisible\", \"AXShowMenu\"]"));
    h.sim->failAction("AXPress", ax::kCannotComplete);
    EXPECT_FALSE(performAction(*send, "AXPress"));
    EXPECT_TRUE(log.contains("MessagesUIAutomation - Action AXPress failed with error: -25204"));
    h.sim->failAction("AXPress", 0);
    EXPECT_TRUE(performAction(*send, "AXPress"));
    EXPECT_TRUE(log.contains("MessagesUIAutomation - Performed action AXPress successfully"));
    // The unlisted action was never performed.
    int performed = 0;
    for (const auto& e : h.sim->events()) performed += e.kind == LoggedEvent::Kind::action ? 1 : 0;
    EXPECT_EQ(performed, 2);
}

TEST(AxPrimitives, CopyStringAttributeCountsEveryReadAndGivesOnlyStrings) {
    WindowHarness h;
    ipcCalls = 0;
    const Element app = h.app();
    EXPECT_EQ(copyStringAttribute(app, "AXRole"), "AXApplication");
    EXPECT_FALSE(copyStringAttribute(app, "AXChildren"));  // not a string
    EXPECT_FALSE(copyStringAttribute(app, "AXNoSuchThing"));
    EXPECT_EQ(ipcCalls, 3);
    // The predicates read what they say before deciding.
    ipcCalls = 0;
    EXPECT_FALSE(isMainWindow(app));
    EXPECT_EQ(ipcCalls, 2);
    ipcCalls = 0;
    EXPECT_FALSE(isSendButton(app));
    EXPECT_EQ(ipcCalls, 3);
}

TEST(AxEvents, TypingPostsOneKeyDownPerCharacterAndRefusesControlCharacters) {
    WindowHarness h;
    const QString chat = h.addDirectChat("+15550001");
    ASSERT_TRUE(h.sim->openConversation(chat));
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    const QString thumbs =
        QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");  // thumbs up, skin tone: 4 UTF-16 units
    ASSERT_TRUE(typeText("a" + thumbs));
    QStringList typed;
    int keyUps = 0;
    for (const auto& e : h.sim->events()) {
        if (e.kind == LoggedEvent::Kind::unicode) typed << e.what;
        if (e.kind == LoggedEvent::Kind::key && e.what == "key 0 up flags=0x0") ++keyUps;
    }
    EXPECT_EQ(typed, (QStringList{"unicode \"a\"", "unicode \"" + thumbs + "\""}));
    EXPECT_EQ(keyUps, 2);
    EXPECT_EQ(h.sim->composeText(), "a" + thumbs);

    // A line break would send half a message: such a text is not typed at all.
    h.sim->clearEvents();
    for (const QString& text : {QString("first\nsecond"), QString("a\rb"), QString("tab\there"), QString("esc\x1b")})
        EXPECT_FALSE(typeText(text)) << text.toStdString();
    EXPECT_TRUE(h.sim->events().empty());
    EXPECT_EQ(h.sim->composeText(), "a" + thumbs);
    EXPECT_EQ(h.db.maxMessageRowId(), 0);
}

TEST(AxEvents, KeysAndClicksNeverReachAnotherApplication) {
    WindowHarness h;
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, {"hello"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    const auto center = elementCenter(*h.sim->bubbleElement(rows[0]));
    ASSERT_TRUE(center);
    // A decoy whose window covers the bubble, frontmost.
    const std::int64_t decoy = h.sim->addDecoyApplication("Notes", "com.example.notes", {0, 0, 2000, 2000});
    h.sim->bringToFront(decoy);
    EXPECT_FALSE(keyPress(kKeyReturn));
    EXPECT_FALSE(keyPress(kKeyF, kCommandFlag));
    EXPECT_FALSE(typeText("hi"));
    EXPECT_FALSE(rightClick(center->x, center->y));
    EXPECT_EQ(h.sim->eventsReceivedBy(decoy), 0);
    EXPECT_TRUE(h.sim->events().empty());

    // Messages in front: the keys and the click reach it.
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    EXPECT_TRUE(keyPress(kKeyEscape));
    EXPECT_TRUE(rightClick(center->x, center->y));
    EXPECT_TRUE(h.sim->contextMenuOpen());
    EXPECT_EQ(h.sim->eventsReceivedBy(decoy), 0);

    // The decoy takes the focus halfway through typing: it gets none of the rest.
    h.sim->stealFocusAfterEvents(decoy, 2);
    EXPECT_TRUE(keyPress(kKeyEscape));  // closes the menu
    EXPECT_FALSE(typeText("abc"));
    EXPECT_EQ(h.sim->eventsReceivedBy(decoy), 0);
    for (const auto& e : h.sim->events())
        if (e.kind == LoggedEvent::Kind::key || e.kind == LoggedEvent::Kind::unicode ||
            e.kind == LoggedEvent::Kind::mouse) {
            EXPECT_EQ(e.receiverPid, h.sim->messagesPid()) << e.what.toStdString();
        }
}

TEST(AxEvents, KeyPressFormsUseTheirEventSourceAndFlags) {
    WindowHarness h;
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    ASSERT_TRUE(keyPress(kKeyF, kCommandFlag));
    ASSERT_TRUE(keyPress(kKeyDownArrow));
    QStringList keys;
    for (const auto& e : h.sim->events())
        if (e.kind == LoggedEvent::Kind::key) keys << e.what;
    EXPECT_EQ(keys, (QStringList{"key 3 down flags=0x100000", "key 3 up flags=0x100000", "key 125 down flags=0x0",
                                 "key 125 up flags=0x0"}));
    EXPECT_EQ(h.sim->focusedElement(), "search");
}

TEST(AxWindowList, SnapshotKeepsVisibleWindowsLargerThanFiftyPoints) {
    WindowHarness h;
    auto window = [](qlonglong number, double alpha, double w, double hgt) {
        return QVariantMap{{"kCGWindowNumber", number},
                           {"kCGWindowOwnerName", "Picker"},
                           {"kCGWindowOwnerPID", 77},
                           {"kCGWindowLayer", 3},
                           {"kCGWindowBounds", QVariantMap{{"X", 1.0}, {"Y", 2.0}, {"Width", w}, {"Height", hgt}}},
                           {"kCGWindowAlpha", alpha}};
    };
    h.sim->addWindowDescription(window(500, 1.0, 300, 400));
    h.sim->addWindowDescription(window(501, 0.01, 300, 400));  // alpha at the limit
    h.sim->addWindowDescription(window(502, 1.0, 50, 400));    // width at the limit
    h.sim->addWindowDescription(window(503, 1.0, 300, 50));    // height at the limit
    QVariantMap noAlpha = window(504, 1.0, 300, 400);
    noAlpha.remove("kCGWindowAlpha");
    h.sim->addWindowDescription(noAlpha);
    h.sim->addWindowDescription(QVariantMap{{"kCGWindowBounds", QVariantMap{{"Width", 60.0}, {"Height", 60.0}}},
                                            {"kCGWindowAlpha", 0.5}});  // only bounds and alpha
    h.sim->addWindowDescription(window(500, 1.0, 320, 420));            // replaces the first 500

    const auto snapshot = windowListSnapshot(ax::kWindowListOptionOnScreenOnly | ax::kWindowListExcludeDesktopElements);
    QList<std::uint32_t> numbers;
    for (const auto& [n, _] : snapshot) numbers << n;
    EXPECT_EQ(numbers, (QList<std::uint32_t>{0, 101, 500}));
    EXPECT_EQ(snapshot.at(500).bounds.width, 320);
    EXPECT_EQ(snapshot.at(500).ownerPid, 77);
    EXPECT_EQ(snapshot.at(500).layer, 3);
    EXPECT_EQ(snapshot.at(0).ownerName, "?");
    EXPECT_EQ(snapshot.at(0).ownerPid, 0);
    EXPECT_EQ(snapshot.at(101).ownerName, "Messages");
    h.sim->setWindowListAvailable(false);
    EXPECT_TRUE(windowListSnapshot(17).empty());
}

TEST(AxTitle, ConversationTitleFallsBackToTheTitleElement) {
    using Title = messages_sim::AppOptions::Title;
    WindowHarness h;
    const QString chat = h.addGroupChat("chat1", QString("Book Club"), {"+15550001", "+15550002"});
    EXPECT_FALSE(currentConversationTitle(h.app()));  // nothing open: the window says "Messages"
    ASSERT_TRUE(h.sim->openConversation(chat));
    EXPECT_EQ(currentConversationTitle(h.app()), "Book Club");
    for (const Title mode : {Title::messages, Title::empty}) {
        h.sim->update([&](messages_sim::AppOptions& o) { o.title = mode; });
        EXPECT_EQ(currentConversationTitle(h.app()), "Book Club");
    }
    h.sim->failAttribute("AXDescription", ax::kNoValue);
    EXPECT_FALSE(currentConversationTitle(h.app()));
}

TEST(AxLaunch, LaunchWaitsForTheCompletionThenLooksTheApplicationUpAgain) {
    using Launch = messages_sim::AppOptions::Launch;
    struct LaunchCase {
        const char* name;
        Launch launch;
        bool startsApp;
        bool installed;
        bool expectApp;
    };
    const LaunchCase cases[] = {
        {"OnTime", Launch::onTime, true, true, true},
        {"LateButRunning", Launch::late, true, true, true},
        {"NeverAndNotRunning", Launch::never, false, true, false},
        {"Error", Launch::error, true, true, false},
        {"NotInstalled", Launch::onTime, true, false, false},
    };
    for (const LaunchCase& c : cases) {
        messages_sim::AppOptions options;
        options.instances = 0;
        options.launch = c.launch;
        options.launchStartsApp = c.startsApp;
        options.installed = c.installed;
        options.launchLatency =
            c.launch == Launch::late ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(10);
        WindowHarness h(options);
        QElapsedTimer clock;
        clock.start();
        const auto app = launchMessagesApp();
        EXPECT_EQ(app.has_value(), c.expectApp) << c.name;
        if (app) {
            EXPECT_EQ(app->bundleIdentifier, kMessagesBundleIdentifier) << c.name;
        }
        // The wait never outlasts the launch timeout by much (300 ms in these tests).
        EXPECT_LT(clock.elapsed(), 1500) << c.name;
    }
}

}  // namespace
