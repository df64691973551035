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

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("com.scribekit");
const QString kCategory = QStringLiteral("core");
const QString kLogFileName = QStringLiteral("ScribeKit.log");

QString errnoDescription() { return QString::fromLocal8Bit(std::strerror(errno)); }

std::int64_t nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Local time as "yyyy-MM-dd HH:mm:ss.SSS", or "yyyy-MM-dd_HH-mm-ss" for rotated file names.
// Formatted with the C library rather than Qt's locale machinery, whose statics are gone while
// the process exits and threads may still be logging.
QString localStamp(std::int64_t micros, bool forFileName) {
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    const time_t t = time_t(seconds);
    struct tm local {};
    ::localtime_r(&t, &local);
    char buffer[64];
    if (forFileName)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(rest / 1000));
    return QString::fromLatin1(buffer);
}

bool hasLoneSurrogate(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= s.size() || !s.at(i + 1).isLowSurrogate()) return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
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
    m_logsDirectory = !options.logsDirectory.isEmpty() ? options.logsDirectory
                                                       : platform::paths::logsDirectory(m_appName);
    // Preparing storage is the first item, so it runs before any line.
    m_queue.push_back(Item{ScribeLevel::info, {}, [this] { prepareStorage(); }});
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

void ScribeCenter::enqueue(Item item) {
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(item));
    }
    m_queueCv.notify_one();
}

void ScribeCenter::log(ScribeLevel level, const QString& message) {
    enqueue(Item{level, message, {}});
}

void ScribeCenter::waitUntilWritten() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    enqueue(Item{ScribeLevel::info, {}, [&] {
                     std::lock_guard lock(m);
                     done = true;
                     cv.notify_one();
                 }});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void ScribeCenter::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_queueMutex);
            m_queueCv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping, and everything queued is written
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (item.barrier) item.barrier();
        else writeLine(item.level, item.message);
    }
}

QString ScribeCenter::currentFilePath() const {
    std::lock_guard lock(m_fileMutex);
    return m_currentFile;
}

void ScribeCenter::reportToSystemLog(const QString& text) {
    platform::SystemLog::write(platform::SystemLogType::Error, kSubsystem, kCategory, text);
}

void ScribeCenter::closeFile() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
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
        if (!openFile(file))
            failure = QStringLiteral("Cannot open %1: %2").arg(file, errnoDescription());
    }
    {
        std::lock_guard lock(m_fileMutex);
        m_currentFile = file;
    }
    if (!failure.isEmpty()) reportToSystemLog(QStringLiteral("ScribeCenter.prepareStorage() failed: ") + failure);
}

void ScribeCenter::writeLine(ScribeLevel level, const QString& message) {
    const QString current = currentFilePath();
    if (m_fd < 0 && !current.isEmpty()) openFile(current);

    rotateIfOversized(m_tuning.rotationLimitBytes);

    const QString line = formatLine(level, message, nowMicros());
    const platform::SystemLogType type = systemLogType(level);
    if (platform::SystemLog::isEnabled(type))
        platform::SystemLog::write(type, kSubsystem, kCategory, line);

    if (m_fd >= 0 && !hasLoneSurrogate(line)) {
        const QByteArray bytes = line.toUtf8();
        ::lseek(m_fd, 0, SEEK_END);
        if (platform::files::writeAll(m_fd, bytes)) {
            ::fsync(m_fd);
            return;
        }
        // The write failed: fall through so the line is not lost, and reopen on the next one.
        closeFile();
    }
    const QByteArray out = (QStringLiteral("[ScribeKit] ") + line + "\n").toUtf8();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
}

void ScribeCenter::rotateIfOversized(std::int64_t limit) {
    const QString current = currentFilePath();
    if (current.isEmpty()) return;
    struct stat st {};
    if (::stat(QFile::encodeName(current).constData(), &st) != 0) {
        if (errno == ENOENT) return;
        reportToSystemLog(QStringLiteral("ScribeCenter.rotateIfOversized() failed: ") + errnoDescription());
        return;
    }
    if (std::int64_t(st.st_size) > limit) rotateLog();
}

void ScribeCenter::rotateLog() {
    const QString current = currentFilePath();
    if (current.isEmpty()) return;
    const QString dir = QFileInfo(current).absolutePath();
    const QString stamp = localStamp(nowMicros(), /*forFileName=*/true);
    closeFile();

    // A second rotation within the same second must not replace the first one's file: the name
    // gets a counter ("ScribeKit_<stamp>-2.log", ...) instead.
    QString rotated = dir + "/ScribeKit_" + stamp + ".log";
    for (int n = 2; QFileInfo::exists(rotated) || QFileInfo(rotated).isSymLink(); ++n)
        rotated = dir + QStringLiteral("/ScribeKit_%1-%2.log").arg(stamp).arg(n);

    if (::rename(QFile::encodeName(current).constData(), QFile::encodeName(rotated).constData()) != 0) {
        reportToSystemLog(QStringLiteral("ScribeCenter.rotateLog() failed: ") + errnoDescription());
    }
    prepareStorage();
}

QString ScribeCenter::formatLine(ScribeLevel level, const QString& message, std::int64_t micros) {
    // Microseconds within the millisecond, computed as the platform does: from the seconds as a
    // floating-point number.
    const double seconds = double(micros) / 1e6;
    const int extra = int(std::int64_t(std::fmod(seconds * 1'000'000.0, 1'000'000.0)) % 1000);
    QString line;
    line.reserve(message.size() + 40);
    line += localStamp(micros, /*forFileName=*/false);
    const char digits[3] = {char('0' + extra / 100), char('0' + extra / 10 % 10), char('0' + extra % 10)};
    line += QLatin1String(digits, 3);
    line += QStringLiteral(" [");
    line += rawValue(level);
    line += QStringLiteral("] ");
    line += message;
    line += QLatin1Char('\n');
    return line;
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
