// The support report: the settings backup, the dated folder and its summary, private modes, and
// the window that builds the archives off the main thread.

#include "app/support_report.h"
#include "app/create_report_view.h"
#include "logging/scribe_center.h"
#include "tests/app/shell_test_support.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {
// Gives the permission bits without the file type, or -1 when stat fails, which equals no real
// mode, so a missing file fails the comparison.
int modeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
// Relies on the unzip program being on the path. Without it the output is empty and the check of
// the contents fails.
QString unzipList(const QString& zip) {
    QProcess p;
    p.start("unzip", {"-l", zip});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}
}  // namespace

TEST(SupportReportTest, BackupLeavesTheConversationCacheOutAndMasksTokenLikeKeys) {
    // The secrets sit under different spellings, two at the top level and one inside a nested map,
    // so masking has to work on parts of key names and at depth. The entry kept shows that a
    // neighbour of a masked key survives.
    const QVariantMap settings{
        {"crmLocationId", "loc-1"},
        {"ConversationStore.cache", QVariantMap{{"loc|+1555", "conv-1"}}},
        {"oauthAccessToken", "secret-value-1"},
        {"crm.apiKey", "secret-value-2"},
        {"nested", QVariantMap{{"refresh_token", "secret-value-3"}, {"kept", 5}}},
        {"isLoginItem", true},
    };
    const QVariantMap backup = support_report::backupDictionary(settings);
    EXPECT_FALSE(backup.contains("ConversationStore.cache"));
    EXPECT_EQ(backup.value("oauthAccessToken").toString(), "<redacted>");
    EXPECT_EQ(backup.value("crm.apiKey").toString(), "<redacted>");
    EXPECT_EQ(backup.value("nested").toMap().value("refresh_token").toString(), "<redacted>");
    EXPECT_EQ(backup.value("nested").toMap().value("kept").toLongLong(), 5);
    const QByteArray xml = support_report::xmlPropertyList(backup);
    // The three secrets share this beginning, so one search finds a leak of any of them, whatever
    // its key or depth.
    EXPECT_FALSE(xml.contains("secret-value"));
    EXPECT_TRUE(xml.contains("<key>crmLocationId</key>"));
    EXPECT_TRUE(xml.contains("<true/>"));

    testing_support::ScratchDir base;
    const std::optional<QString> zip = support_report::gatherConfigData(settings, base.path());
    ASSERT_TRUE(zip.has_value());
    EXPECT_EQ(*zip, base.path() + "/UserDefaultsBackup.zip");
    // The backup holds a user's settings, so the files are for the owner alone (0600), and the
    // folder needs the execute bit as well to be entered (0700).
    EXPECT_EQ(modeOf(*zip), 0600);
    EXPECT_EQ(modeOf(base.path() + "/Tidewire_configs"), 0700);
    EXPECT_EQ(modeOf(base.path() + "/Tidewire_configs/UserDefaultsBackup.plist"), 0600);
    EXPECT_TRUE(unzipList(*zip).contains("UserDefaultsBackup.plist"));
    // A base folder that does not exist is not made on the way; the result is empty instead.
    EXPECT_FALSE(support_report::gatherConfigData(settings, base.path() + "/missing").has_value());
}

TEST(SupportReportTest, ReportFolderHoldsTheSummaryAndTheArchivesPrivately) {
    testing_support::ScratchDir base;
    QFile logs(base.file("scribe_report.zip"));
    ASSERT_TRUE(logs.open(QIODevice::WriteOnly));
    logs.write("zip");
    // Closing writes out the buffered bytes, so the archive is complete on disk before
    // createReport() takes it.
    logs.close();
    support_report::ReportInput input;
    input.message = "It stopped\nsending";
    input.contact = "me@example.com";
    input.logsZip = base.file("scribe_report.zip");
    // This file is not written: a missing archive must not stop the report, it is just left out of
    // the folder.
    input.configZip = base.file("absent.zip");
    input.base = base.path();
    // A fixed time makes the name of the folder repeatable, which the second createReport() call
    // at the end depends on.
    input.when = QDateTime(QDate(2025, 3, 1), QTime(9, 30, 5));
    const std::optional<QString> folder = support_report::createReport(input);
    ASSERT_TRUE(folder.has_value());
    const QString name = QFileInfo(*folder).fileName();
    EXPECT_TRUE(name.startsWith("Report_"));
    // The name is made from a date and a time, so the separators usual in those have to be
    // replaced for it to work as a single folder name.
    EXPECT_FALSE(name.contains('/') || name.contains(':') || name.contains(' ')) << name.toStdString();
    EXPECT_EQ(modeOf(*folder), 0700);
    QFile summary(*folder + "/SupportReport.txt");
    ASSERT_TRUE(summary.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(summary.readAll());
    EXPECT_TRUE(
        text.startsWith("==== User Message ====\nIt stopped\nsending\n\n==== Contact Info ====\nme@example.com\n\n"
                        "==== Diagnostic Info ====\n"));
    for (const char* key :
         {"App: ", "Device ID: ", "OS: ", "Region: ", "Contact: me@example.com\n", "Message: It stopped\nsending\n"})
        EXPECT_TRUE(text.contains(QLatin1String(key))) << key;
    EXPECT_EQ(modeOf(*folder + "/SupportReport.txt"), 0600);
    EXPECT_EQ(modeOf(*folder + "/scribe_report.zip"), 0600);
    EXPECT_FALSE(QFileInfo::exists(*folder + "/absent.zip"));
    // The same second again: the same folder, its files replaced.
    EXPECT_EQ(support_report::createReport(input), folder);
}

TEST(CreateReportWindowTest, ArchivesAreBuiltOffTheMainThreadAndTheReportIsShown) {
    testing_support::ScratchDir base;
    platform::UserDefaults defaults(base.file("defaults.json"));
    defaults.setValue("crmLocationId", "loc-3");
    defaults.setValue("CreateReportView.contact", "555-0100");
    logger.info("CreateReportWindowTest - a line for the archive");
    // Log lines reach the disk later than the call that writes them, so the test waits before the
    // window collects the logs.
    ScribeCenter::shared().waitUntilWritten();
    QStringList revealed;
    CreateReportEnvironment env;
    env.defaults = &defaults;
    env.base = base.path();
    // No file manager on this desktop at first (as on a bare X server): the report says so.
    bool fileManagerTakesIt = false;
    // Captures by reference, so changing fileManagerTakesIt later in the test changes the answer
    // of the same environment.
    env.revealInFileManager = [&](const QString& folder) {
        revealed << folder;
        return fileManagerTakesIt;
    };
    CreateReportWindowController controller(env);
    CreateReportView* view = controller.view();
    EXPECT_EQ(controller.window()->windowTitle(), "Tidewire - Create Report");
    EXPECT_EQ(controller.window()->size(), QSize(640, 480));
    EXPECT_EQ(view->contactField()->text(), "555-0100");

    // The event loop keeps turning while the archives are built.
    int ticks = 0;
    // The timer fires on the main thread, so it can count only while the event loop runs. If the
    // archives were built there in one go, the ticks would stop for as long as that took.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    controller.showWindow();
    // Showing the window starts the gathering at once, so the state is checked before the event
    // loop runs again. The button stays off until the archives are there.
    EXPECT_TRUE(view->isProcessing());
    EXPECT_FALSE(view->createButton()->isEnabled());
    shell_test::saveScreenshot(controller.window(), "report_window_gathering");
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }, 60s));
    EXPECT_GT(ticks, 0);
    ASSERT_TRUE(view->logsZipURL().has_value());
    ASSERT_TRUE(view->configZipURL().has_value());
    EXPECT_FALSE(view->createButton()->isEnabled());  // no message yet
    view->messageEditor()->setPlainText("Sends fail since Monday");
    // What is typed goes straight into the defaults, and the button follows: it needs both an end
    // to the gathering and a message that is not empty.
    EXPECT_EQ(defaults.stringOr("CreateReportView.message"), "Sends fail since Monday");
    EXPECT_TRUE(view->createButton()->isEnabled());
    shell_test::saveScreenshot(controller.window(), "report_window");

    QTest::mouseClick(view->createButton(), Qt::LeftButton);
    // Waits for both the attempt to open the folder and the sheet, as the checks below read from
    // each of them.
    ASSERT_TRUE(waitUntil([&] { return !revealed.isEmpty() && view->resultSheet(); }, 30s));
    const QString folder = revealed.front();
    EXPECT_TRUE(QFileInfo::exists(folder + "/SupportReport.txt"));
    EXPECT_TRUE(QFileInfo::exists(folder + "/scribe_report.zip"));
    EXPECT_TRUE(QFileInfo::exists(folder + "/UserDefaultsBackup.zip"));
    // What happened, in words that do not claim a sending, and where the folder is.
    MessageSheetView* result = view->resultSheet();
    EXPECT_EQ(result->textLabel()->text(), "Report created. Nothing has been sent: send this folder to support.");
    EXPECT_FALSE(result->textLabel()->text().contains("sent!"));
    ASSERT_NE(result->pathLabel(), nullptr);
    EXPECT_EQ(result->pathLabel()->text(), QDir::toNativeSeparators(folder));
    EXPECT_TRUE(result->pathLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(result->hintLabel()->text(), "No file manager could open it here: copy its path instead.");
    // The log line about the file manager has to be on disk before the file is read back.
    ScribeCenter::shared().waitUntilWritten();
    {
        QFile log(ScribeCenter::shared().logsDirectory() + "/ScribeKit.log");
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        EXPECT_TRUE(
            text.contains("CreateReportView.createReport() - no file manager opened the report folder " + folder));
    }
    shell_test::saveScreenshot(result, "report_result_sheet_no_file_manager");
    QTest::mouseClick(result->copyPathButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(folder));
    EXPECT_EQ(result->hintLabel()->text(), "The path is on the clipboard.");
    fileManagerTakesIt = true;
    QTest::mouseClick(result->showFolderButton(), Qt::LeftButton);
    // The first entry is the attempt made when the report was created, the second comes from the
    // button; both name the same folder, so no second report was made.
    EXPECT_EQ(revealed, (QStringList{folder, folder}));
    EXPECT_EQ(result->hintLabel()->text(), "It is open in the file manager.");
    shell_test::saveScreenshot(result, "report_result_sheet");

    // Escape dismisses as OK does: the message is cleared, the contact kept, the window closed.
    QPointer<MessageSheetView> sheet = view->resultSheet();
    // The QPointer turns null when the sheet is destroyed, so the wait below sees its deletion and
    // not merely that it was hidden.
    QTest::keyClick(sheet.data(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }, 5s));
    EXPECT_TRUE(view->messageEditor()->toPlainText().isEmpty());
    EXPECT_EQ(view->contactField()->text(), "555-0100");
    EXPECT_FALSE(controller.window()->isVisible());
}

// A report folder that cannot be made: the sheet says so, offers no folder, and nothing is opened.
TEST(CreateReportWindowTest, AReportThatCannotBeWrittenSaysSoAndOpensNothing) {
    // The base is an ordinary file, and no folder can be made beneath a file. That fails for a
    // privileged user too, which taking away write permission would not ensure.
    testing_support::ScratchDir scratch;
    const QString notAFolder = scratch.file("support");
    {
        QFile f(notAFolder);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a file where the folder would go");
    }
    platform::UserDefaults defaults(scratch.file("defaults.json"));
    // Both fields are filled from the defaults, so the button becomes enabled without any typing
    // once the gathering has ended.
    defaults.setValue("CreateReportView.contact", "555-0100");
    defaults.setValue("CreateReportView.message", "It stopped");
    QStringList revealed;
    CreateReportEnvironment env;
    env.defaults = &defaults;
    env.base = notAFolder;
    // Would accept a folder if it were asked, so an empty list at the end shows that it was not
    // called.
    env.revealInFileManager = [&](const QString& folder) {
        revealed << folder;
        return true;
    };
    CreateReportWindowController controller(env);
    CreateReportView* view = controller.view();
    controller.showWindow();
    // The gathering has to come to an end even where nothing can be written, or the button would
    // stay off and the failure could not be shown.
    ASSERT_TRUE(waitUntil([&] { return !view->isProcessing(); }, 60s));
    ASSERT_TRUE(view->createButton()->isEnabled());
    QTest::mouseClick(view->createButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->resultSheet() != nullptr; }, 30s));
    MessageSheetView* result = view->resultSheet();
    EXPECT_EQ(result->textLabel()->text(), "Report could not be created, please try again...");
    // The path label and the folder button are absent, not just hidden, when there is no folder,
    // so code that uses them has to check for null.
    EXPECT_EQ(result->pathLabel(), nullptr);
    EXPECT_EQ(result->showFolderButton(), nullptr);
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_FALSE(view->lastReportFolder().has_value());
    shell_test::saveScreenshot(result, "report_result_sheet_failed");
    result->okButton()->click();
}
