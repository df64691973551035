// Attachment file lookup: paths in query order, waits for files still being written, voice notes.

#include "messages/monitor/inbound_attachments.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "support/chat_db_fixture.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

using testing_support::ChatDbFixture;
using testing_support::LogCapture;

namespace {

MonitorTuning fast() {
    MonitorTuning t;
    t.fileLandInterval = std::chrono::milliseconds(10);
    return t;
}

void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

class InboundAttachmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(dir());
        db = std::make_unique<ChatDbFixture>(platform::paths::chatDatabase());
        conn = chatdb::Connection::open(db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
        row = db->addMessage(ChatDbFixture::Message{});
    }
    QString dir() const { return platform::paths::messagesDirectory() + "/Attachments/aa/01"; }
    void attach(const std::optional<QString>& name) {
        ChatDbFixture::Attachment a;
        a.filename = name;
        db->addAttachment(row, a);
    }
    testing_support::ScopedHome home;
    std::unique_ptr<ChatDbFixture> db;
    std::unique_ptr<chatdb::Connection> conn;
    std::int64_t row = 0;
};

}  // namespace

TEST_F(InboundAttachmentsTest, ExistingFilesComeBackAtOnceInQueryOrder) {
    write(dir() + "/b.jpg", "b");
    write(dir() + "/a.jpg", "a");
    attach(QStringLiteral("~/Library/Messages/Attachments/aa/01/b.jpg"));
    attach(std::nullopt);
    attach(dir() + "/a.jpg");
    LogCapture log;
    const auto paths = inbound_attachments::fetchAttachments(conn.get(), row, MonitorTuning{});
    EXPECT_EQ(paths, (QStringList{dir() + "/b.jpg", dir() + "/a.jpg"}));
    EXPECT_TRUE(log.contains(QStringLiteral("message %1 attachment count: 2").arg(row)));
    EXPECT_FALSE(log.contains("file landed"));
}

TEST_F(InboundAttachmentsTest, LateFileIsTakenOnceItsSizeIsStable) {
    const QString path = dir() + "/late.mov";
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        write(path, QByteArray(1000, 'v'));
    });
    LogCapture log;
    const auto landed = inbound_attachments::waitForFileToLand(path, "stored", "fetchAttachments", row, fast());
    writer.join();
    EXPECT_EQ(landed, path);
    EXPECT_TRUE(log.contains("file landed and stabilised after attempt="));
    EXPECT_TRUE(log.contains("(1000 bytes) for message"));
}

TEST_F(InboundAttachmentsTest, NeverLandingFileIsOmittedWithTheDataLossWarning) {
    attach(dir() + "/never.jpg");
    write(dir() + "/empty.jpg", QByteArray());  // stays empty: never taken
    attach(dir() + "/empty.jpg");
    LogCapture log;
    EXPECT_TRUE(inbound_attachments::fetchAttachments(conn.get(), row, fast()).isEmpty());
    EXPECT_EQ(log.count("file not ready after 12 retries (~0.12s)"), 2);
    EXPECT_TRUE(log.contains("— attachment URL omitted, watermark advanced (data loss accepted per #110)"));
    // The default budget is about three seconds.
    MonitorTuning defaults;
    EXPECT_EQ(defaults.fileLandAttempts * defaults.fileLandInterval, std::chrono::milliseconds(3000));
}

TEST_F(InboundAttachmentsTest, VoiceNoteCopyIsReusedOnASecondLookup) {
    const QString folder = platform::paths::messagesDirectory() + "/Attachments/bb/F1";
    write(folder + "/Audio Message.caf", QByteArray(32, 'c'));
    attach(folder + "/Audio Message.caf");
    const QString marked = folder + "/F1-twvm1.caf";
    EXPECT_EQ(inbound_attachments::fetchAttachments(conn.get(), row, fast()), QStringList{marked});
    EXPECT_TRUE(QFileInfo::exists(folder + "/Audio Message.caf"));
    EXPECT_EQ(QFileInfo(marked).size(), 32);
    EXPECT_EQ(inbound_attachments::fetchAttachments(conn.get(), row, fast()), QStringList{marked});
}

TEST_F(InboundAttachmentsTest, ResolveLandedFileExpandsAndChecks) {
    write(dir() + "/s.png", "s");
    const MonitorTuning t = fast();
    EXPECT_EQ(inbound_attachments::resolveLandedFile(QStringLiteral("~/Library/Messages/Attachments/aa/01/s.png"), 1,
                                                     "fetchReactionStickerInfo", t),
              dir() + "/s.png");
    EXPECT_FALSE(inbound_attachments::resolveLandedFile(std::nullopt, 1, "x", t));
    EXPECT_FALSE(inbound_attachments::resolveLandedFile(QString(), 1, "x", t));
    EXPECT_FALSE(inbound_attachments::resolveLandedFile(QStringLiteral("/etc/passwd"), 1, "x", t));
}
