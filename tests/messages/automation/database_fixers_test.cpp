#include "messages/automation/database_fixers.h"

#include "messages/automation/send_harness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

using automation_testing::prepareChatDbPath;
using testing_support::ChatDbFixture;

namespace {

struct FixerDb {
    testing_support::ScopedHome home;
    ChatDbFixture db{prepareChatDbPath()};

    std::int64_t outgoing(std::int64_t handleId, std::int64_t chatId, const QString& text = "t") {
        ChatDbFixture::Message m;
        m.text = text;
        m.isFromMe = true;
        m.handleId = handleId;
        return db.addMessage(m, chatId);
    }
    std::int64_t incoming(std::int64_t handleId, std::int64_t chatId) {
        ChatDbFixture::Message m;
        m.text = "in";
        m.handleId = handleId;
        return db.addMessage(m, chatId);
    }
    QString column(const QString& col, std::int64_t row) {
        sqlite3_stmt* s = nullptr;
        QString out = "<null>";
        sqlite3_prepare_v2(db.db(), QString("SELECT %1 FROM message WHERE ROWID = %2").arg(col).arg(row).toUtf8(), -1,
                           &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return out;
    }
};

}  // namespace

TEST(MessageAnimationDatabaseFixer, WritesTheNewestOutgoingRowOfTheTarget) {
    FixerDb f;
    const std::int64_t alice = f.db.addHandle("alice@example.com");
    const std::int64_t bob = f.db.addHandle("+15550100");
    const std::int64_t chatA = f.db.addChat("alice@example.com", 45, {alice});
    const std::int64_t group = f.db.addChat("chat1", 43, {alice, bob});
    const std::int64_t older = f.outgoing(alice, chatA);
    const std::int64_t newest = f.outgoing(alice, chatA);
    f.incoming(alice, chatA);  // incoming rows never count
    const std::int64_t groupRow = f.outgoing(0, group);

    EXPECT_TRUE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::confetti, QString("alice@example.com")));
    EXPECT_EQ(f.column("expressive_send_style_id", newest), "com.apple.messages.effect.CKConfettiEffect");
    EXPECT_EQ(f.column("expressive_send_style_id", older), "<null>");

    EXPECT_TRUE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::lasers, group));
    EXPECT_EQ(f.column("expressive_send_style_id", groupRow), "com.apple.messages.effect.CKLasersEffect");

    // The handle is matched exactly; no outgoing row to it, or a chat without one, gives false.
    EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::love, QString("+15550100")));
    const std::int64_t empty = f.db.addChat("+1999", 45, {});
    EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::love, empty));
    // `none` has no identifier: false, nothing touched.
    EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::none, QString("alice@example.com")));
    EXPECT_EQ(f.column("expressive_send_style_id", newest), "com.apple.messages.effect.CKConfettiEffect");
}

TEST(VoiceMessageDatabaseFixer, MarksTheNewestOutgoingVoiceNote) {
    FixerDb f;
    const std::int64_t h = f.db.addHandle("+15550101");
    const std::int64_t chat = f.db.addChat("+15550101", 45, {h});
    EXPECT_FALSE(VoiceMessageDatabaseFixer::markLatestAudioMessage());  // none yet
    const std::int64_t voice = f.outgoing(h, chat, QString(QChar(0xFFFC)));
    ChatDbFixture::Attachment a;
    a.filename = "~/Library/Messages/Attachments/ab/01/X/Audio Message.caf";
    a.isOutgoing = true;
    f.db.addAttachment(voice, a);
    const std::int64_t photo = f.outgoing(h, chat, QString(QChar(0xFFFC)));
    ChatDbFixture::Attachment p;
    p.filename = "~/Library/Messages/Attachments/cd/02/Y/photo.jpg";
    f.db.addAttachment(photo, p);

    EXPECT_TRUE(VoiceMessageDatabaseFixer::markLatestAudioMessage());
    EXPECT_EQ(f.column("is_audio_message", voice), "1");
    EXPECT_EQ(f.column("is_audio_message", photo), "0");
    EXPECT_TRUE(VoiceMessageDatabaseFixer::markLatestAudioMessage());  // again: same row, true again
}

TEST(DatabaseFixers, MissingOrLockedChatDb) {
    {
        testing_support::ScopedHome home;  // no chat.db at all
        EXPECT_FALSE(VoiceMessageDatabaseFixer::markLatestAudioMessage());
        EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::love, QString("x")));
        EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::love, std::int64_t(1)));
        EXPECT_FALSE(QFileInfo::exists(platform::paths::chatDatabase()));  // nothing was created
    }
    FixerDb f;
    const std::int64_t h = f.db.addHandle("+15550102");
    const std::int64_t row = f.outgoing(h, f.db.addChat("+15550102", 45, {h}));
    f.db.exec("BEGIN EXCLUSIVE");
    EXPECT_FALSE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::echo, QString("+15550102"),
                                                          std::chrono::milliseconds(30)));
    f.db.exec("ROLLBACK");
    EXPECT_EQ(f.column("expressive_send_style_id", row), "<null>");
    EXPECT_TRUE(MessageAnimationDatabaseFixer::setEffect(MessageEffect::echo, QString("+15550102")));
}
