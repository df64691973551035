// The Full Disk Access probe.

#include "permissions/permissions_manager.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using testing_support::LogCapture;

TEST(PermissionsManagerTest, FullDiskAccessProbesTheProtectedFolders) {
    if (QFile::exists(PermissionsManager::tccDatabasePath())) GTEST_SKIP() << "a TCC database exists here";
    testing_support::ScopedHome home;
    {
        LogCapture log;
        EXPECT_FALSE(PermissionsManager::shared().checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Checking Full Disk Access permission result: false"));
        // Missing paths are skipped without a warning of their own.
        EXPECT_FALSE(log.contains("Full Disk Access check failed for"));
    }
    const QString messages = home.path() + "/Library/Messages";
    QDir().mkpath(messages);
    {
        LogCapture log;
        EXPECT_TRUE(PermissionsManager::shared().checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Checking Full Disk Access permission result: true (via " + messages + ")"));
    }
    if (::geteuid() != 0) {
        // An unreadable folder fails with a warning and the next probe is tried.
        ::chmod(QFile::encodeName(messages).constData(), 0);
        QDir().mkpath(home.path() + "/Library/Safari");
        QFile history(home.path() + "/Library/Safari/History.db");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write("x");
        history.close();
        LogCapture log;
        EXPECT_TRUE(PermissionsManager::shared().checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Full Disk Access check failed for " + messages + ": "));
        EXPECT_TRUE(log.contains("History.db)"));
        ::chmod(QFile::encodeName(messages).constData(), 0700);
    }
}
