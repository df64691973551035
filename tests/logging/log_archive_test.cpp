#include "logging/scribe_center.h"

#include "platform/process.h"
#include "platform/system_log.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTextBoundaryFinder>

using testing_support::ScratchDir;

namespace {

QStringList zipListing(const QString& archive) {
    const auto r = platform::runProcess("/usr/bin/unzip", {"-Z1", archive});
    return QString::fromUtf8(r.standardOutput).split('\n', Qt::SkipEmptyParts);
}

QByteArray unzipEntry(const QString& archive, const QString& entry) {
    return platform::runProcess("/usr/bin/unzip", {"-p", archive, entry}).standardOutput;
}

int graphemeCount(const QString& s) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    int n = 0;
    while (f.toNextBoundary() != -1) ++n;
    return n;
}

ScribeCenter::Options optionsFor(const QString& dir) {
    ScribeCenter::Options o;
    o.appName = QStringLiteral("ScribeTest");
    o.logsDirectory = dir;
    return o;
}

}  // namespace

TEST(LogArchive, HoldsTheFourEntriesAndCutsTheShortLogOnGraphemes) {
    ScratchDir scratch;
    ScribeCenter center(optionsFor(scratch.path()));
    // Lines of family emoji (one grapheme made of five code points, eleven UTF-16 units), so
    // a cut counted in code units or bytes would land inside one.
    const QString family =
        QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    for (int i = 0; i < 400; ++i) center.info(QStringLiteral("row %1 ").arg(i) + family.repeated(30));
    center.waitUntilWritten();

    const auto archive = center.makeArchive();
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(*archive, scratch.file("scribe_report.zip"));
    QStringList entries = zipListing(*archive);
    entries.sort();
    EXPECT_EQ(entries, (QStringList{"ScribeKit.log", "processes.txt", "short_log.txt", "system.txt"}));
    EXPECT_FALSE(QFileInfo::exists(scratch.file("report_temp")));

    const QString shortLog = QString::fromUtf8(unzipEntry(*archive, "short_log.txt"));
    const QString log = QString::fromUtf8(unzipEntry(*archive, "ScribeKit.log"));
    EXPECT_EQ(graphemeCount(shortLog), 12'000);
    EXPECT_TRUE(log.endsWith(shortLog));
    // The cut fell on a grapheme boundary: the short log starts with a whole character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, log);
    finder.setPosition(log.size() - shortLog.size());
    EXPECT_TRUE(finder.isAtBoundary());

    const QStringList system = QString::fromUtf8(unzipEntry(*archive, "system.txt")).split('\n');
    ASSERT_EQ(system.size(), 7);  // six lines, each ended by a line feed
    const char* labels[] = {"macOS: ", "Host: ", "Memory: ", "CPUs: ", "Active: ", "Arch: "};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(system[i].startsWith(labels[i])) << qPrintable(system[i]);
    EXPECT_TRUE(system[2].endsWith(" MB"));
    EXPECT_TRUE(system[6].isEmpty());

    const QString processes = QString::fromUtf8(unzipEntry(*archive, "processes.txt"));
    EXPECT_TRUE(processes.startsWith("Running Apps:\n"));
    EXPECT_TRUE(processes.contains(QStringLiteral(" \u2014 ")));
    EXPECT_TRUE(processes.contains(QStringLiteral(" (pid %1)\n").arg(QCoreApplication::applicationPid())));
}

TEST(LogArchive, ShortLogEqualsAShortLogAndASecondCallReplacesTheFirst) {
    ScratchDir scratch;
    ScribeCenter center(optionsFor(scratch.path()));
    center.info("only line");
    center.waitUntilWritten();
    ASSERT_TRUE(center.makeArchive().has_value());

    // A stale staging folder and a different log do not leak into the next archive.
    QDir().mkpath(scratch.file("report_temp"));
    QFile stray(scratch.file("report_temp/stray.txt"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    center.info("second line");
    center.waitUntilWritten();
    const auto archive = center.makeArchive();
    ASSERT_TRUE(archive.has_value());
    EXPECT_FALSE(zipListing(*archive).contains("stray.txt"));
    EXPECT_EQ(unzipEntry(*archive, "short_log.txt"), unzipEntry(*archive, "ScribeKit.log"));
}

TEST(LogArchive, MissingZipUtilityFailsWithItsReport) {
    ScratchDir scratch;
    QMutex mutex;
    QStringList reports;
    platform::SystemLog::setHook([&](platform::SystemLogType type, const QString& m) {
        QMutexLocker lock(&mutex);
        if (m.startsWith("ScribeCenter.makeArchive()")) reports << m;
    });
    ScribeCenter::Options options = optionsFor(scratch.path());
    options.tuning.zipUtilityPath = scratch.file("no-zip-here");
    ScribeCenter center(options);
    center.info("line");
    center.waitUntilWritten();
    EXPECT_FALSE(center.makeArchive().has_value());
    platform::SystemLog::setHook(nullptr);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first(),
              "ScribeCenter.makeArchive() failed: ZIP utility not found at path: " + scratch.file("no-zip-here"));
}

TEST(LogArchive, FailingZipUtilityReportsItsExitStatus) {
    ScratchDir scratch;
    const QString fakeZip = scratch.file("zip");
    {
        QFile f(fakeZip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 3\n");
    }
    QFile::setPermissions(fakeZip, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList reports;
    QMutex mutex;
    platform::SystemLog::setHook([&](platform::SystemLogType, const QString& m) {
        QMutexLocker lock(&mutex);
        if (m.startsWith("ScribeCenter.makeArchive()")) reports << m;
    });
    ScribeCenter::Options options = optionsFor(scratch.path());
    options.tuning.zipUtilityPath = fakeZip;
    ScribeCenter center(options);
    center.info("line");
    center.waitUntilWritten();
    EXPECT_FALSE(center.makeArchive().has_value());
    platform::SystemLog::setHook(nullptr);
    EXPECT_EQ(reports, QStringList{"ScribeCenter.makeArchive() failed: ZIP process failed with exit code 3"});
}
