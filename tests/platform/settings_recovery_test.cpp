// Settings that survive damage: every write leaves a last good copy; a settings file that cannot
// be read is kept under a dated name, never written over, and the last good copy is used.

#include "platform/user_defaults.h"

#include "support/defaults_warnings.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <mutex>
#include <random>

using testing_support::ScratchDir;

namespace {

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

using Warnings = testing_support::DefaultsWarnings;

// A set-up installation: its location, device and switches.
void setUp(platform::UserDefaults& d) {
    d.setValue("crmLocationId", QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ"));
    d.setValue("tidewire.deviceId", QStringLiteral("5E1A0C3B-8F2D-4B7E-9A61-0D4C2F8B3E17"));
    d.setValue("messagesMonitoringEnabled", true);
    d.setValue("launchCount", QVariant::fromValue<qint64>(12));
}

void expectSetUp(const platform::UserDefaults& d) {
    EXPECT_EQ(d.stringValue("crmLocationId"), QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ"));
    EXPECT_EQ(d.stringValue("tidewire.deviceId"), QStringLiteral("5E1A0C3B-8F2D-4B7E-9A61-0D4C2F8B3E17"));
    EXPECT_EQ(d.boolValue("messagesMonitoringEnabled"), true);
    EXPECT_EQ(d.integerValue("launchCount"), 12);
}

QStringList keptAside(const ScratchDir& dir) { return QDir(dir.path()).entryList({"prefs.unreadable-*.json"}); }

}  // namespace

TEST(SettingsRecovery, AnUnreadableFileIsKeptAsideAndTheLastGoodCopyUsed) {
    std::mt19937 random(25);
    QByteArray noise(700, '\0');
    for (char& c : noise) c = char(random());
    const struct {
        const char* name;
        std::function<QByteArray(const QByteArray&)> damage;
        QString reason;
    } table[] = {
        {"cut in half", [](const QByteArray& b) { return b.left(b.size() / 2); }, "("},
        {"random bytes", [&](const QByteArray&) { return noise; }, "("},
        {"emptied", [](const QByteArray&) { return QByteArray(); }, "("},
        {"not an object", [](const QByteArray&) { return QByteArray("[1, 2, 3]"); }, "(not a JSON object)"},
        {"too large", [](const QByteArray& b) { return b + QByteArray(5000, ' '); }, "more than the limit of 4096"},
    };
    platform::UserDefaultsTuning tuning;
    tuning.maxFileBytes = 4096;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const QString path = dir.file("prefs.json");
        {
            platform::UserDefaults d(path, tuning);
            setUp(d);
        }
        EXPECT_EQ(readBytes(path), readBytes(dir.file("prefs.last-good.json")));
        const QByteArray damaged = row.damage(readBytes(path));
        writeBytes(path, damaged);

        Warnings warnings;
        {
            platform::UserDefaults d(path, tuning);
            expectSetUp(d);
            const auto notice = d.recoveryNotice();
            ASSERT_TRUE(notice.has_value());
            EXPECT_TRUE(notice->restoredFromLastGood);
            EXPECT_EQ(notice->unreadablePath, path);
            EXPECT_EQ(notice->lastGoodPath, dir.file("prefs.last-good.json"));
            const QStringList aside = keptAside(dir);
            ASSERT_EQ(aside.size(), 1) << QDir(dir.path()).entryList().join(' ').toStdString();
            EXPECT_TRUE(QRegularExpression(R"(^prefs\.unreadable-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json$)")
                            .match(aside.front())
                            .hasMatch())
                << aside.front().toStdString();
            EXPECT_EQ(notice->keptAs, dir.file(aside.front()));
            EXPECT_EQ(readBytes(notice->keptAs), damaged) << "kept as it was";
            d.synchronize();
            EXPECT_EQ(readBytes(path), readBytes(dir.file("prefs.last-good.json")))
                << "the settings file is whole again without waiting for a change";
            EXPECT_TRUE(platform::UserDefaults(path, tuning).stringValue("crmLocationId").has_value());
            d.setValue("launchCount", QVariant::fromValue<qint64>(13));
            d.synchronize();
            EXPECT_EQ(readBytes(notice->keptAs), damaged) << "never written over";
        }
        const QString text = warnings.text();
        EXPECT_TRUE(text.contains("UserDefaults.load() - cannot read " + path)) << text.toStdString();
        EXPECT_TRUE(text.contains(row.reason)) << text.toStdString();
        EXPECT_TRUE(text.contains("kept it as " + dir.file(keptAside(dir).value(0)))) << text.toStdString();
        EXPECT_TRUE(text.contains("restored the settings from the last good copy " + dir.file("prefs.last-good.json")))
            << text.toStdString();
        platform::UserDefaults again(path, tuning);
        EXPECT_EQ(again.integerValue("launchCount"), 13);
        EXPECT_FALSE(again.recoveryNotice().has_value());
    }
}

// Both files damaged: both are kept aside, the store starts empty and says there was no good copy.
TEST(SettingsRecovery, WithoutAGoodCopyBothFilesAreKeptAndTheStoreStartsEmpty) {
    ScratchDir dir;
    const QString path = dir.file("prefs.json");
    writeBytes(path, "{\"crmLocationId\": {\"t\": \"str");
    writeBytes(dir.file("prefs.last-good.json"), "\x01\x02garbage");
    Warnings warnings;
    platform::UserDefaults d(path);
    EXPECT_FALSE(d.contains("crmLocationId"));
    const auto notice = d.recoveryNotice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_FALSE(notice->restoredFromLastGood);
    EXPECT_EQ(keptAside(dir).size(), 1);
    EXPECT_EQ(QDir(dir.path()).entryList({"prefs.last-good.unreadable-*.json"}).size(), 1);
    EXPECT_TRUE(warnings.text().contains("no good copy of the settings; starting without them"))
        << warnings.text().toStdString();
    d.setValue("crmLocationId", QStringLiteral("loc-new"));
    d.synchronize();
    EXPECT_EQ(platform::UserDefaults(path).stringValue("crmLocationId"), QStringLiteral("loc-new"));
    EXPECT_EQ(platform::UserDefaults(dir.file("prefs.last-good.json")).stringValue("crmLocationId"),
              QStringLiteral("loc-new"));
}

// A crash or a full disk may leave either file cut at any byte. After each of a series of
// committed states, every cut of either file still loads that whole state.
TEST(SettingsRecovery, ACutAtEveryOffsetKeepsEveryCommittedChange) {
    ScratchDir live;
    const QString path = live.file("prefs.json");
    platform::UserDefaults store(path);
    setUp(store);
    int checked = 0;
    for (int step = 1; step <= 4; ++step) {
        store.setValue(QStringLiteral("MessagesMonitor.lastDeliveredRowId"), QVariant::fromValue<qint64>(step * 100));
        store.setValue(QStringLiteral("note %1").arg(step), QStringLiteral("é ✓ %1").arg(step));
        store.synchronize();
        const QByteArray main = readBytes(path);
        const QByteArray copy = readBytes(live.file("prefs.last-good.json"));
        ASSERT_EQ(main, copy);
        for (const bool cutTheCopy : {false, true}) {
            const QByteArray& whole = cutTheCopy ? copy : main;
            for (qsizetype cut = 0; cut < whole.size(); ++cut) {
                ScratchDir dir;
                writeBytes(dir.file("prefs.json"), cutTheCopy ? main : main.left(cut));
                writeBytes(dir.file("prefs.last-good.json"), cutTheCopy ? copy.left(cut) : copy);
                Warnings quiet;
                platform::UserDefaults d(dir.file("prefs.json"));
                const bool ok =
                    d.integerValue("MessagesMonitor.lastDeliveredRowId") == step * 100 &&
                    d.stringValue(QStringLiteral("note %1").arg(step)) == QStringLiteral("é ✓ %1").arg(step) &&
                    d.stringValue("crmLocationId") == QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ");
                ASSERT_TRUE(ok) << "step " << step << (cutTheCopy ? ", copy" : ", settings") << " cut at " << cut;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000);
}
