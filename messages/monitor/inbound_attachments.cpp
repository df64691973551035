#include "messages/monitor/inbound_attachments.h"

#include "logging/scribe_center.h"
#include "messages/monitor/chat_db_reader.h"
#include "messages/monitor/monitor_queries.h"
#include "platform/messages_files.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>
#include <cerrno>

namespace inbound_attachments {
QString expandTilde(const QString& path) {
    if (path == QLatin1String("~")) return platform::paths::home();
    if (path.startsWith(QLatin1String("~/"))) return platform::paths::home() + path.mid(1);
    return path;
}

bool isInsideMessagesFolder(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
        return platform::messages_files::isInsideByName(path);  // not there yet: checked again once landed
    return platform::messages_files::isContainedRegularFile(path);
}

std::optional<std::int64_t> fileSize(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return std::nullopt;
    return info.size();
}

std::optional<QString> waitForFileToLand(const QString& expandedPath, const QString& storedPath, const QString& caller,
                                         std::int64_t rowId, const MonitorTuning& tuning) {
    if (auto size = fileSize(expandedPath); size && *size >= 1) return expandedPath;
    std::int64_t previous = 0;
    bool previousUsable = false;
    for (int attempt = 1; attempt <= tuning.fileLandAttempts; ++attempt) {
        QThread::msleep(static_cast<unsigned long>(tuning.fileLandInterval.count()));
        const auto size = fileSize(expandedPath);
        if (!size || *size < 1) {
            previous = 0;
            previousUsable = false;
            continue;
        }
        if (previousUsable && *size == previous) {
            logger.info(QStringLiteral("MessagesMonitor.%1() - file landed and stabilised after attempt=%2 (%3 bytes) "
                                       "for message %4: %5")
                            .arg(caller)
                            .arg(attempt)
                            .arg(*size)
                            .arg(rowId)
                            .arg(expandedPath));
            return expandedPath;
        }
        previous = *size;
        previousUsable = true;
    }
    const double seconds = tuning.fileLandAttempts * (tuning.fileLandInterval.count() / 1000.0);
    logger.warning(QStringLiteral("MessagesMonitor.%1() - file not ready after %2 retries (~%3s) for message %4: %5 "
                                  "(expanded: %6) — attachment URL omitted, watermark advanced (data loss accepted "
                                  "per #110)")
                       .arg(caller)
                       .arg(tuning.fileLandAttempts)
                       .arg(QString::asprintf("%.2f", seconds))
                       .arg(rowId)
                       .arg(storedPath, expandedPath));
    return std::nullopt;
}

namespace {

// Expands and checks one stored path; none (logged) when it points outside the Messages folder.
std::optional<QString> checkedExpansion(const QString& stored, std::int64_t rowId, const QString& caller) {
    const QString expanded = expandTilde(stored);
    if (!isInsideMessagesFolder(expanded)) {
        logger.warning(QStringLiteral("MessagesMonitor.%1() - attachment path outside the Messages folder for message "
                                      "%2, skipped: %3")
                           .arg(caller)
                           .arg(rowId)
                           .arg(stored));
        return std::nullopt;
    }
    return expanded;
}

// After the wait: the landed file must still resolve inside the Messages folder.
std::optional<QString> recheck(const std::optional<QString>& landed, const QString& stored, std::int64_t rowId,
                               const QString& caller) {
    if (!landed) return std::nullopt;
    if (!isInsideMessagesFolder(*landed)) {
        logger.warning(QStringLiteral("MessagesMonitor.%1() - attachment path outside the Messages folder for message "
                                      "%2, skipped: %3")
                           .arg(caller)
                           .arg(rowId)
                           .arg(stored));
        return std::nullopt;
    }
    return landed;
}

}  // namespace

std::optional<QString> resolveLandedFile(const std::optional<QString>& storedPath, std::int64_t rowId,
                                         const QString& caller, const MonitorTuning& tuning) {
    if (!storedPath || storedPath->isEmpty()) return std::nullopt;
    const auto expanded = checkedExpansion(*storedPath, rowId, caller);
    if (!expanded) return std::nullopt;
    return recheck(waitForFileToLand(*expanded, *storedPath, caller, rowId, tuning), *storedPath, rowId, caller);
}

QStringList fetchAttachments(chatdb::Connection* db, std::int64_t rowId, const MonitorTuning& tuning) {
    static const QString caller = QStringLiteral("fetchAttachments");
    const chatdb::FailureReport failureLog =
        monitorFailureLog(QStringLiteral("MessagesMonitor.fetchAttachments() - "), false);
    if (!db) {
        failureLog(chatdb::Failure{chatdb::Failure::Stage::Prepare, 0, QStringLiteral("sqlite db not open")});
        return {};
    }
    QStringList stored;
    {
        auto stmt = db->query(monitor_queries::kAttachments, {rowId}, failureLog);
        if (!stmt) return {};
        while (stmt->step() == chatdb::Statement::Step::Row) {
            if (auto name = stmt->text(0)) stored << *name;
        }
    }
    QStringList result;
    for (const QString& name : stored) {
        const auto expanded = checkedExpansion(name, rowId, caller);
        if (!expanded) continue;
        auto landed = recheck(waitForFileToLand(*expanded, name, caller, rowId, tuning), name, rowId, caller);
        if (!landed) continue;
        QString path = *landed;
        if (path.endsWith(QLatin1String("Audio Message.caf"))) {
            const QFileInfo info(path);
            const QString folder = info.absolutePath();
            const QString marked =
                QDir(folder).filePath(QFileInfo(folder).fileName() + "-" + QLatin1String(kVoiceMarker) + ".caf");
            bool ok = false;
            QString error;
            const QFileInfo markedInfo(marked);
            if (markedInfo.exists() || markedInfo.isSymLink()) {
                // An existing marked copy (an earlier lookup of the same row) is used, but only a
                // regular file of ours inside the Messages folder.
                ok = markedInfo.isFile() && !markedInfo.isSymLink() && isInsideMessagesFolder(marked);
                if (!ok) error = QStringLiteral("the existing file is not a regular file in the Messages folder");
            } else {
                QFile source(path);
                ok = source.copy(marked);
                if (!ok) error = source.errorString();
            }
            if (ok) {
                logger.info("MessagesMonitor.fetchAttachments() - voice message " + path + " copied to " + marked);
                path = marked;
            } else {
                logger.warning("MessagesMonitor.fetchAttachments() - could not copy voice message " + path + ": " +
                               error);
            }
        }
        result << path;
    }
    logger.info(QStringLiteral("MessagesMonitor.fetchAttachments() - message %1 attachment count: %2")
                    .arg(rowId)
                    .arg(result.size()));
    return result;
}

}  // namespace inbound_attachments
