// Writing a sticker into the stickers database: the rows and values written, the pruning of the
// sticker injected before, the key counters, and that every failure leaves the store as it was
// (a failing insert, a missing key counter, a broken table, a locked store, bad image bytes).

#include "messages/automation/sticker_drawer.h"
#include "messages/automation/ax_primitives.h"
#include "platform/media/sticker_images.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/stickers_db_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <functional>

namespace {

using media_fixtures::Picture;
using testing_support::StickersDbFixture;
using namespace MessagesUIAutomation;

const QStringList kRoles{"com.apple.stickers.role.still",
                         "com.apple.stickers.role.stillVariant_320",
                         "com.apple.stickers.role.stillVariant_160",
                         "com.apple.stickers.role.keyboard",
                         "com.apple.stickers.role.stillVariant_96",
                         "com.apple.stickers.role.stillVariant_64",
                         "com.apple.stickers.role.stillVariant_40"};
const QList<int> kSides{768, 320, 160, 100, 96, 64, 40};
const QList<int> kIndexes{0, 2, 3, 1, 4, 5, 6};

struct DrawerTest : ::testing::Test {
    testing_support::ScopedHome home;
    testing_support::ScratchDir dir;
    QByteArray png;

    DrawerTest() {
        const QString path = dir.file("sticker.png");
        EXPECT_TRUE(media_fixtures::writePNG(path, Picture::split(200, 100, 0xff8000ff, 0x0080ffff), true));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        png = f.readAll();
    }
    ~DrawerTest() override { setTuning(AutomationTuning{}); }
};

double referenceNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978'307'200.0; }

TEST_F(DrawerTest, AnEmptyStoreGetsOneStickerAndItsSevenRenderings) {
    StickersDbFixture store({}, {.stickerMax = 0, .representationMax = 40});
    ASSERT_EQ(store.path(),
              home.path() + "/Library/Group Containers/com.apple.stickersd.group/Stickers/stickers.stickerdb");
    testing_support::LogCapture log;
    const double before = referenceNow();
    const std::optional<QUuid> uuid = injectStickerIntoDrawer(png, "Thumbs");
    const double after = referenceNow();
    ASSERT_TRUE(uuid) << log.text().toStdString();
    const QString uuidText = uuid->toString(QUuid::WithoutBraces).toUpper();

    const auto stickers = store.stickers();
    ASSERT_EQ(stickers.size(), 1u);
    const auto& s = stickers[0];
    EXPECT_EQ(s.pk, 1);
    EXPECT_EQ(s.ent, 2);
    EXPECT_EQ(s.opt, 1);
    EXPECT_EQ(s.byteCount, png.size());
    EXPECT_GE(s.creationDate, before - 1);
    EXPECT_LE(s.creationDate, after + 1);
    EXPECT_EQ(s.lastUsedDate, s.creationDate);
    EXPECT_EQ(s.libraryIndex, 1024.0);
    EXPECT_EQ(s.externalUri, "sticker:///user/identifier/" + uuidText);
    EXPECT_EQ(s.sanitizedPrompt, "tidewire-injected: Thumbs");
    EXPECT_EQ(s.searchText, "tidewire-injected: Thumbs");
    EXPECT_EQ(s.identifier, uuid->toRfc4122());
    EXPECT_TRUE(s.metadataIsNull);
    EXPECT_EQ(s.accessibilityName, "");
    EXPECT_EQ(s.name, "");

    const auto reps = store.representations();
    ASSERT_EQ(reps.size(), 7u);
    QSet<QByteArray> identifiers;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(kRoles[i].toStdString());
        const auto& r = reps[size_t(i)];
        EXPECT_EQ(r.pk, 41 + i);  // in table order after the counter's 40
        EXPECT_EQ(r.ent, 1);
        EXPECT_EQ(r.role, kRoles[i]);
        EXPECT_EQ(r.index, kIndexes[i]);
        EXPECT_EQ(r.isPreferred, i == 0 ? 1 : 0);
        EXPECT_EQ(r.sticker, 1);
        EXPECT_EQ(r.sizeH, kSides[i]);
        EXPECT_EQ(r.sizeW, kSides[i]);
        EXPECT_EQ(r.uti, "public.heic");
        EXPECT_EQ(r.identifier.size(), 16);
        identifiers.insert(r.identifier);
        EXPECT_EQ(r.byteCount, r.data.size());
        // The 200 x 100 picture is stretched onto the square.
        const auto info = sticker_images::readHEIC(r.data, nullptr);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, kSides[i]);
        EXPECT_EQ(info->height, kSides[i]);
    }
    EXPECT_EQ(identifiers.size(), 7);
    EXPECT_EQ(store.primaryKeyMax(2), 1);
    EXPECT_EQ(store.primaryKeyMax(1), 47);
    EXPECT_TRUE(log.contains("injectStickerIntoDrawer: PK=1 uuid=" + uuidText + " libIndex=1024.0 reps=7 (" +
                             QString::number(png.size()) + "B src)"))
        << log.text().toStdString();
    EXPECT_FALSE(log.contains("pruned"));
}

TEST_F(DrawerTest, ASecondInjectionReplacesTheFirstAndKeepsTheUsersOwnStickers) {
    StickersDbFixture store;
    const auto first = injectStickerIntoDrawer(png, "One");
    ASSERT_TRUE(first);
    const std::int64_t own = store.addUserSticker("a cat, tidewire-injected: no", 5000);
    const std::int64_t ownWithMarkerLater = store.addUserSticker("my tidewire-injected: sticker", 10);

    testing_support::LogCapture log;
    const auto second = injectStickerIntoDrawer(png, "Two");
    ASSERT_TRUE(second) << log.text().toStdString();
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(log.contains("injectStickerIntoDrawer: pruned 1 prior tidewire sticker(s) + 7 representation(s)"));

    const auto stickers = store.stickers();
    ASSERT_EQ(stickers.size(), 3u);
    EXPECT_EQ(stickers[0].pk, own);
    EXPECT_EQ(stickers[1].pk, ownWithMarkerLater);
    EXPECT_EQ(stickers[2].pk, 4);
    EXPECT_EQ(stickers[2].sanitizedPrompt, "tidewire-injected: Two");
    EXPECT_EQ(stickers[2].libraryIndex, 5000.0 + 1024.0);
    const auto reps = store.representations();
    ASSERT_EQ(reps.size(), 9u);  // one of each own sticker, seven of the new one
    for (const auto& r : reps) EXPECT_TRUE(r.sticker == own || r.sticker == ownWithMarkerLater || r.sticker == 4);
    EXPECT_EQ(store.primaryKeyMax(2), 4);
    EXPECT_EQ(store.primaryKeyMax(1), 7 + 2 + 7);
}

struct FailureCase {
    const char* name;
    std::function<void(StickersDbFixture&, DrawerTest&)> plant;
    QByteArray (*bytes)(const DrawerTest&);
    const char* logged;
};

class DrawerFailureTest : public DrawerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DrawerFailureTest, LeavesTheStoreAsItWas) {
    const FailureCase& c = GetParam();
    StickersDbFixture store;
    ASSERT_TRUE(injectStickerIntoDrawer(png, "Earlier"));
    store.addUserSticker("own", 3);
    c.plant(store, *this);
    const auto stickersBefore = store.stickers();
    const auto repsBefore = store.representations();
    const auto maxBefore = std::make_pair(store.primaryKeyMax(1), store.primaryKeyMax(2));

    testing_support::LogCapture log;
    EXPECT_FALSE(injectStickerIntoDrawer(c.bytes ? c.bytes(*this) : png, "Later"));
    EXPECT_TRUE(log.contains(c.logged)) << log.text().toStdString();
    store.releaseWriteLock();
    store.waitForLockRelease();

    const auto stickersAfter = store.stickers();
    ASSERT_EQ(stickersAfter.size(), stickersBefore.size());
    for (size_t i = 0; i < stickersAfter.size(); ++i) {
        EXPECT_EQ(stickersAfter[i].pk, stickersBefore[i].pk);
        EXPECT_EQ(stickersAfter[i].sanitizedPrompt, stickersBefore[i].sanitizedPrompt);
    }
    EXPECT_EQ(store.representations().size(), repsBefore.size());
    EXPECT_EQ(std::make_pair(store.primaryKeyMax(1), store.primaryKeyMax(2)), maxBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Drawer, DrawerFailureTest,
    ::testing::Values(
        FailureCase{"not_an_image", [](StickersDbFixture&, DrawerTest&) {},
                    [](const DrawerTest&) { return QByteArray("this is no picture at all"); },
                    "injectStickerIntoDrawer: source image decode failed (25 bytes)"},
        FailureCase{"too_many_bytes",
                    [](StickersDbFixture&, DrawerTest& t) {
                        AutomationTuning tuning;
                        tuning.maxStickerBytes = t.png.size() - 1;
                        setTuning(tuning);
                    },
                    nullptr, "injectStickerIntoDrawer: source image decode failed ("},
        FailureCase{"failing_representation_insert",
                    [](StickersDbFixture& s, DrawerTest&) {
                        s.exec(
                            "CREATE TRIGGER planted BEFORE INSERT ON ZMANAGEDREPRESENTATION WHEN NEW.ZROLE = "
                            "'com.apple.stickers.role.stillVariant_96' BEGIN SELECT RAISE(ABORT, 'planted'); END");
                    },
                    nullptr,
                    "injectStickerIntoDrawer: representation 4 (com.apple.stickers.role.stillVariant_96) INSERT "
                    "failed: planted"},
        FailureCase{"failing_sticker_insert",
                    [](StickersDbFixture& s, DrawerTest&) {
                        s.exec(
                            "CREATE TRIGGER planted BEFORE INSERT ON ZMANAGEDSTICKER BEGIN SELECT RAISE(ABORT, "
                            "'no room'); END");
                    },
                    nullptr, "injectStickerIntoDrawer: sticker INSERT failed: no room"},
        FailureCase{"missing_sticker_key_counter",
                    [](StickersDbFixture& s, DrawerTest&) { s.exec("DELETE FROM Z_PRIMARYKEY WHERE Z_ENT = 2"); },
                    nullptr,
                    "injectStickerIntoDrawer: Z_PRIMARYKEY update changed 0 rows instead of 1 (UPDATE Z_PRIMARYKEY "
                    "SET Z_MAX = 1 WHERE Z_ENT = 2)"},
        // The representations are deleted first: their rows come back with the rollback.
        FailureCase{"failing_sticker_prune",
                    [](StickersDbFixture& s, DrawerTest&) {
                        s.exec(
                            "CREATE TRIGGER planted BEFORE DELETE ON ZMANAGEDSTICKER BEGIN SELECT RAISE(ABORT, "
                            "'held'); END");
                    },
                    nullptr, "injectStickerIntoDrawer: pruning prior stickers failed: held"},
        FailureCase{"locked_store",
                    [](StickersDbFixture& s, DrawerTest&) {
                        AutomationTuning tuning;
                        tuning.stickerDatabaseBusyTimeout = std::chrono::milliseconds(100);
                        setTuning(tuning);
                        s.holdWriteLock();  // until the call has failed
                    },
                    nullptr, "injectStickerIntoDrawer: BEGIN IMMEDIATE failed: database is locked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DrawerTest, ALockHeldBrieflyIsWaitedFor) {
    StickersDbFixture store;
    AutomationTuning tuning;
    tuning.stickerDatabaseBusyTimeout = std::chrono::seconds(10);
    setTuning(tuning);
    store.holdWriteLock(std::chrono::milliseconds(300));
    EXPECT_TRUE(injectStickerIntoDrawer(png, "Patient"));
    store.waitForLockRelease();
    EXPECT_EQ(store.stickers().size(), 1u);
}

TEST_F(DrawerTest, NoStoreIsNeverCreated) {
    AutomationTuning tuning;
    tuning.stickerDatabasePath = dir.file("elsewhere/stickers.stickerdb");
    setTuning(tuning);
    testing_support::LogCapture log;
    EXPECT_FALSE(injectStickerIntoDrawer(png, "Nowhere"));
    EXPECT_TRUE(log.contains("injectStickerIntoDrawer: sqlite3_open_v2 failed for " + tuning.stickerDatabasePath));
    EXPECT_FALSE(QFile::exists(tuning.stickerDatabasePath));
    // The configured place is the one written to.
    StickersDbFixture store(tuning.stickerDatabasePath);
    EXPECT_TRUE(injectStickerIntoDrawer(png, "Somewhere"));
    EXPECT_EQ(store.stickers().size(), 1u);
}

}  // namespace
