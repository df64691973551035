// A sticker sent as a message of its own, against the simulated Messages: the glyph pasted and
// sent (the row and its sticker attachment in chat.db), the navigation, the pasteboard put back
// only as the rules allow, the user's typed text kept, and the failures.

#include "messages/automation/standalone_sticker.h"
#include "messages/automation/sticker_encoder.h"
#include "platform/adaptive_image_glyph.h"
#include "platform/media/sticker_images.h"
#include "sticker_harness.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace MessagesUIAutomation;
using automation_testing::stickerRows;
using automation_testing::WindowHarness;
using media_fixtures::Picture;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

const QString kId = QStringLiteral("6A1B2C3D-1111-4222-8333-444455556666");

struct World {
    WindowHarness h;
    QString group;
    QString direct;
    QByteArray heic;

    explicit World(messages_sim::AppOptions options = {}) : h(options, automation_testing::shrunkStickerTuning()) {
        group = h.addGroupChat("chat31", QString("Climbers"), {"+15550201", "+15550202"});
        direct = h.addDirectChat("+15550300");
        h.addMessages(group, {"rope check"});
        h.addMessages(direct, {"hello"});
        heic = StickerEncoder::makeAdaptiveHEIC(automation_testing::pngOf(Picture::filled(48, 48, 0x3060ffff)), kId,
                                                "Wave")
                   .value_or(QByteArray());
    }

    SendResult send(std::optional<QString> handle, std::optional<QString> chatGuid, std::optional<QString> name,
                    const QByteArray& bytes) {
        return testing_support::await(sendStandaloneSticker(handle, chatGuid, name, bytes, kId, "Wave"));
    }
    SendResult send(std::optional<QString> handle, std::optional<QString> chatGuid, std::optional<QString> name) {
        return send(handle, chatGuid, name, heic);
    }
    void copy(const QString& text) {
        auto a = ax::accessibility();
        a->clearPasteboard();
        a->writePasteboard({ax::PasteboardItem{{"public.utf8-plain-text", text.toUtf8()}}});
    }
    QString pasteboardText() {
        const auto items = ax::accessibility()->pasteboardItems();
        return items.isEmpty() ? QString() : QString::fromUtf8(items.first().value("public.utf8-plain-text"));
    }
    int keys(int code) const {
        int n = 0;
        for (const auto& e : h.sim->events()) n += e.what == QString("key %1 down flags=0x0").arg(code) ? 1 : 0;
        return n;
    }
};

TEST(StandaloneSticker, TheGlyphIsPastedAndSentToTheOneToOneChat) {
    World w;
    ASSERT_FALSE(w.heic.isEmpty());
    testing_support::LogCapture log;
    const SendResult result = w.send(QString(" +1555 0300\n"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result) << result->description().toStdString() << "\n" << log.text().toStdString();
    EXPECT_EQ(w.h.sim->openedUrls(), QStringList{"imessage://+15550300"});
    EXPECT_TRUE(log.contains("STEP 3: 1:1 send — opening imessage://+15550300 (raw handle=\" +1555 0300\n\")"));
    EXPECT_TRUE(log.contains("  attempt 1: found messageBodyField"));
    EXPECT_TRUE(log.contains("STEP 5: pasteboard written (types=2)"));
    EXPECT_TRUE(log.contains("MessagesUIAutomation - STANDALONE STICKER SENT"));

    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].associatedType, 0);
    EXPECT_EQ(rows[0].text, QString(QChar(0xFFFC)));
    EXPECT_EQ(rows[0].chatId, w.h.chatIds[w.direct]);
    EXPECT_EQ(rows[0].contentIdentifier, kId);
    EXPECT_EQ(rows[0].shortDescription, "Wave");
    EXPECT_EQ(rows[0].file, w.heic);
    // An empty pasteboard before: nothing of the sticker stays on it.
    EXPECT_TRUE(ax::accessibility()->pasteboardItems().isEmpty());
}

TEST(StandaloneSticker, AnOpenGroupIsNotNavigatedToAndTheUsersTextComesBack) {
    World w;
    ASSERT_TRUE(w.h.sim->openConversation(w.group));
    const auto field = findElement(w.h.app(), isMessageBodyField);
    ASSERT_TRUE(field);
    ax::accessibility()->setAttribute(*field, "AXValue", ax::Value(QString("half a thought")));
    w.copy("copied earlier");
    w.h.sim->clearEvents();
    testing_support::LogCapture log;
    // With a handle as well: the group path is taken.
    ASSERT_FALSE(w.send(QString("+15550300"), w.group, QString("Climbers"))) << log.text().toStdString();
    EXPECT_TRUE(log.contains("STEP 3: already in group Climbers — no nav needed"));
    EXPECT_TRUE(w.h.sim->openedUrls().isEmpty());
    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].chatId, w.h.chatIds[w.group]);
    // The typed text was neither sent nor lost; the user's copy is back.
    EXPECT_EQ(w.h.sim->composeText(), "half a thought");
    EXPECT_EQ(w.pasteboardText(), "copied earlier");
    EXPECT_EQ(w.h.sim->openConversationGuid(), w.group);
}

// Another group carries the open group's name: the open one is used only when it is the chat the
// GUID names, and the other is navigated to by its GUID.
TEST(StandaloneSticker, GroupsOfOneNameAreToldApartByTheirGuid) {
    World w;
    const QString twin = w.h.addGroupChat("chat32", QString("Climbers"), {"+15550203", "+15550204"});
    w.h.addMessages(twin, {"belay on"});
    ASSERT_TRUE(w.h.sim->openConversation(w.group));
    testing_support::LogCapture log;
    ASSERT_FALSE(w.send(std::nullopt, twin, QString("Climbers"))) << log.text().toStdString();
    EXPECT_FALSE(log.contains("STEP 3: already in group Climbers"));
    ASSERT_FALSE(w.send(std::nullopt, w.group, QString("Climbers"))) << log.text().toStdString();
    ASSERT_FALSE(w.send(std::nullopt, w.group, QString("Climbers"))) << log.text().toStdString();
    EXPECT_EQ(log.count("STEP 3: already in group Climbers — no nav needed"), 1);
    const auto rows = stickerRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].chatId, w.h.chatIds[twin]);
    EXPECT_EQ(rows[1].chatId, w.h.chatIds[w.group]);
    EXPECT_EQ(rows[2].chatId, w.h.chatIds[w.group]);
    // Rows without the GUID: the shared name proves nothing, and nothing is pasted.
    w.h.sim->update([](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = false; });
    const SendResult refused = w.send(std::nullopt, twin, QString("Climbers"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(), "Failed to find UI element: Group chat: Climbers");
    EXPECT_EQ(stickerRows().size(), 3u);
}

TEST(StandaloneSticker, WhatTheUserCopiesMeanwhileStays) {
    World w;
    ASSERT_TRUE(w.h.sim->openConversation(w.group));
    w.copy("copied earlier");
    AutomationTuning t = automation_testing::shrunkStickerTuning();
    t.afterPaste = std::chrono::milliseconds(800);
    setTuning(t);
    // The user copies something while the sticker waits on the pasteboard.
    std::thread user([&] {
        for (int i = 0; i < 400 && !w.h.sim->composeText().contains(QChar(0xFFFC)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w.copy("copied meanwhile");
    });
    const SendResult result = w.send(std::nullopt, w.group, QString("Climbers"));
    user.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(stickerRows().size(), 1u);
    EXPECT_EQ(w.pasteboardText(), "copied meanwhile");
}

TEST(StandaloneSticker, TheComposeFieldFoundAfterOneTab) {
    World w;
    // The URL opens nothing at first; the conversation shows once the first Tab went in.
    w.h.sim->update([](auto& o) { o.urlOpeningIgnored = true; });
    std::thread user([&] {
        for (int i = 0; i < 400 && w.keys(48) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w.h.sim->openConversation(w.direct);
    });
    AutomationTuning t = automation_testing::shrunkStickerTuning();
    t.afterComposeTab = std::chrono::milliseconds(300);
    setTuning(t);
    testing_support::LogCapture log;
    const SendResult result = w.send(QString("+15550300"), std::nullopt, std::nullopt);
    user.join();
    ASSERT_FALSE(result) << log.text().toStdString();
    EXPECT_TRUE(log.contains("  attempt 1: messageBodyField missing, pressing Tab"));
    EXPECT_TRUE(log.contains("  attempt 2: found messageBodyField"));
    EXPECT_EQ(w.keys(48), 1);
    EXPECT_EQ(stickerRows().size(), 1u);
}

struct FailureCase {
    const char* name;
    std::function<void(World&)> setup;
    std::optional<QString> handle;
    bool toGroup;
    std::optional<QString> displayName;
    bool plainHeic;  // a HEIC that names no content
    AutomationError expected;
    const char* logged;
    bool activates;  // Messages was activated
    bool pasteboardKept = true;
};

class StandaloneFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StandaloneFailure, FailsWithoutSending) {
    const FailureCase& c = GetParam();
    World w;
    w.copy("copied earlier");
    if (c.setup) c.setup(w);
    w.h.sim->clearEvents();
    QByteArray bytes = w.heic;
    if (c.plainHeic) {
        image_codec::Raster r{8, 8, 4, 1, std::vector<std::uint8_t>(8 * 8 * 4, 0xff)};
        bytes = sticker_images::encodeHEIC(r, 0.9, std::nullopt, nullptr).value_or(QByteArray());
    }
    testing_support::LogCapture log;
    const SendResult result =
        w.send(c.handle, c.toGroup ? std::optional<QString>(QString("iMessage;+;chat999")) : std::nullopt,
               c.displayName, bytes);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected) << result->description().toStdString();
    EXPECT_TRUE(log.contains(c.logged)) << log.text().toStdString();
    EXPECT_TRUE(stickerRows().empty());
    if (c.pasteboardKept) {
        EXPECT_EQ(w.pasteboardText(), "copied earlier");
    }
    bool activated = false;
    for (const auto& e : w.h.sim->events()) activated = activated || e.kind == LoggedEvent::Kind::activate;
    EXPECT_EQ(activated, c.activates);
}

using Kind = AutomationError::Kind;

INSTANTIATE_TEST_SUITE_P(
    StandaloneSticker, StandaloneFailure,
    ::testing::Values(
        FailureCase{"not_trusted",
                    [](World& w) { w.h.sim->update([](auto& o) { o.trusted = false; }); },
                    QString("+15550300"),
                    false,
                    std::nullopt,
                    false,
                    {Kind::accessibilityNotTrusted, {}},
                    "FAILED: Accessibility not trusted",
                    false},
        FailureCase{"system_too_old",
                    [](World& w) { w.h.sim->update([](auto& o) {
                                       o.osVersion = {14, 6, 0};
                                   }); },
                    QString("+15550300"),
                    false,
                    std::nullopt,
                    false,
                    {Kind::failedToSetValue, "NSAdaptiveImageGlyph (requires macOS 15.0+)"},
                    "FAILED: NSAdaptiveImageGlyph requires macOS 15.0+",
                    false},
        FailureCase{"glyph_without_content",
                    nullptr,
                    QString("+15550300"),
                    false,
                    std::nullopt,
                    true,
                    {Kind::failedToSetValue,
                     "adaptive glyph (zero-byte — input bytes lack TIFF DocumentName/ImageDescription tags)"},
                    "FAILED: NSAdaptiveImageGlyph(imageContent:) returned empty glyph",
                    false},
        FailureCase{"no_recipient",
                    nullptr,
                    std::nullopt,
                    false,
                    std::nullopt,
                    false,
                    {Kind::failedToFindUIElement, "recipient or group"},
                    "FAILED: neither handle nor chatGuid supplied",
                    true},
        FailureCase{"handle_that_is_no_address",
                    nullptr,
                    QString("+1555 0300; rm"),
                    false,
                    std::nullopt,
                    false,
                    {Kind::failedToFindUIElement, "imessage:// URL for handle"},
                    "FAILED: malformed imessage:// URL for handle \"+1555 0300; rm\" (cleaned=\"+15550300;rm\")",
                    true},
        FailureCase{"unknown_group_with_empty_name",
                    nullptr,
                    std::nullopt,
                    true,
                    QString(""),
                    false,
                    {Kind::failedToFindUIElement, "Group chat: "},
                    "FAILED: navigateToGroupChat returned false",
                    true},
        FailureCase{"unknown_group_without_name",
                    nullptr,
                    std::nullopt,
                    true,
                    std::nullopt,
                    false,
                    {Kind::failedToFindUIElement, "Group chat: iMessage;+;chat999"},
                    "FAILED: navigateToGroupChat returned false",
                    true},
        FailureCase{"no_compose_field",
                    [](World& w) { w.h.sim->update([](auto& o) { o.urlOpeningIgnored = true; }); },
                    QString("+15550300"),
                    false,
                    std::nullopt,
                    false,
                    {Kind::failedToFindUIElement, "messageBodyField"},
                    "FAILED: messageBodyField not found after 3 attempts",
                    true},
        FailureCase{"pasteboard_refuses",
                    [](World& w) {
                        w.h.sim->openConversation(w.direct);
                        w.h.sim->update([](auto& o) { o.pasteboardRefusesWrites = true; });
                    },
                    QString("+15550300"),
                    false,
                    std::nullopt,
                    false,
                    {Kind::failedToSetValue, "pasteboard write"},
                    // The pasteboard refuses the restore as well.
                    "FAILED: NSPasteboard.writeObjects([adaptiveGlyphAttrString]) returned false",
                    true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
