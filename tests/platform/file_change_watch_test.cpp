// The system's file change watch: what wakes it, what does not, and a folder that goes away.

#include "platform/file_change_watch.h"

#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using testing_support::ScratchDir;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

void append(const QString& path, const QByteArray& bytes = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(bytes);
}

struct Case {
    const char* name;
    std::function<void(const QString& folder)> before;  // done before the watch starts
    std::function<void(const QString& folder)> act;
    bool wakes;
};

}  // namespace

TEST(FileChangeWatch, WakesForTheWatchedFilesOnly) {
    const std::vector<Case> cases = {
        {"write-ahead log appended", [](const QString& d) { append(d + "/chat.db-wal"); },
         [](const QString& d) { append(d + "/chat.db-wal"); }, true},
        {"database rewritten", [](const QString& d) { append(d + "/chat.db"); },
         [](const QString& d) { append(d + "/chat.db"); }, true},
        {"write-ahead log created later", {}, [](const QString& d) { append(d + "/chat.db-wal"); }, true},
        {"a new file renamed over the database", [](const QString& d) { append(d + "/chat.db"); },
         [](const QString& d) {
             append(d + "/staging.db");
             ASSERT_EQ(std::rename(QFile::encodeName(d + "/staging.db").constData(),
                                   QFile::encodeName(d + "/chat.db").constData()),
                       0);
         },
         true},
        {"database deleted", [](const QString& d) { append(d + "/chat.db"); },
         [](const QString& d) { QFile::remove(d + "/chat.db"); }, true},
        {"shared-memory file written (readers do that)", [](const QString& d) { append(d + "/chat.db-shm"); },
         [](const QString& d) { append(d + "/chat.db-shm"); }, false},
        {"another file", {}, [](const QString& d) { append(d + "/notes.txt"); }, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.before) c.before(dir.path());
        auto watch = platform::makeSystemFileChangeWatch();
        int wakes = 0;
        ASSERT_TRUE(watch->start(dir.path(), {"chat.db", "chat.db-wal"}, [&] { ++wakes; })) << c.name;
        EXPECT_TRUE(watch->isActive()) << c.name;
        c.act(dir.path());
        if (c.wakes) {
            EXPECT_TRUE(waitUntil([&] { return wakes > 0; }, std::chrono::seconds(3))) << c.name;
        } else {
            spinFor(std::chrono::milliseconds(150));
            EXPECT_EQ(wakes, 0) << c.name;
        }
    }
}

TEST(FileChangeWatch, AMissingOrRemovedFolderLeavesItUnarmed) {
    ScratchDir dir;
    auto watch = platform::makeSystemFileChangeWatch();
    EXPECT_FALSE(watch->start(dir.path() + "/missing", {"chat.db"}, [] {}));
    EXPECT_FALSE(watch->isActive());

    const QString folder = dir.path() + "/Messages";
    ASSERT_TRUE(QDir().mkpath(folder));
    int wakes = 0;
    ASSERT_TRUE(watch->start(folder, {"chat.db"}, [&] { ++wakes; }));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(waitUntil([&] { return !watch->isActive(); }, std::chrono::seconds(3)));
    EXPECT_GE(wakes, 1);  // the owner hears of it and can arm the watch again

    // Armed again on a new folder of that name, it works as before.
    ASSERT_TRUE(QDir().mkpath(folder));
    wakes = 0;
    ASSERT_TRUE(watch->start(folder, {"chat.db"}, [&] { ++wakes; }));
    append(folder + "/chat.db");
    EXPECT_TRUE(waitUntil([&] { return wakes > 0; }, std::chrono::seconds(3)));
    watch->stop();
    EXPECT_FALSE(watch->isActive());
}
