#pragma once
// The files of a support report: the log archive, the settings backup and the dated report folder
// with its summary. Every function here blocks (zip runs, copies) and is called from a worker
// thread; none touches a window. Report folders are private to the user (0700) and their files
// 0600. The settings backup leaves the conversation cache out and masks the values of token-like
// keys.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QVariantMap>

#include <optional>

class ScribeCenter;

namespace support_report {

inline const QString kContactKey = QStringLiteral("CreateReportView.contact");
inline const QString kMessageKey = QStringLiteral("CreateReportView.message");

// The log archive of `center` (none when it could not be built).
std::optional<QString> gatherLogsData(ScribeCenter& center);

// The settings as the backup holds them: without the conversation cache, token-like keys (at any
// depth) with "<redacted>" as their value.
QVariantMap backupDictionary(const QVariantMap& settings);
bool isTokenLikeKey(const QString& key);
// An XML property list of `root`.
QByteArray xmlPropertyList(const QVariant& root);
// Every setting stored in the user defaults file at `path`.
QVariantMap readDefaultsFile(const QString& path);

// Writes "<base>/<app name without blanks>_configs/UserDefaultsBackup.plist" and zips that folder
// into "<base>/UserDefaultsBackup.zip". None when `base` does not exist or a step fails (logged).
std::optional<QString> gatherConfigData(const QVariantMap& settings, const QString& base);

// "Report_" + the local date (short) and time (with seconds) without "/", ":" and spaces.
QString reportFolderName(const QDateTime& when, const QLocale& locale);

struct ReportInput {
    QString message;
    QString contact;
    std::optional<QString> logsZip;
    std::optional<QString> configZip;
    QString base;    // the Application Support folder of the application
    QDateTime when;  // names the folder
};
// The text of "SupportReport.txt".
QString summaryText(const QString& message, const QString& contact);
// Creates the dated folder, writes the summary and copies the archives into it. The folder, or
// none when it could not be created (logged).
std::optional<QString> createReport(const ReportInput& input);

}  // namespace support_report
