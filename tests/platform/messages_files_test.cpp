#include "platform/messages_files.h"
#include "platform/paths.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using testing_support::ScratchDir;

namespace {

void writeFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(path);
    f.write("x");
}

void link(const QString& target, const QString& at) {
    QDir().mkpath(QFileInfo(at).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

}  // namespace

// One rule for the monitor and the uploader: a regular file strictly inside the Messages folder,
// no link below the folder followed; the folder itself may be reached through links.
TEST(MessagesFiles, ContainmentRule) {
    ScratchDir scratch;
    const QString real = scratch.file("real-home");
    const QString messages = real + "/Library/Messages";
    writeFile(messages + "/Attachments/ab/01/IMG_1.heic");
    writeFile(messages + "/StickerCache/0f/8C2E/sticker.png");
    writeFile(messages + "-other/x.txt");
    writeFile(scratch.file("outside/secret.txt"));
    link(scratch.file("outside/secret.txt"), messages + "/Attachments/ab/01/to-outside.txt");
    link(messages + "/StickerCache/0f/8C2E/sticker.png", messages + "/Attachments/ab/01/to-inside.png");
    link(scratch.file("outside"), messages + "/Attachments/folder-link");
    QDir().mkpath(messages + "/Attachments/a-folder");
    ASSERT_EQ(::mkfifo(QFile::encodeName(messages + "/Attachments/pipe").constData(), 0600), 0);
    // A home folder reached through a link, as a moved home folder is.
    link(real, scratch.file("home"));
    const QString viaLink = scratch.file("home") + "/Library/Messages";

    const struct {
        const char* name;
        QString path;
        bool contained;
    } table[] = {
        {"an attachment", messages + "/Attachments/ab/01/IMG_1.heic", true},
        {"a sticker", messages + "/StickerCache/0f/8C2E/sticker.png", true},
        {"written with . and ..", messages + "/Attachments/ab/./01/../01/IMG_1.heic", true},
        {"the folder itself", messages, false},
        {"a folder inside", messages + "/Attachments/a-folder", false},
        {"a FIFO inside", messages + "/Attachments/pipe", false},
        {"a sibling folder with the same prefix", messages + "-other/x.txt", false},
        {"out through ..", messages + "/Attachments/../../../outside/secret.txt", false},
        {"a file link leading out", messages + "/Attachments/ab/01/to-outside.txt", false},
        {"a file link leading inside", messages + "/Attachments/ab/01/to-inside.png", false},
        {"through a folder link", messages + "/Attachments/folder-link/secret.txt", false},
        {"missing", messages + "/Attachments/ab/01/gone.jpg", false},
        {"relative", "Library/Messages/Attachments/ab/01/IMG_1.heic", false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(platform::messages_files::isContainedRegularFile(row.path, messages), row.contained) << row.name;
        // The same folder named through the link, and each path written through it too.
        QString throughHome = row.path;
        throughHome.replace(real, scratch.file("home"));
        EXPECT_EQ(platform::messages_files::isContainedRegularFile(throughHome, viaLink), row.contained) << row.name;
        EXPECT_EQ(platform::messages_files::isContainedRegularFile(row.path, viaLink), row.contained) << row.name;
    }

    // A file not written yet is judged by its name.
    EXPECT_TRUE(platform::messages_files::isInsideByName(messages + "/Attachments/zz/new.jpg", messages));
    EXPECT_FALSE(platform::messages_files::isInsideByName(messages + "/../new.jpg", messages));
    EXPECT_FALSE(platform::messages_files::isInsideByName(messages, messages));

    // Without a root: the user's Messages folder.
    testing_support::ScopedHome home;
    writeFile(platform::paths::messagesDirectory() + "/StickerCache/1/s.png");
    EXPECT_TRUE(platform::messages_files::isContainedRegularFile(platform::paths::messagesDirectory() +
                                                                 "/StickerCache/1/s.png"));
}
