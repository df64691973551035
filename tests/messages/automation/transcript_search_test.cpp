// The transcript searches against the simulated Messages: the duplicate-body gate, page
// signatures, paging down to the end and up into older messages, and the timing lines.

#include "messages/automation/transcript_search.h"
#include "support/log_capture.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace MessagesUIAutomation;
using automation_testing::pageOf;
using automation_testing::WindowHarness;
namespace ax = platform::ax;

namespace {

struct GateCase {
    const char* name;
    QStringList messages;
    std::optional<TapbackNeighbors> neighbors;
    std::optional<int> expected;  // index of the message whose bubble is returned
    const char* logged;           // a line fragment that must be logged ("" for none)
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, ScoresMatchesByTheirNeighbours) {
    const GateCase& c = GetParam();
    WindowHarness h(pageOf(20));
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, c.messages);
    ASSERT_TRUE(h.sim->openConversation(chat));
    const auto transcript = findElement(h.app(), isTranscriptCollectionView);
    ASSERT_TRUE(transcript);
    testing_support::LogCapture log;
    const PageScan scan = scanTranscript("ok", *transcript, c.neighbors);
    if (c.expected) {
        EXPECT_EQ(scan.bubble, h.sim->bubbleElement(rows[size_t(*c.expected)]));
    } else {
        EXPECT_FALSE(scan.bubble);
    }
    EXPECT_TRUE(scan.signature.startsWith(QString::number(c.messages.size()) + "|")) << scan.signature.toStdString();
    if (*c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.text().toStdString();
    }
}

const QStringList kTwoOks{"a", "ok", "b", "c", "ok", "d"};

INSTANTIATE_TEST_SUITE_P(
    Table, GateTest,
    ::testing::Values(
        GateCase{"NoEvidenceTakesTheLast", kTwoOks, std::nullopt, 4, ""},
        GateCase{"OneOccurrenceTakesTheLast", kTwoOks, TapbackNeighbors{"a", std::nullopt, 1}, 4, ""},
        GateCase{"NoNeighboursTakesTheLast", kTwoOks, TapbackNeighbors{std::nullopt, std::nullopt, 2}, 4, ""},
        GateCase{"UpperMatchByPrev", kTwoOks, TapbackNeighbors{"a", std::nullopt, 2}, 1,
                 "scanTranscript: #146 GATE ok — neighbor-verified (occ=2, 2 page-match(es), idx 1, score 1)"},
        GateCase{"BothNeighboursScoreTwo", kTwoOks, TapbackNeighbors{"c", "d", 2}, 4, "idx 4, score 2)"},
        GateCase{"NeitherNeighbourHolds", kTwoOks, TapbackNeighbors{"zz", "yy", 3}, std::nullopt,
                 "scanTranscript: #146 GATE held — 2 body-match(es) on page but neighbors don't corroborate (occ=3); "
                 "skipping page"},
        GateCase{"EqualScoresTakeTheLater", QStringList{"a", "ok", "a", "ok"}, TapbackNeighbors{"a", std::nullopt, 2},
                 3, "idx 3, score 1)"},
        GateCase{"FirstBubbleScoresOnlyByNext", QStringList{"ok", "x", "ok"}, TapbackNeighbors{"zz", "x", 2}, 0,
                 "idx 0, score 1)"},
        GateCase{"LastBubbleScoresOnlyByPrev", QStringList{"ok", "x", "ok"}, TapbackNeighbors{"x", "zz", 2}, 2,
                 "idx 2, score 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscriptSearch, FindLatestBubbleTakesTheLastExactMatchAndLogsAMiss) {
    WindowHarness h(pageOf(20));
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, {"see you", "a", "see you soon", "see you"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    // The later "see you soon" only contains the text: the latest exact body wins.
    EXPECT_EQ(findLatestBubble(h.app(), "see you"), h.sim->bubbleElement(rows[3]));
    {
        testing_support::LogCapture log;
        // Only containing bubbles in view: none is taken, the exact one may be out of view.
        EXPECT_FALSE(findLatestBubble(h.app(), "see"));
        EXPECT_TRUE(
            log.contains("findLatestBubble: 3 bubble(s) only contain \"see\"; not taking one while the exact "
                         "body may be out of view"))
            << log.text().toStdString();
    }
    testing_support::LogCapture log;
    EXPECT_FALSE(findLatestBubble(h.app(), QString::fromUtf8("h\xC3\xA9")));
    EXPECT_TRUE(
        log.contains("findLatestBubble: looking for \"h\xC3\xA9\" (hex: 68 E9); scanned 4 Sticker bubbles, "
                     "no contains-match. Bubble descs: [\"see you\", \"a\", \"see you soon\", \"see you\"]"))
        << log.text().toStdString();
}

QStringList numbered(int count) {
    QStringList out;
    for (int i = 0; i < count; ++i) out << QStringLiteral("message %1").arg(i, 3, 10, QLatin1Char('0'));
    return out;
}

std::optional<Element> scroll(const QString& text, int maxDown, int maxUp,
                              std::optional<TapbackNeighbors> neighbors = std::nullopt) {
    const Element app = ax::accessibility()->applicationElement(
        ax::accessibility()->runningApplications(kMessagesBundleIdentifier).front().pid);
    return testing_support::await(scrollTranscript(text, app, maxDown, maxUp, neighbors));
}

const QRegularExpression kTimingLine(
    "^\\[axperf\\] page=(\\d+) dir=([a-z-]+) t_scan_ms=\\d+\\.\\d elements=(\\d+) ipc_calls=(\\d+) "
    "us_per_ipc=\\d+\\.\\d t_scroll_ms=\\d+\\.\\d t_settle_ms=(\\d+) found=(true|false)( scroll_err=-?\\d+)?$");

// page, direction, found of each timing line, checking the line's form and counters.
QStringList timings(testing_support::LogCapture& log) {
    QStringList out;
    for (const QString& line : log.matching("[axperf] page=")) {
        const auto m = kTimingLine.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        if (!m.hasMatch()) continue;
        // Three reads per element visited and one children read for each.
        EXPECT_EQ(m.captured(4).toLongLong(), 4 * m.captured(3).toLongLong()) << line.toStdString();
        out << m.captured(1) + " " + m.captured(2) + " " + m.captured(6) + m.captured(7);
    }
    return out;
}

TEST(TranscriptSearch, AtTheBottomThreeUnchangedPagesEndTheDownPhase) {
    WindowHarness h(pageOf(5));
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, numbered(30));
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    EXPECT_FALSE(scroll("absent", 100, 2));
    EXPECT_EQ(timings(log), (QStringList{"1 down false", "2 down false", "3 down false", "3 down-bottom false",
                                         "1 up false", "2 up false", "2 up-final false"}));
    EXPECT_TRUE(
        log.contains("  scrollTranscript: DOWN viewport stable for 3 pages after 3 scroll(s) — at bottom, "
                     "switching to UP phase early (#146)"));
    EXPECT_TRUE(log.contains("  scrollTranscript: bubble not found after 100 DOWN + 2 UP scrolls"));
}

TEST(TranscriptSearch, OlderMessagesAreFoundPagingUp) {
    WindowHarness h(pageOf(5));
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, numbered(30));
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    const auto found = scroll("message 002", 100, 100);
    EXPECT_EQ(found, h.sim->bubbleElement(rows[2]));
    EXPECT_EQ(h.sim->firstVisibleBubble(), 0);
    EXPECT_TRUE(log.contains("  scrollTranscript: bubble found after 5 UP scroll(s) (post-bottom)"));
    EXPECT_EQ(timings(log).last(), "5 up true");
}

TEST(TranscriptSearch, AVisibleBubbleIsFoundOnTheFirstScan) {
    WindowHarness h(pageOf(5));
    const QString chat = h.addDirectChat("+15550001");
    const auto rows = h.addMessages(chat, numbered(3));
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    const auto found = scroll("message 001", 100, 100);
    EXPECT_EQ(found, h.sim->bubbleElement(rows[1]));
    EXPECT_EQ(timings(log), QStringList{"0 down true"});
    EXPECT_TRUE(log.contains("  scrollTranscript: bubble found after 0 DOWN scroll(s)"));
}

TEST(TranscriptSearch, FailedScrollsEndTheirPhaseAndTheFinalWarningNamesTheLimits) {
    WindowHarness h(pageOf(5));
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, numbered(10));
    ASSERT_TRUE(h.sim->openConversation(chat));
    h.sim->failAction("AXScrollDownByPage", ax::kFailure);
    h.sim->failAction("AXScrollUpByPage", ax::kCannotComplete);
    testing_support::LogCapture log;
    EXPECT_FALSE(scroll("absent", 7, 9));
    EXPECT_EQ(timings(log),
              (QStringList{"1 down false scroll_err=-25200", "1 up false scroll_err=-25204", "9 up-final false"}));
    EXPECT_TRUE(log.contains("  scrollTranscript(down): AXScrollDownByPage returned -25200 on attempt 1"));
    EXPECT_TRUE(log.contains("  scrollTranscript(up): AXScrollUpByPage returned -25204 on attempt 1"));
    EXPECT_TRUE(log.contains("  scrollTranscript: bubble not found after 7 DOWN + 9 UP scrolls"));
}

TEST(TranscriptSearch, EmptyPagesNeverCountAsUnchanged) {
    WindowHarness h(pageOf(5));
    const QString chat = h.addDirectChat("+15550001");
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    EXPECT_FALSE(scroll("absent", 4, 1));
    EXPECT_EQ(timings(log), (QStringList{"1 down false", "2 down false", "3 down false", "4 down false", "1 up false",
                                         "1 up-final false"}));
    EXPECT_FALSE(log.contains("viewport stable"));
}

TEST(TranscriptSearch, WithoutATranscriptNothingIsSearched) {
    messages_sim::AppOptions o;
    o.transcriptPresent = false;
    WindowHarness h(o);
    const QString chat = h.addDirectChat("+15550001");
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    EXPECT_FALSE(scroll("absent", 4, 4));
    EXPECT_TRUE(log.contains("  scrollTranscript: TranscriptCollectionView not found"));
    EXPECT_TRUE(log.matching("[axperf]").isEmpty());
}

}  // namespace
