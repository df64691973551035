#include "platform/files.h"
#include "platform/grapheme_clusters.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/user_defaults.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <unicode/ubrk.h>

#include <random>

#include <sys/stat.h>
#include <unistd.h>

using testing_support::ScratchDir;

TEST(UserDefaults, ValuesKeepTheirTypesAcrossARestart) {
    ScratchDir scratch;
    const QString file = scratch.file("prefs.json");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123LL, Qt::UTC);
    const qint64 big = (qint64(1) << 62) + 1;  // not representable as a double
    {
        platform::UserDefaults d(file);
        d.setValue("flag", true);
        d.setValue("row", QVariant::fromValue<qint64>(big));
        d.setValue("small", 7);
        d.setValue("ratio", 0.25);
        d.setValue("name", QStringLiteral("loc-1"));
        d.setValue("when", when);
        d.setValue("blob", QByteArray("\x00\x01\xff", 3));
        d.setValue("list", QVariantList{1, QStringLiteral("two"), false});
        d.setValue("map", QVariantMap{{"inner", QVariantMap{{"n", 3.5}}}, {"s", QStringLiteral("x")}});
        d.setValue("gone", 1);
        d.remove("gone");
    }
    platform::UserDefaults d(file);
    EXPECT_EQ(d.boolValue("flag"), true);
    EXPECT_FALSE(d.integerValue("flag").has_value()) << "a Boolean is not a number";
    EXPECT_EQ(d.integerValue("row"), big);
    EXPECT_EQ(d.integerValue("small"), 7);
    EXPECT_EQ(d.doubleValue("ratio"), 0.25);
    EXPECT_EQ(d.stringValue("name"), QStringLiteral("loc-1"));
    EXPECT_FALSE(d.boolValue("name").has_value());
    EXPECT_EQ(d.value("when").toDateTime(), when);
    EXPECT_EQ(d.dataValue("blob"), QByteArray("\x00\x01\xff", 3));
    const QVariantList list = d.value("list").toList();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].typeId(), QMetaType::LongLong);
    EXPECT_EQ(list[1].typeId(), QMetaType::QString);
    EXPECT_EQ(list[2].typeId(), QMetaType::Bool);
    EXPECT_EQ(d.value("map").toMap()["inner"].toMap()["n"].typeId(), QMetaType::Double);
    EXPECT_FALSE(d.contains("gone"));
    EXPECT_FALSE(d.value("missing").isValid());
    EXPECT_EQ(d.boolOr("missing", false), false);
    EXPECT_EQ(d.boolOr("name", false), false);
}

TEST(UserDefaults, UpdateIsAtomicAcrossThreads) {
    ScratchDir scratch;
    platform::UserDefaults d(scratch.file("prefs.json"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&d] {
            for (int i = 0; i < 50; ++i)
                d.update("count", [](const QVariant& v) { return QVariant::fromValue<qint64>(v.toLongLong() + 1); });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(platform::UserDefaults(scratch.file("prefs.json")).integerValue("count"), 200);
}

TEST(UserDefaults, UnreadableFileStartsEmpty) {
    ScratchDir scratch;
    QFile f(scratch.file("prefs.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    platform::UserDefaults d(scratch.file("prefs.json"));
    EXPECT_FALSE(d.contains("anything"));
    d.setValue("k", true);
    EXPECT_EQ(platform::UserDefaults(scratch.file("prefs.json")).boolValue("k"), true);
}

TEST(Paths, FollowHomeInTheMacLayout) {
    testing_support::ScopedHome home;
    EXPECT_EQ(platform::paths::logsDirectory("Tidewire"), home.path() + "/Library/Logs/Tidewire");
    EXPECT_EQ(platform::paths::applicationSupport("Tidewire"), home.path() + "/Library/Application Support/Tidewire");
    EXPECT_EQ(platform::paths::chatDatabase(), home.path() + "/Library/Messages/chat.db");
}

TEST(Files, PrivateDirectoriesAndExclusiveCreation) {
    ScratchDir scratch;
    const QString dir = platform::paths::privateTemporaryDirectory("unit");
    ASSERT_FALSE(dir.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symlink in place of the folder is refused, not followed.
    const QString link = scratch.file("link");
    ASSERT_EQ(::symlink(QFile::encodeName(scratch.path()).constData(), QFile::encodeName(link).constData()), 0);
    QString error;
    EXPECT_FALSE(platform::files::ensurePrivateDirectory(link, &error));
    EXPECT_FALSE(error.isEmpty());

    // Exclusive creation never writes through an existing name or a symlink.
    const QString target = scratch.file("target");
    EXPECT_TRUE(platform::files::createExclusive(target, "one"));
    EXPECT_FALSE(platform::files::createExclusive(target, "two"));
    const QString fileLink = scratch.file("file-link");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(fileLink).constData()), 0);
    EXPECT_FALSE(platform::files::createExclusive(fileLink, "three"));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("one"));

    const QString a = platform::files::createUniqueFile(scratch.path(), "out", "wav");
    const QString b = platform::files::createUniqueFile(scratch.path(), "out", "wav");
    EXPECT_EQ(QFileInfo(a).fileName(), "out.wav");
    EXPECT_EQ(QFileInfo(b).fileName(), "out-2.wav");
}

TEST(Process, ReportsStatusOutputAndKillsOnTimeout) {
    const auto ok = platform::runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"});
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 4);
    EXPECT_EQ(ok.standardOutput, QByteArray("out\n"));
    EXPECT_EQ(ok.standardError, QByteArray("err\n"));

    QElapsedTimer timer;
    timer.start();
    platform::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(200);
    const auto hung = platform::runProcess("/bin/sleep", {"30"}, options);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_FALSE(hung.succeeded());
    EXPECT_LT(timer.elapsed(), 10'000);

    const auto missing = platform::runProcess("/nonexistent/tool", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.launchError.isEmpty());
}

TEST(SystemInfo, PlatformUUIDFormat) {
    ScratchDir scratch;
    const struct {
        const char* content;
        std::optional<QString> expected;
    } table[] = {
        // An id derived from the machine id by a keyed hash (values from an independent HMAC-SHA256),
        // never the machine id itself; upper- and lower-case files name the same machine.
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", QStringLiteral("6B01CB2E-41FF-439B-A978-029AFBA390CF")},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", QStringLiteral("6B01CB2E-41FF-439B-A978-029AFBA390CF")},
        {"00000000000000000000000000000001\n", QStringLiteral("F160468F-4081-4625-A93C-C2B560557487")},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},
        {"not-an-id\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table) {
        QFile f(scratch.file("machine-id"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(row.content);
        f.close();
        EXPECT_EQ(platform::system::platformUUIDFromFile(scratch.file("machine-id")), row.expected) << row.content;
    }
    EXPECT_FALSE(platform::system::platformUUIDFromFile(scratch.file("absent")).has_value());
}

TEST(GraphemeClusters, WholeCharactersInAnyNeighbourhood) {
    const struct {
        QString text;
        QStringList clusters;
    } table[] = {
        {QStringLiteral("ab\r\nc"), {"a", "b", "\r\n", "c"}},
        {QStringLiteral("cafe\u0301"), {"c", "a", "f", "e\u0301"}},
        {QStringLiteral("❤️ न"), {"❤️", " ", "न"}},
        {QStringLiteral("👨‍👩‍👧न"), {"👨‍👩‍👧", "न"}},
        {QStringLiteral("1️⃣x"), {"1️⃣", "x"}},
        {QStringLiteral("🇫🇷🇩🇪👍🏽"), {"🇫🇷", "🇩🇪", "👍🏽"}},
        {QStringLiteral("\u0301a"), {"\u0301", "a"}},
        {QString(), {}},
    };
    for (const auto& row : table) {
        QStringList got;
        platform::text::forEachGraphemeCluster(row.text, [&](qsizetype start, qsizetype end) {
            got << row.text.mid(start, end - start);
        });
        EXPECT_EQ(got, row.clusters) << row.text.toStdString();
        EXPECT_EQ(platform::text::graphemeClusterCount(row.text), row.clusters.size());
    }
    // A long stretch without plain text between plain text.
    const QString flags = QStringLiteral("🇫🇷").repeated(1000);
    EXPECT_EQ(platform::text::graphemeClusterCount("a" + flags + "b"), 1002);
}

TEST(GraphemeClusters, AgreeWithTheBreakIteratorOnMixedText) {
    // Random text from pieces that meet every path: plain text, line breaks, lone emoji, emoji with
    // presentation selectors, skin tones, joiners and keycaps, flags, combining and spacing marks,
    // viramas, Hangul, prepended marks, controls and tags. Every cluster must match what the
    // break iterator finds on the whole text.
    const QStringList pieces = {
        "a", "Z", " ", ".", "é", "\r", "\n", "\r\n", "\t", "\u0085", "—", "“", "中", "Ж", "🙂", "❤", "\uFE0F",
        "\u0301", "\u0308", "👍", "\U0001F3FD", "\u200D", "\u20E3", "1", "🇫", "🇷", "न", "\u094D", "\u0947",
        "\u093F", "ᄀ", "ᅡ", "ᆨ", "가", "\u0600", "\U000E0067", "\U000E007F", "🏴", "\u00AD", "\uE000", "\u200B"};
    std::mt19937 random(20240601);
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* reference = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (int round = 0; round < 20000; ++round) {
        QString text;
        const int length = 1 + int(random() % 16);
        for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
        QList<qsizetype> expected;
        ubrk_setText(reference, QStringView(text).utf16(), int32_t(text.size()), &status);
        for (int32_t b = ubrk_following(reference, 0); b != UBRK_DONE; b = ubrk_next(reference)) expected << b;
        QList<qsizetype> got;
        platform::text::forEachGraphemeCluster(text, [&](qsizetype, qsizetype end) { got << end; });
        ASSERT_EQ(got, expected) << text.toStdString();
        ASSERT_EQ(platform::text::graphemeClusterCount(text), expected.size()) << text.toStdString();
    }
    ubrk_close(reference);
}
