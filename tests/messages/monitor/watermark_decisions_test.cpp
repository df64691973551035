#include "messages/monitor/watermark_decisions.h"

#include <gtest/gtest.h>

#include <climits>

using watermarks::BackfillDecision;
using watermarks::StartPlan;
using watermarks::StoredStream;

namespace {

struct StartCase {
    const char* name;
    StoredStream messages;
    StoredStream reactions;
    std::optional<std::int64_t> rewindMessagesTo;
    std::optional<std::int64_t> rewindReactionsTo;
    bool seedMessages;
    bool seedReactions;
    bool baseline;
    bool reactionBaseline;
};

const StartCase kStartCases[] = {
    // First run ever: both streams seed from HEAD and get delivered baselines.
    {"FirstRun", {0, {}}, {0, {}}, {}, {}, true, true, true, true},
    // An older install without delivered watermarks: no rewind, backlog checked, baselines seeded.
    {"UpgradeWithoutDelivered", {40, {}}, {7, {}}, {}, {}, false, false, true, true},
    // Delivered behind seen: rows were read but never confirmed, so seen moves back.
    {"RewindBoth", {50, 45}, {9, 3}, 45, 3, false, false, false, false},
    // A rewind to 0 is a recovery, never a first run: no seeding from HEAD.
    {"RewindToZeroIsNotFirstRun", {5, 0}, {2, 0}, 0, 0, false, false, false, false},
    // Delivered at or ahead of seen never moves seen forward.
    {"DeliveredAheadKeepsSeen", {10, 12}, {4, 4}, {}, {}, false, false, false, false},
    // Seen 0 with a delivered 0 stored: a first run for that stream, but its baseline exists.
    {"ZeroWithStoredDelivered", {0, 0}, {0, 0}, {}, {}, true, true, false, false},
    // The streams decide independently.
    {"MixedStreams", {0, {}}, {8, 6}, {}, 6, true, false, true, false},
};

class StartPlanTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartPlanTable, Plans) {
    const StartCase& c = GetParam();
    const StartPlan plan = watermarks::planStart(c.messages, c.reactions);
    EXPECT_EQ(plan.rewindMessagesTo, c.rewindMessagesTo);
    EXPECT_EQ(plan.rewindReactionsTo, c.rewindReactionsTo);
    EXPECT_EQ(plan.seedMessagesFromHead, c.seedMessages);
    EXPECT_EQ(plan.seedReactionsFromHead, c.seedReactions);
    EXPECT_EQ(plan.seedDeliveredBaseline, c.baseline);
    EXPECT_EQ(plan.seedDeliveredReactionBaseline, c.reactionBaseline);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartPlanTable, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BackfillCase {
    const char* name;
    std::int64_t watermark;
    std::int64_t head;
    std::int64_t pending;
    std::optional<double> oldestAgeSeconds;  // before `now`
    BackfillDecision::Kind kind;
    double expectedAge;
};

constexpr double kNow = 1'700'000'000.0;
constexpr std::int64_t kMaxRows = 200;
constexpr double kMaxAge = 86400.0;

const BackfillCase kBackfillCases[] = {
    {"AtHead", 100, 100, 0, {}, BackfillDecision::Kind::upToDate, 0},
    {"AheadOfHead", 120, 100, 0, {}, BackfillDecision::Kind::upToDate, 0},
    {"SmallRecentBacklog", 90, 100, 10, 3600.0, BackfillDecision::Kind::proceed, 3600.0},
    // The thresholds themselves still proceed; one past either skips.
    {"RowsAtThreshold", 0, 500, kMaxRows, 60.0, BackfillDecision::Kind::proceed, 60.0},
    {"RowsPastThreshold", 0, 500, kMaxRows + 1, 60.0, BackfillDecision::Kind::skip, 60.0},
    {"AgeAtThreshold", 90, 100, 10, kMaxAge, BackfillDecision::Kind::proceed, kMaxAge},
    {"AgePastThreshold", 90, 100, 10, kMaxAge + 1, BackfillDecision::Kind::skip, kMaxAge + 1},
    // Without a date the age counts as 0: only the row count decides.
    {"NoDate", 90, 100, 10, {}, BackfillDecision::Kind::proceed, 0},
    // A date in the future (clock skew) never skips on age.
    {"FutureDate", 90, 100, 10, -500.0, BackfillDecision::Kind::proceed, -500.0},
};

class BackfillTable : public ::testing::TestWithParam<BackfillCase> {};

TEST_P(BackfillTable, Decides) {
    const BackfillCase& c = GetParam();
    watermarks::Backlog backlog;
    backlog.pendingRows = c.pending;
    if (c.oldestAgeSeconds) backlog.oldestPendingDate = kNow - *c.oldestAgeSeconds;
    const BackfillDecision d = watermarks::decideBackfill(c.watermark, c.head, backlog, kNow, kMaxRows, kMaxAge);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_DOUBLE_EQ(d.oldestPendingAgeSeconds, c.expectedAge);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackfillTable, ::testing::ValuesIn(kBackfillCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoredRowId, ReadsNumbersAndRejectsTheRest) {
    const qint64 big = (qint64(1) << 62) + 1;
    EXPECT_EQ(watermarks::rowIdOf(QVariant::fromValue<qint64>(big)), big);
    EXPECT_EQ(watermarks::rowIdOf(QVariant(42)), 42);
    EXPECT_EQ(watermarks::rowIdOf(QVariant::fromValue<qulonglong>(7)), 7);
    EXPECT_EQ(watermarks::rowIdOf(QVariant::fromValue<qulonglong>(qulonglong(LLONG_MAX) + 1)), std::nullopt);
    EXPECT_EQ(watermarks::rowIdOf(QVariant(12.9)), 12);
    EXPECT_EQ(watermarks::rowIdOf(QVariant(1e19)), std::nullopt);
    EXPECT_EQ(watermarks::rowIdOf(QVariant(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(watermarks::rowIdOf(QVariant(QStringLiteral("12"))), std::nullopt);
    EXPECT_EQ(watermarks::rowIdOf(QVariant()), std::nullopt);
}

}  // namespace
