#pragma once
// The log center: one writer thread that appends levelled lines to ~/Library/Logs/<app>/ScribeKit.log,
// mirrors them to the system log, rotates the file by size and builds the support archive.

#include "logging/scribe_level.h"
#include "logging/scribe_tuning.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Errors of the archive's zip runner.
struct ScribeKitError {
    enum class Kind { utilityNotFound, executionFailed, fileSystem };
    Kind kind;
    QString path;    // utilityNotFound
    int status = 0;  // executionFailed
    QString detail;  // fileSystem: the system's description

    static ScribeKitError utilityNotFound(QString path) { return {Kind::utilityNotFound, std::move(path), 0, {}}; }
    static ScribeKitError executionFailed(int status) { return {Kind::executionFailed, {}, status, {}}; }
    static ScribeKitError fileSystem(QString detail) { return {Kind::fileSystem, {}, 0, std::move(detail)}; }

    QString localizedDescription() const;
};

class ScribeCenter {
public:
    struct Options {
        QString appName;        // empty: from the bundle's CFBundleName, else "ScribeKit"
        QString logsDirectory;  // empty: ~/Library/Logs/<appName>
        ScribeTuning tuning;
    };

    static ScribeCenter& shared();

    explicit ScribeCenter(Options options = {});
    ~ScribeCenter();  // writes what is queued, then stops the writer
    ScribeCenter(const ScribeCenter&) = delete;
    ScribeCenter& operator=(const ScribeCenter&) = delete;

    void trace(const QString& message) { log(ScribeLevel::trace, message); }
    void info(const QString& message) { log(ScribeLevel::info, message); }
    void notice(const QString& message) { log(ScribeLevel::notice, message); }
    void warning(const QString& message) { log(ScribeLevel::warning, message); }
    void error(const QString& message) { log(ScribeLevel::error, message); }
    void critical(const QString& message) { log(ScribeLevel::critical, message); }
    void debug(const QString& message) { log(ScribeLevel::debug, message); }
    // Queues one line and returns at once; never blocks on input or output, never fails. The
    // caller's thread only files the message (shared, not copied) under a short lock: the
    // timestamp and the line are made by the writer. Past the queue's memory limit the line is
    // dropped and counted instead.
    void log(ScribeLevel level, const QString& message);

    // Blocks until every line queued before the call is written. For shutdown and tests;
    // never call it from the writer itself.
    void waitUntilWritten();

    // What the center has done so far, for benchmarks and diagnostics.
    struct Counters {
        std::uint64_t accepted = 0;  // lines queued
        std::uint64_t dropped = 0;   // lines dropped because the queue was full
        std::uint64_t batches = 0;   // batches written
        std::uint64_t syncs = 0;     // synchronisations of the file to disk
        std::uint64_t wakeups = 0;   // callers that had to wake the writer
    };
    Counters counters() const;
    const ScribeTuning& tuning() const { return m_tuning; }

    // A batch this large means lines come faster than one by one: the writer takes the next
    // batch without pausing, and callers end its pause once this many are waiting.
    static constexpr std::size_t kBusyBatchLines = 256;

    const QString& appName() const { return m_appName; }
    QString logsDirectory() const { return m_logsDirectory; }
    // The current log file; empty until storage was first prepared.
    QString currentFilePath() const;

    // Builds "scribe_report.zip" beside the log file and returns its path; none on failure
    // (reported to the system log only). Synchronous, on the caller's thread.
    std::optional<QString> makeArchive();

    // Formats one line as it is written to the file, for an instant given in microseconds since 1970.
    static QString formatLine(ScribeLevel level, const QString& message, std::int64_t microsSinceEpoch);

private:
    // A queued line. A message of up to kInlineCharacters is copied into the queue's text buffer,
    // so the caller keeps (and frees) its own string and the writer frees nothing another thread
    // allocated; a longer one is shared. Both buffers keep their capacity from batch to batch.
    static constexpr qsizetype kInlineCharacters = 1024;
    struct Item {
        ScribeLevel level = ScribeLevel::info;
        std::uint32_t offset = 0;  // in the text buffer
        std::uint32_t length = 0;
        QString shared;  // the message when it is longer
    };
    struct Batch {
        std::vector<Item> items;
        std::vector<char16_t> text;
        QStringView message(const Item& item) const {
            return item.shared.isNull() ? QStringView(text.data() + item.offset, item.length)
                                        : QStringView(item.shared);
        }
    };

    void run();
    void prepareStorage();
    // Writes one batch; true when it synchronised the file to disk.
    bool writeBatch(const Batch& batch, std::uint64_t droppedAfter);
    // The size of the current log file; none when there is none or it cannot be read (reported).
    std::optional<std::int64_t> currentFileSize();
    void rotateLog();
    // Deletes the oldest rotated files past the count and the total size the tuning allows.
    void pruneRotatedFiles();
    void reportToSystemLog(const QString& text);
    // Storage failures are reported once, until the same operation succeeds again.
    enum class StorageOperation { prepare, sizeCheck, rotate, prune, count };
    void reportStorageFailure(StorageOperation operation, const QString& text);
    void storageOperationSucceeded(StorageOperation operation);
    void closeFile();
    bool openFile(const QString& path);

    std::optional<QString> writeShortLog(int characters);
    void writeSystemInfo(const QString& folder);
    std::optional<ScribeKitError> zipFolder(const QString& folder, const QString& archive);

    QString m_appName;
    QString m_logsDirectory;
    ScribeTuning m_tuning;

    // Writer state: touched only by the writer thread, except m_currentFile (under m_fileMutex).
    int m_fd = -1;
    QByteArray m_writeBuffer;           // the bytes of the batch being written
    std::vector<qsizetype> m_lineEnds;  // where each of its lines ends
    static constexpr qsizetype kKeptWriteBytes = 1024 * 1024;
    static constexpr std::size_t kKeptWriteLines = 16 * 1024;
    bool m_unsynced = false;  // bytes written since the last synchronisation
    std::chrono::steady_clock::time_point m_lastSync = std::chrono::steady_clock::now();
    QString m_lastStorageReport[int(StorageOperation::count)];
    mutable std::mutex m_fileMutex;
    QString m_currentFile;

    // The queue, under m_queueMutex. Sequence numbers count accepted lines; the storage
    // preparation that runs first counts as the first.
    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueCv;    // the writer waits for lines
    std::condition_variable m_writtenCv;  // waitUntilWritten waits for the writer
    Batch m_pending;
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_dropped = 0;  // dropped since the last accepted line
    std::uint64_t m_acceptedSeq = 1;
    std::uint64_t m_writtenSeq = 0;
    bool m_stopping = false;
    bool m_writerAsleep = false;  // the writer waits for a first line and must be woken
    bool m_urgent = false;        // the writer has been told to end its pause between batches
    Counters m_counters;          // accepted, dropped and wakeups here; the rest by the writer
    std::thread m_thread;
};

// The process-wide logger: `logger.info("Type.method() - detail")`. Bound to ScribeCenter::shared()
// on first use.
struct ScribeLogger {
    ScribeCenter& center() const { return ScribeCenter::shared(); }
    void trace(const QString& m) const { center().trace(m); }
    void info(const QString& m) const { center().info(m); }
    void notice(const QString& m) const { center().notice(m); }
    void warning(const QString& m) const { center().warning(m); }
    void error(const QString& m) const { center().error(m); }
    void critical(const QString& m) const { center().critical(m); }
    void debug(const QString& m) const { center().debug(m); }
};
inline constexpr ScribeLogger logger{};
