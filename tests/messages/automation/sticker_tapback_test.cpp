// A sticker on a bubble against the simulated Messages and a real stickers database: the sticker
// that lands is the injected one (the picker is the window that opened with the menu press, and
// its cell is the injected sticker's element), the double click, the chat.db row Messages writes,
// and every failure with what it leaves untouched.

#include "messages/automation/sticker_tapback.h"
#include "messages/monitor/outbound_reaction_queries.h"
#include "sticker_harness.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

using namespace MessagesUIAutomation;
using automation_testing::stickerRows;
using automation_testing::WindowHarness;
using media_fixtures::Picture;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

struct World {
    WindowHarness h;
    testing_support::StickersDbFixture stickers;
    QString group;
    std::vector<std::int64_t> rows;
    QByteArray sticker = automation_testing::pngOf(Picture::filled(64, 64, 0xff2020ff));

    explicit World(messages_sim::AppOptions options = {}) : h(options, automation_testing::shrunkStickerTuning()) {
        group = h.addGroupChat("chat77", QString("Team"), {"+15550101", "+15550102"});
        rows = h.addMessages(group, {"kick-off at nine", "agenda attached", "see you there"});
        stickers.addUserSticker("my own", 10);
        h.sim->openConversation(group);
    }

    SendResult place(const QString& text, const QByteArray& bytes, const QString& action = "add") {
        return testing_support::await(sendStickerTapback(group, QString("Team"), text, bytes, "Party", action));
    }

    QString guidOf(std::int64_t rowId) {
        const auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                                 std::chrono::seconds(2));
        auto s = db->queryRow("SELECT guid FROM message WHERE ROWID = ?", {rowId});
        return s ? s->text(0).value_or(QString()) : QString();
    }

    std::vector<LoggedEvent> mouse() const {
        std::vector<LoggedEvent> out;
        for (const auto& e : h.sim->events())
            if (e.kind == LoggedEvent::Kind::mouse && !e.what.startsWith("right") && !e.what.startsWith("moved"))
                out.push_back(e);
        return out;
    }
    int escapes() const {
        int n = 0;
        for (const auto& e : h.sim->events()) n += e.what == "key 53 down flags=0x0" ? 1 : 0;
        return n;
    }
    // The preferred rendering of the sticker injected last.
    QByteArray injectedStill() {
        std::int64_t injected = 0;
        for (const auto& s : stickers.stickers())
            if (s.sanitizedPrompt.startsWith("tidewire-injected: ")) injected = s.pk;
        for (const auto& r : stickers.representations())
            if (r.sticker == injected && r.isPreferred) return r.data;
        return {};
    }
};

TEST(StickerTapback, TheInjectedStickerLandsOnTheTargetBubble) {
    World w;
    testing_support::LogCapture log;
    const SendResult result = w.place("agenda attached", w.sticker);
    ASSERT_FALSE(result) << result->description().toStdString() << "\n" << log.text().toStdString();

    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].associatedType, 1000);
    EXPECT_EQ(rows[0].associatedGuid, "p:0/" + w.guidOf(w.rows[1]));
    EXPECT_TRUE(rows[0].isFromMe);
    EXPECT_EQ(rows[0].chatId, w.h.chatIds[w.group]);
    EXPECT_EQ(rows[0].mimeType, "image/heic");
    EXPECT_EQ(rows[0].file, w.injectedStill());
    EXPECT_EQ(OutboundReactions::fetchLatestStickerTapbackRowId(w.guidOf(w.rows[1])), rows[0].rowId);

    // Two presses and two releases with click states 1, 1, 2, 2, on the injected sticker's cell.
    const auto clicks = w.mouse();
    ASSERT_EQ(clicks.size(), 4u);
    const QStringList kinds{"left-down", "left-up", "left-down", "left-up"};
    const QList<int> states{1, 1, 2, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(clicks[size_t(i)].what.startsWith(kinds[i]));
        EXPECT_TRUE(clicks[size_t(i)].what.endsWith(QString("clicks=%1").arg(states[i])));
        EXPECT_EQ(clicks[size_t(i)].target, "sticker-picker:cell:0");
        EXPECT_EQ(clicks[size_t(i)].receiverPid, w.h.sim->messagesPid());
    }
    EXPECT_FALSE(w.h.sim->stickerPickerOpen());
    EXPECT_EQ(log.count("stickerPicker diag: owner="), 2);  // the main window and the picker
    EXPECT_TRUE(log.contains("MessagesUIAutomation - SENDING STICKER TAPBACK (#126 scaffolding)"));
    EXPECT_TRUE(log.contains("  sticker: Party (" + QString::number(w.sticker.size()) + " bytes)"));
    EXPECT_TRUE(log.contains("(the injected sticker's cell)"));
    EXPECT_TRUE(
        log.contains("MessagesUIAutomation - STICKER TAPBACK double-click dispatched (chat.db verify decides) (#126)"));
}

TEST(StickerTapback, AStalePickerIsNotClicked) {
    World w;
    ASSERT_FALSE(w.place("kick-off at nine", w.sticker));
    ASSERT_EQ(stickerRows().size(), 1u);
    w.h.sim->update([](messages_sim::AppOptions& o) { o.stickerPicker.stale = true; });
    w.h.sim->clearEvents();
    testing_support::LogCapture log;
    const SendResult result = w.place("see you there", automation_testing::pngOf(Picture::filled(30, 30, 0x00ff00ff)));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (AutomationError{AutomationError::Kind::failedToFindUIElement,
                                        "injected sticker in the sticker picker"}));
    EXPECT_TRUE(log.contains("sendStickerTapback: the sticker picker does not show the injected sticker "));
    EXPECT_EQ(stickerRows().size(), 1u);
    EXPECT_TRUE(w.mouse().empty());
    EXPECT_EQ(w.escapes(), 1);
    EXPECT_FALSE(w.h.sim->stickerPickerOpen());
}

TEST(StickerTapback, AWindowOnScreenBeforeTheMenuPressIsNotThePicker) {
    World w;
    // A Messages window of the picker's size, smaller than the picker, already open.
    w.h.sim->addWindowDescription(
        {{ax::kWindowNumber, 77},
         {ax::kWindowOwnerName, "Messages"},
         {ax::kWindowAlpha, 1.0},
         {ax::kWindowBounds, QVariantMap{{"X", 20.0}, {"Y", 20.0}, {"Width", 300.0}, {"Height", 400.0}}}});
    testing_support::LogCapture log;
    ASSERT_FALSE(w.place("see you there", w.sticker)) << log.text().toStdString();
    EXPECT_TRUE(log.contains("stickerPicker diag: skipping (20,20 300x400), on screen before the menu press"));
    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, w.injectedStill());
}

TEST(StickerTapback, WithoutCellElementsCellZeroIsAtItsFixedOffset) {
    messages_sim::AppOptions o;
    o.stickerPicker.cellsHidden = true;
    World w(o);
    testing_support::LogCapture log;
    ASSERT_FALSE(w.place("see you there", w.sticker)) << log.text().toStdString();
    const QStringList chosen = log.matching("stickerPicker diag: CHOSEN picker popover=(");
    ASSERT_EQ(chosen.size(), 1);
    // "(X,Y 350x450) → cell0=(X+50,Y+117)"
    const QRegularExpression shape(R"(popover=\((\d+),(\d+) 350x450\) → cell0=\((\d+),(\d+)\)$)");
    const auto m = shape.match(chosen[0]);
    ASSERT_TRUE(m.hasMatch()) << chosen[0].toStdString();
    EXPECT_EQ(m.captured(3).toInt(), m.captured(1).toInt() + 50);
    EXPECT_EQ(m.captured(4).toInt(), m.captured(2).toInt() + 117);
    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, w.injectedStill());  // the highest library index is cell 0
}

struct FailureCase {
    const char* name;
    std::function<void(World&)> setup;
    std::function<QByteArray(World&)> bytes;
    QString action;
    AutomationError expected;
    const char* logged;  // nullptr: nothing is logged at all
    int escapes;
    bool injects;  // the drawer holds the new sticker afterwards
    bool touches;  // Messages got any event or action
};

class StickerTapbackFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StickerTapbackFailure, FailsAndPlacesNothing) {
    const FailureCase& c = GetParam();
    World w;
    if (c.setup) c.setup(w);
    w.h.sim->clearEvents();
    testing_support::LogCapture log;
    const SendResult result = w.place("agenda attached", c.bytes ? c.bytes(w) : w.sticker, c.action);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected) << result->description().toStdString();
    if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.text().toStdString();
    } else {
        EXPECT_TRUE(log.lines().isEmpty()) << log.text().toStdString();
    }
    EXPECT_EQ(w.escapes(), c.escapes);
    EXPECT_EQ(w.stickers.stickers().size(), c.injects ? 2u : 1u);
    EXPECT_EQ(w.h.sim->events().empty(), !c.touches);
    EXPECT_TRUE(stickerRows().empty());
    EXPECT_TRUE(w.mouse().empty());
}

using Kind = AutomationError::Kind;

INSTANTIATE_TEST_SUITE_P(
    StickerTapback, StickerTapbackFailure,
    ::testing::Values(
        FailureCase{"empty_bytes",
                    nullptr,
                    [](World&) { return QByteArray(); },
                    "add",
                    {Kind::failedToFindUIElement, "sticker bytes (empty)"},
                    nullptr,
                    0,
                    false,
                    false},
        FailureCase{"remove_is_not_a_second_sticker",
                    nullptr,
                    nullptr,
                    "remove",
                    {Kind::failedToPerformAction, "sticker tapback action remove (not implemented)"},
                    "sendStickerTapback: action remove is not possible for a sticker",
                    0,
                    false,
                    false},
        FailureCase{"bytes_no_image",
                    nullptr,
                    [](World&) { return QByteArray("not a picture"); },
                    "add",
                    {Kind::failedToFindUIElement, "sticker drawer inject failed: Party"},
                    "sendStickerTapback: drawer injection failed — aborting before gesture",
                    0,
                    false,
                    false},
        FailureCase{"menu_item_without_ellipsis",
                    [](World& w) { w.h.sim->update([](auto& o) { o.stickerMenuIdentifier = "attach_sticker"; }); },
                    nullptr,
                    "add",
                    {Kind::failedToFindUIElement, QStringLiteral("attach-sticker menu item (id=attach_sticker\u2026)")},
                    "' menu item not found after right-click — popover may not have opened",
                    1,
                    true,
                    true},
        FailureCase{"menu_item_with_three_full_stops",
                    [](World& w) { w.h.sim->update([](auto& o) { o.stickerMenuIdentifier = "attach_sticker..."; }); },
                    nullptr,
                    "add",
                    {Kind::failedToFindUIElement, QStringLiteral("attach-sticker menu item (id=attach_sticker\u2026)")},
                    "' menu item not found after right-click",
                    1,
                    true,
                    true},
        FailureCase{"menu_press_refused",
                    [](World& w) { w.h.sim->failAction("AXPress", ax::kCannotComplete); },
                    nullptr,
                    "add",
                    {Kind::failedToPerformAction, "AXPress attach-sticker (AXError -25204)"},
                    "sendStickerTapback: AXPress on attach-sticker returned -25204",
                    0,
                    true,
                    true},
        FailureCase{"picker_never_opens",
                    [](World& w) { w.h.sim->update([](auto& o) { o.stickerPicker.never = true; }); },
                    nullptr,
                    "add",
                    {Kind::failedToFindUIElement, "sticker picker overlay window"},
                    "sendStickerTapback: sticker-picker popover window not found after AXPress (#126)",
                    1,
                    true,
                    true},
        FailureCase{
            "picker_too_late",
            [](World& w) { w.h.sim->update([](auto& o) { o.stickerPicker.latency = std::chrono::seconds(5); }); },
            nullptr,
            "add",
            {Kind::failedToFindUIElement, "sticker picker overlay window"},
            "stickerPicker diag: no Messages-owned picker popover window found",
            1,
            true,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// The choice among windows, without a picker opening: the list is what the test puts there.
TEST(FindStickerPickerCell, TheSmallestNewMessagesWindowOfThePickerSize) {
    messages_sim::AppOptions none;
    none.instances = 0;
    WindowHarness h(none);
    auto window = [](int number, const QString& owner, double alpha, double x, double y, double width, double height) {
        return QVariantMap{{ax::kWindowNumber, number},
                           {ax::kWindowOwnerName, owner},
                           {ax::kWindowAlpha, alpha},
                           {ax::kWindowBounds, QVariantMap{{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
    };
    // Not candidates: exact bounds, too transparent, another owner.
    h.sim->addWindowDescription(window(1, "Messages", 1.0, 0, 0, 280, 500));
    h.sim->addWindowDescription(window(2, "Messages", 1.0, 0, 0, 400, 700));
    h.sim->addWindowDescription(window(3, "Messages", 0.01, 0, 0, 290, 390));
    h.sim->addWindowDescription(window(4, "Notes", 1.0, 0, 0, 290, 390));
    h.sim->addWindowDescription(window(5, "Messages", 1.0, 500, 60, 400, 500));
    h.sim->addWindowDescription(window(6, "Messages", 1.0, 100, 200, 300, 400));
    h.sim->addWindowDescription(window(7, "Messages", 1.0, 900, 900, 300, 400));  // same area, later: not chosen
    testing_support::LogCapture log;
    const PickerCell cell = findStickerPickerCell({}, Element{}, std::nullopt);
    ASSERT_TRUE(cell.point);
    EXPECT_EQ(*cell.point, (ax::Point{150, 317}));
    EXPECT_EQ(log.count("stickerPicker diag: owner="), 7);
    EXPECT_TRUE(log.contains("stickerPicker diag: owner=\"Messages\" alpha=0.01 frame=(0,0 290x390)"));
    EXPECT_TRUE(log.contains("stickerPicker diag: CHOSEN picker popover=(100,200 300x400) → cell0=(150,317)"));

    // Taken before the press, the same windows are none of them the picker.
    const auto before = listedWindows();
    ASSERT_TRUE(before);
    EXPECT_FALSE(findStickerPickerCell(*before, Element{}, std::nullopt).point);
    EXPECT_TRUE(log.contains("stickerPicker diag: no Messages-owned picker popover window found"));
}

}  // namespace
