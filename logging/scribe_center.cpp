#include "logging/scribe_center.h"

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/system_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace {

const QString kSubsystem = QStringLiteral("com.scribekit");
const QString kCategory = QStringLiteral("core");
const QString kLogFileName = QStringLiteral("ScribeKit.log");

QString errnoDescription(int error = errno) { return QString::fromLocal8Bit(std::strerror(error)); }

std::int64_t nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Local time as "yyyy-MM-dd HH:mm:ss.SSS" (23 characters), or "yyyy-MM-dd_HH-mm-ss" for rotated
// file names. Formatted with the C library rather than Qt's locale machinery, whose statics are
// gone while the process exits and threads may still be logging. The text of the last second is
// kept per thread, so consecutive lines within one second cost no time-zone conversion and no
// formatting beyond their milliseconds.
void appendLocalStamp(QByteArray& out, std::int64_t micros, bool forFileName) {
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
    thread_local char cachedLine[64] = {};
    thread_local char cachedFile[64] = {};
    if (seconds != cachedSecond) {
        const time_t t = time_t(seconds);
        struct tm local {};
        ::localtime_r(&t, &local);
        std::snprintf(cachedLine, sizeof cachedLine, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        std::snprintf(cachedFile, sizeof cachedFile, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cachedSecond = seconds;
    }
    if (forFileName) {
        out.append(cachedFile, 19);
        return;
    }
    const int millis = int(rest / 1000);
    const char tail[4] = {'.', char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)};
    out.append(cachedLine, 19).append(tail, 4);
}

QString localStamp(std::int64_t micros, bool forFileName) {
    QByteArray out;
    appendLocalStamp(out, micros, forFileName);
    return QString::fromLatin1(out);
}

const char* levelName(ScribeLevel level) {
    switch (level) {
    case ScribeLevel::trace: return "TRACE";
    case ScribeLevel::info: return "INFO";
    case ScribeLevel::notice: return "NOTICE";
    case ScribeLevel::warning: return "WARN";
    case ScribeLevel::error: return "ERROR";
    case ScribeLevel::critical: return "CRITICAL";
    case ScribeLevel::debug: return "DEBUG";
    }
    return "INFO";
}

QString withoutLoneSurrogates(const QString& s);

// One line as it is written: the stamp with its microseconds within the millisecond, computed as
// the platform does (from the seconds as a floating-point number), the level and the message.
void appendLine(QByteArray& out, ScribeLevel level, QStringView message, std::int64_t micros) {
    const double seconds = double(micros) / 1e6;
    const int extra = int(std::int64_t(std::fmod(seconds * 1'000'000.0, 1'000'000.0)) % 1000);
    appendLocalStamp(out, micros, /*forFileName=*/false);
    const char digits[3] = {char('0' + extra / 100), char('0' + extra / 10 % 10), char('0' + extra % 10)};
    out.append(digits, 3).append(" [", 2);
    out.append(levelName(level)).append("] ", 2);
    // ASCII is copied as it is; the rest of the message from its first other character on is
    // encoded by Qt.
    const qsizetype n = message.size();
    qsizetype i = 0;
    const qsizetype start = out.size();
    out.resize(start + n);
    char* dst = out.data() + start;
    for (; i < n; ++i) {
        const char16_t c = message[i].unicode();
        if (c >= 0x80) break;
        dst[i] = char(c);
    }
    out.resize(start + i);
    if (i < n) out.append(withoutLoneSurrogates(message.mid(i).toString()).toUtf8());
    out.append('\n');
}

// The message with every unpaired surrogate replaced by U+FFFD, so that it encodes as UTF-8;
// shared, not copied, when there is none.
QString withoutLoneSurrogates(const QString& s) {
    QString out;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        bool lone = false;
        if (c.isHighSurrogate()) {
            if (i + 1 < n && s.at(i + 1).isLowSurrogate()) {
                ++i;
                continue;
            }
            lone = true;
        } else if (c.isLowSurrogate()) {
            lone = true;
        }
        if (!lone) continue;
        if (out.isNull()) out = s;
        out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out.isNull() ? s : out;
}

}  // namespace

QString ScribeKitError::localizedDescription() const {
    switch (kind) {
    case Kind::utilityNotFound: return QStringLiteral("ZIP utility not found at path: ") + path;
    case Kind::executionFailed: return QStringLiteral("ZIP process failed with exit code %1").arg(status);
    case Kind::fileSystem: return detail;
    }
    return {};
}

ScribeCenter& ScribeCenter::shared() {
    // Never destroyed: threads that outlive main() (pool threads, a monitor still winding down)
    // may log until the process is gone.
    static ScribeCenter* center = new ScribeCenter;
    return *center;
}

ScribeCenter::ScribeCenter(Options options) : m_tuning(std::move(options.tuning)) {
    m_appName = !options.appName.isEmpty()
                    ? options.appName
                    : platform::Bundle::main().infoString("CFBundleName").value_or(QStringLiteral("ScribeKit"));
    m_logsDirectory =
        !options.logsDirectory.isEmpty() ? options.logsDirectory : platform::paths::logsDirectory(m_appName);
    // The writer prepares storage before it takes any line.
    m_thread = std::thread([this] { run(); });
}

ScribeCenter::~ScribeCenter() {
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueCv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    closeFile();
}

namespace {
bool isWarningOrWorse(ScribeLevel level) {
    return level == ScribeLevel::warning || level == ScribeLevel::error || level == ScribeLevel::critical;
}
}  // namespace

void ScribeCenter::log(ScribeLevel level, const QString& message) {
    const std::size_t cost = sizeof(Item) + std::size_t(message.size()) * sizeof(QChar);
    bool wake = false;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_pending.items.empty() && m_pendingBytes + cost > m_tuning.queueLimitBytes) {
            ++m_dropped;
            ++m_counters.dropped;
            return;
        }
        Item& item = m_pending.items.emplace_back();
        item.level = level;
        if (message.size() <= kInlineCharacters) {
            item.offset = std::uint32_t(m_pending.text.size());
            item.length = std::uint32_t(message.size());
            m_pending.text.insert(m_pending.text.end(), message.utf16(), message.utf16() + message.size());
        } else {
            item.shared = message;
        }
        m_pendingBytes += cost;
        ++m_acceptedSeq;
        ++m_counters.accepted;
        // A sleeping writer is woken by the first line. One that pauses between batches takes
        // the lines when its pause ends, unless one of them should not wait: a warning or worse
        // line (written, and synchronised, at once), or lines coming faster than one by one.
        if (m_writerAsleep) {
            m_writerAsleep = false;
            wake = true;
        } else if (!m_urgent && (isWarningOrWorse(level) || m_pending.items.size() >= kBusyBatchLines ||
                                 m_pendingBytes > m_tuning.queueLimitBytes / 4)) {
            m_urgent = true;
            wake = true;
        }
        if (wake) ++m_counters.wakeups;
    }
    if (wake) m_queueCv.notify_one();
}

void ScribeCenter::waitUntilWritten() {
    std::unique_lock lock(m_queueMutex);
    const std::uint64_t target = m_acceptedSeq;
    if (m_writtenSeq >= target) return;
    m_urgent = true;
    m_queueCv.notify_one();
    m_writtenCv.wait(lock, [&] { return m_writtenSeq >= target; });
}

ScribeCenter::Counters ScribeCenter::counters() const {
    std::lock_guard lock(m_queueMutex);
    return m_counters;
}

void ScribeCenter::run() {
    prepareStorage();
    pruneRotatedFiles();  // what earlier runs left beyond the limits
    {
        std::lock_guard lock(m_queueMutex);
        m_writtenSeq = 1;
    }
    m_writtenCv.notify_all();

    // Whatever is queued is written as one batch with one write; callers keep queueing into the
    // other buffers meanwhile. Between batches the writer pauses briefly, so that a steady stream
    // of lines is taken in batches without waking it for each line.
    constexpr std::size_t kKeptItems = 4 * 1024;
    constexpr std::size_t kKeptCharacters = 256 * 1024;
    Batch batch;
    bool pause = false;  // a batch was just written
    for (;;) {
        std::uint64_t dropped = 0;
        std::uint64_t seq = 0;
        {
            std::unique_lock lock(m_queueMutex);
            if (pause && m_tuning.batchInterval.count() > 0 && !m_urgent && !m_stopping)
                m_queueCv.wait_for(lock, m_tuning.batchInterval, [this] { return m_urgent || m_stopping; });
            // Nothing queued: for a while the writer looks again now and then, so a line that
            // comes in the meantime wakes nobody; then it sleeps until a line wakes it.
            const auto idleSince = std::chrono::steady_clock::now();
            while (m_pending.items.empty() && !m_stopping) {
                m_urgent = false;
                if (std::chrono::steady_clock::now() - idleSince < m_tuning.sleepAfterIdle) {
                    m_queueCv.wait_for(lock, m_tuning.idleLookInterval, [this] { return m_urgent || m_stopping; });
                    continue;
                }
                m_writerAsleep = true;
                m_queueCv.wait(lock, [this] { return m_stopping || !m_pending.items.empty(); });
                m_writerAsleep = false;
            }
            m_urgent = false;
            if (m_pending.items.empty()) return;  // stopping, and everything queued is written
            std::swap(batch, m_pending);
            m_pendingBytes = 0;
            // Lines are only dropped while some are waiting, so every drop counted here happened
            // after the last line of this batch.
            dropped = std::exchange(m_dropped, 0);
            seq = m_acceptedSeq;
        }
        const std::size_t writtenLines = batch.items.size();
        const bool synced = writeBatch(batch, dropped);
        batch.items.clear();
        batch.text.clear();
        // After a burst the buffers shrink back to what a steady stream needs.
        if (batch.items.capacity() > kKeptItems) std::vector<Item>().swap(batch.items);
        if (batch.text.capacity() > kKeptCharacters) std::vector<char16_t>().swap(batch.text);
        {
            std::lock_guard lock(m_queueMutex);
            m_writtenSeq = seq;
            ++m_counters.batches;
            if (synced) ++m_counters.syncs;
        }
        m_writtenCv.notify_all();
        // A small batch means lines come one by one: pause, and take the next ones together. A
        // large one means they come faster than they are written: go on at once.
        pause = writtenLines < kBusyBatchLines;
    }
}

QString ScribeCenter::currentFilePath() const {
    std::lock_guard lock(m_fileMutex);
    return m_currentFile;
}

void ScribeCenter::reportToSystemLog(const QString& text) {
    platform::SystemLog::write(platform::SystemLogType::Error, kSubsystem, kCategory, text);
}

void ScribeCenter::reportStorageFailure(StorageOperation operation, const QString& text) {
    QString& last = m_lastStorageReport[int(operation)];
    if (last == text) return;
    last = text;
    reportToSystemLog(text);
}

void ScribeCenter::storageOperationSucceeded(StorageOperation operation) {
    m_lastStorageReport[int(operation)].clear();
}

void ScribeCenter::closeFile() {
    if (m_fd >= 0) {
        if (m_unsynced) ::fdatasync(m_fd);
        ::close(m_fd);
    }
    m_fd = -1;
    m_unsynced = false;
}

bool ScribeCenter::openFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::lseek(fd, 0, SEEK_END);
    m_fd = fd;
    return true;
}

void ScribeCenter::prepareStorage() {
    const QString dir = m_logsDirectory;
    const QString file = dir + "/" + kLogFileName;
    QString failure;
    const QByteArray nativeDir = QFile::encodeName(dir);
    struct stat st {};
    if (::stat(nativeDir.constData(), &st) != 0) {
        if (!QDir().mkpath(dir)) failure = QStringLiteral("Cannot create the logs directory %1").arg(dir);
    }
    if (failure.isEmpty()) {
        const QByteArray nativeFile = QFile::encodeName(file);
        if (::stat(nativeFile.constData(), &st) != 0) {
            const int fd = ::open(nativeFile.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        closeFile();
        if (!openFile(file)) {
            const int error = errno;
            failure = QStringLiteral("Cannot open %1: %2").arg(file, errnoDescription(error));
        }
    }
    {
        std::lock_guard lock(m_fileMutex);
        m_currentFile = file;
    }
    if (failure.isEmpty()) storageOperationSucceeded(StorageOperation::prepare);
    else
        reportStorageFailure(StorageOperation::prepare,
                             QStringLiteral("ScribeCenter.prepareStorage() failed: ") + failure);
}

bool ScribeCenter::writeBatch(const Batch& batch, std::uint64_t droppedAfter) {
    const QString current = currentFilePath();
    if (m_fd < 0 && !current.isEmpty()) openFile(current);

    const std::int64_t limit = m_tuning.rotationLimitBytes;
    std::optional<std::int64_t> size = currentFileSize();

    // The file's bytes not yet written, with where each line ends (for the fallback).
    // (kept from batch to batch, so a steady stream reuses the same memory)
    QByteArray& pending = m_writeBuffer;
    std::vector<qsizetype>& lineEnds = m_lineEnds;
    QByteArray toStdout;
    auto addToStdout = [&toStdout](QByteArrayView line) {
        toStdout += "[ScribeKit] ";
        toStdout += line;
        toStdout += '\n';
    };
    // Durable at warning and above: a batch that holds such a line is synchronised; others only
    // when the last synchronisation is older than the sync interval.
    bool urgent = droppedAfter > 0;
    for (const Item& item : batch.items) urgent = urgent || isWarningOrWorse(item.level);
    bool synced = false;
    auto flush = [&] {
        if (pending.isEmpty()) return;
        bool written = false;
        if (m_fd >= 0) {
            ::lseek(m_fd, 0, SEEK_END);
            written = platform::files::writeAll(m_fd, pending);
            if (written) m_unsynced = true;
            else closeFile();  // reopened for the next batch
        }
        if (!written) {
            // Not lost: the lines go to standard output instead.
            qsizetype begin = 0;
            for (const qsizetype end : lineEnds) {
                addToStdout(QByteArrayView(pending).sliced(begin, end - begin));
                begin = end;
            }
        }
        pending.resize(0);
        lineEnds.clear();
    };

    QByteArray stdoutLine;
    auto writeOne = [&](ScribeLevel level, QStringView message) {
        if (size && *size > limit) {
            flush();
            rotateLog();
            size = currentFileSize();
        }
        QByteArray& target = m_fd >= 0 ? pending : stdoutLine;
        const qsizetype begin = target.size();
        appendLine(target, level, message, nowMicros());
        const QByteArrayView bytes = QByteArrayView(target).sliced(begin);
        // The mirror gets the whole line, made only when someone takes it.
        const platform::SystemLogType type = systemLogType(level);
        if (platform::SystemLog::isEnabled(type) && platform::SystemLog::isListening())
            platform::SystemLog::write(type, kSubsystem, kCategory, QString::fromUtf8(bytes));
        if (m_fd >= 0) {
            lineEnds.push_back(pending.size());
            if (size) *size += bytes.size();
        } else {
            addToStdout(stdoutLine);
            stdoutLine.clear();
        }
    };

    for (const Item& item : batch.items) writeOne(item.level, batch.message(item));
    if (droppedAfter > 0)
        writeOne(ScribeLevel::warning, QStringLiteral("ScribeKit dropped %1 log lines").arg(droppedAfter));
    flush();
    const auto now = std::chrono::steady_clock::now();
    if (m_fd >= 0 && m_unsynced && (urgent || now - m_lastSync >= m_tuning.syncInterval)) {
        ::fdatasync(m_fd);
        m_unsynced = false;
        m_lastSync = now;
        synced = true;
    }
    if (!toStdout.isEmpty()) {
        std::fwrite(toStdout.constData(), 1, size_t(toStdout.size()), stdout);
        std::fflush(stdout);
    }
    if (pending.capacity() > kKeptWriteBytes) pending = QByteArray();  // after a burst
    if (lineEnds.capacity() > kKeptWriteLines) std::vector<qsizetype>().swap(lineEnds);
    return synced;
}

std::optional<std::int64_t> ScribeCenter::currentFileSize() {
    const QString current = currentFilePath();
    if (current.isEmpty()) return std::nullopt;
    struct stat st {};
    if (::stat(QFile::encodeName(current).constData(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            storageOperationSucceeded(StorageOperation::sizeCheck);
            return std::nullopt;
        }
        reportStorageFailure(StorageOperation::sizeCheck,
                             QStringLiteral("ScribeCenter.rotateIfOversized() failed: ") + errnoDescription(error));
        return std::nullopt;
    }
    storageOperationSucceeded(StorageOperation::sizeCheck);
    return std::int64_t(st.st_size);
}

void ScribeCenter::rotateLog() {
    const QString current = currentFilePath();
    if (current.isEmpty()) return;
    const QString dir = QFileInfo(current).absolutePath();
    const QString stamp = localStamp(nowMicros(), /*forFileName=*/true);
    closeFile();

    // A second rotation within the same second must not replace the first one's file: the name
    // gets a counter ("ScribeKit_<stamp>-2.log", ...) instead, one above any counter of that
    // second still there, so names keep the order of rotations after older files were pruned.
    const QString base = QStringLiteral("ScribeKit_") + stamp;
    int highest = 0;
    for (const QString& name : QDir(dir).entryList({base + "*"}, QDir::AllEntries | QDir::System | QDir::Hidden)) {
        if (name == base + ".log") highest = std::max(highest, 1);
        else if (name.startsWith(base + "-") && name.endsWith(".log"))
            highest = std::max(highest, name.mid(base.size() + 1, name.size() - base.size() - 5).toInt());
    }
    QString rotated =
        highest == 0 ? dir + "/" + base + ".log" : dir + QStringLiteral("/%1-%2.log").arg(base).arg(highest + 1);
    for (int n = highest + 2; QFileInfo::exists(rotated) || QFileInfo(rotated).isSymLink(); ++n)
        rotated = dir + QStringLiteral("/%1-%2.log").arg(base).arg(n);

    if (::rename(QFile::encodeName(current).constData(), QFile::encodeName(rotated).constData()) != 0) {
        const int error = errno;
        reportStorageFailure(StorageOperation::rotate,
                             QStringLiteral("ScribeCenter.rotateLog() failed: ") + errnoDescription(error));
    } else {
        storageOperationSucceeded(StorageOperation::rotate);
    }
    prepareStorage();
    pruneRotatedFiles();
}

void ScribeCenter::pruneRotatedFiles() {
    const QString current = currentFilePath();
    if (current.isEmpty()) return;
    const QByteArray dirPath = QFile::encodeName(QFileInfo(current).absolutePath());
    DIR* dir = ::opendir(dirPath.constData());
    if (!dir) return;  // no folder: nothing to prune (preparing it reports the failure)
    const int dirFd = ::dirfd(dir);

    // Only the log's own rotated files: regular files (not links) named as a rotation names them.
    static const QRegularExpression ownName(
        QStringLiteral("^ScribeKit_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}(?:-(\\d{1,9}))?\\.log$"));
    struct Rotated {
        QByteArray name;
        std::int64_t size;
        std::int64_t modifiedNanos;
        QString stamp;
        int counter;
    };
    std::vector<Rotated> rotated;
    std::int64_t currentSize = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const QString text = QFile::decodeName(name);
        if (text == kLogFileName) {
            currentSize = std::int64_t(st.st_size);
            continue;
        }
        const QRegularExpressionMatch match = ownName.match(text);
        if (!match.hasMatch()) continue;
        rotated.push_back({name, std::int64_t(st.st_size),
                           std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, text.mid(10, 19),
                           match.hasCaptured(1) ? match.captured(1).toInt() : 1});
    }
    // Newest first: by the time of the last write, then by the name's stamp and counter.
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
        if (a.modifiedNanos != b.modifiedNanos) return a.modifiedNanos > b.modifiedNanos;
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.counter > b.counter;
    });
    // Room is kept for the current file to grow to the rotation limit, so the total holds until
    // the next rotation prunes again.
    std::int64_t total = std::max(currentSize, m_tuning.rotationLimitBytes);
    int kept = 0;
    QString failure;
    for (const Rotated& r : rotated) {
        if (kept < m_tuning.rotatedFilesKept && total + r.size <= m_tuning.totalBytesLimit) {
            ++kept;
            total += r.size;
            continue;
        }
        if (::unlinkat(dirFd, r.name.constData(), 0) != 0 && errno != ENOENT && failure.isEmpty())
            failure = QFile::decodeName(r.name) + ": " + errnoDescription();
    }
    ::closedir(dir);
    if (failure.isEmpty()) storageOperationSucceeded(StorageOperation::prune);
    else
        reportStorageFailure(StorageOperation::prune,
                             QStringLiteral("ScribeCenter.pruneRotatedFiles() failed: ") + failure);
}

QString ScribeCenter::formatLine(ScribeLevel level, const QString& message, std::int64_t micros) {
    QByteArray line;
    appendLine(line, level, message, micros);
    return QString::fromUtf8(line);
}

// ---------------------------------------------------------------------------------------------
// Support archive

std::optional<QString> ScribeCenter::makeArchive() {
    const QString current = currentFilePath();
    if (current.isEmpty()) return std::nullopt;

    const QString dir = QFileInfo(current).absolutePath();
    const QString staging = dir + "/report_temp";
    const QString archive = dir + "/scribe_report.zip";

    auto fail = [this](const QString& description) -> std::optional<QString> {
        reportToSystemLog(QStringLiteral("ScribeCenter.makeArchive() failed: ") + description);
        return std::nullopt;
    };

    if (QFileInfo(archive).exists() || QFileInfo(archive).isSymLink()) {
        if (!QFile::remove(archive)) return fail(QStringLiteral("Cannot remove %1").arg(archive));
    }
    if (QFileInfo(staging).exists() || QFileInfo(staging).isSymLink()) {
        const bool removed = QFileInfo(staging).isDir() && !QFileInfo(staging).isSymLink()
                                 ? QDir(staging).removeRecursively()
                                 : QFile::remove(staging);
        if (!removed) return fail(QStringLiteral("Cannot remove %1").arg(staging));
    }
    if (!QDir().mkpath(staging)) return fail(QStringLiteral("Cannot create %1").arg(staging));
    if (!QFile::copy(current, staging + "/" + QFileInfo(current).fileName()))
        return fail(QStringLiteral("Cannot copy %1").arg(current));
    if (const auto shortLog = writeShortLog(m_tuning.shortLogCharacters)) {
        if (!QFile::copy(*shortLog, staging + "/short_log.txt"))
            return fail(QStringLiteral("Cannot copy %1").arg(*shortLog));
    }
    writeSystemInfo(staging);
    if (const auto error = zipFolder(staging, archive)) return fail(error->localizedDescription());
    if (!QDir(staging).removeRecursively()) return fail(QStringLiteral("Cannot remove %1").arg(staging));
    return archive;
}

std::optional<QString> ScribeCenter::writeShortLog(int characters) {
    const QString current = currentFilePath();
    if (current.isEmpty()) return std::nullopt;
    QFile file(current);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString text = QString::fromUtf8(file.readAll());

    // Walk back `characters` grapheme clusters from the end.
    qsizetype start = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int count = 0;
    while (count < characters) {
        const qsizetype pos = finder.toPreviousBoundary();
        if (pos <= 0) {
            start = 0;
            break;
        }
        start = pos;
        ++count;
    }
    const QString tail = text.mid(start);
    const QString path = QFileInfo(current).absolutePath() + "/short_log.txt";
    platform::files::writeAtomically(path, tail.toUtf8(), 0644);
    return path;
}

void ScribeCenter::writeSystemInfo(const QString& folder) {
    namespace sys = platform::system;
    QString system;
    system += QStringLiteral("macOS: ") + sys::osVersionText() + "\n";
    system += QStringLiteral("Host: ") + sys::hostName() + "\n";
    system += QStringLiteral("Memory: %1 MB\n").arg(sys::physicalMemoryBytes() / 1'048'576ULL);
    system += QStringLiteral("CPUs: %1\n").arg(sys::processorCount());
    system += QStringLiteral("Active: %1\n").arg(sys::activeProcessorCount());
    system += QStringLiteral("Arch: ") + sys::machineHardwareName() + "\n";

    QString processes = QStringLiteral("Running Apps:\n");
    for (const sys::RunningApplication& app : sys::runningApplications()) {
        if (app.localizedName.isEmpty() || app.bundleIdentifier.isEmpty()) continue;
        processes += app.localizedName + QStringLiteral(" \u2014 ") + app.bundleIdentifier +
                     QStringLiteral(" (pid %1)\n").arg(app.pid);
    }
    platform::files::writeAtomically(folder + "/system.txt", system.toUtf8(), 0644);
    platform::files::writeAtomically(folder + "/processes.txt", processes.toUtf8(), 0644);
}

std::optional<ScribeKitError> ScribeCenter::zipFolder(const QString& folder, const QString& archive) {
    const QString zip = m_tuning.zipUtilityPath;
    if (!platform::isExecutableFile(zip)) return ScribeKitError::utilityNotFound(zip);
    QDir dir(folder);
    if (!dir.exists()) return ScribeKitError::fileSystem(QStringLiteral("Cannot list %1").arg(folder));
    QStringList args{QStringLiteral("-j"), archive};
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        args << dir.filePath(name);
    platform::ProcessOptions options;
    options.inheritOutput = true;
    options.timeout = m_tuning.zipTimeout;
    const platform::ProcessResult result = platform::runProcess(zip, args, options);
    if (!result.started) return ScribeKitError::fileSystem(result.launchError);
    if (result.timedOut || result.crashed) return ScribeKitError::executionFailed(-1);
    if (result.exitStatus != 0) return ScribeKitError::executionFailed(result.exitStatus);
    return std::nullopt;
}
