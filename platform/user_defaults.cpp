#include "platform/user_defaults.h"

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr auto kType = "t";
constexpr auto kValue = "v";
}  // namespace

QJsonValue encodeDefaultsValue(const QVariant& value) {
    QJsonObject o;
    switch (value.typeId()) {
    case QMetaType::Bool:
        o[kType] = "bool";
        o[kValue] = value.toBool();
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // As text, so every 64-bit value survives the trip through JSON's doubles.
        o[kType] = "int";
        o[kValue] = QString::number(value.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        o[kType] = "double";
        const double d = value.toDouble();
        if (std::isfinite(d)) o[kValue] = d;
        else o[kValue] = QString::number(d);
        break;
    }
    case QMetaType::QDateTime:
        o[kType] = "date";
        o[kValue] = QString::number(value.toDateTime().toMSecsSinceEpoch());
        break;
    case QMetaType::QByteArray:
        o[kType] = "data";
        o[kValue] = QString::fromLatin1(value.toByteArray().toBase64());
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant& item : value.toList()) a.append(encodeDefaultsValue(item));
        o[kType] = "array";
        o[kValue] = a;
        break;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject m;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) m[it.key()] = encodeDefaultsValue(it.value());
        o[kType] = "dict";
        o[kValue] = m;
        break;
    }
    default:
        o[kType] = "string";
        o[kValue] = value.toString();
        break;
    }
    return o;
}

namespace {

constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

QVariant decodeTagged(const QString& type, const QJsonValue& v, bool* complete);

// A JSON value without a type tag, as its natural type.
QVariant decodePlain(const QJsonValue& json, bool* complete) {
    switch (json.type()) {
    case QJsonValue::Bool: return json.toBool();
    case QJsonValue::String: return json.toString();
    case QJsonValue::Double: {
        const double d = json.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kLargestExactInteger)
            return QVariant::fromValue<qint64>(qint64(d));
        return d;
    }
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& item : json.toArray()) {
            const QVariant v = decodeDefaultsValue(item, complete);
            if (v.isValid()) list.append(v);
        }
        return list;
    }
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject o = json.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QVariant v = decodeDefaultsValue(it.value(), complete);
            if (v.isValid()) map.insert(it.key(), v);
        }
        return map;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    *complete = false;
    return {};
}

QVariant decodeTagged(const QString& type, const QJsonValue& v, bool* complete) {
    bool ok = false;
    if (type == "bool" && v.isBool()) return v.toBool();
    if (type == "int" && v.isString()) {
        const qint64 n = v.toString().toLongLong(&ok);
        if (ok) return QVariant::fromValue<qint64>(n);
    }
    if (type == "int" && v.isDouble() && v.toDouble() == std::trunc(v.toDouble()) &&
        std::fabs(v.toDouble()) <= kLargestExactInteger)
        return QVariant::fromValue<qint64>(qint64(v.toDouble()));
    if (type == "double") {
        if (v.isDouble()) return v.toDouble();
        if (v.isString()) {
            const double d = v.toString().toDouble(&ok);
            if (ok) return d;
        }
    }
    if (type == "date" && v.isString()) {
        const qint64 ms = v.toString().toLongLong(&ok);
        if (ok) return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    if (type == "data" && v.isString()) {
        auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) return *decoded;
    }
    if (type == "array" && v.isArray()) {
        QVariantList list;
        for (const QJsonValue& item : v.toArray()) {
            const QVariant decoded = decodeDefaultsValue(item, complete);
            if (decoded.isValid()) list.append(decoded);
        }
        return list;
    }
    if (type == "dict" && v.isObject()) {
        QVariantMap map;
        const QJsonObject m = v.toObject();
        for (auto it = m.begin(); it != m.end(); ++it) {
            const QVariant decoded = decodeDefaultsValue(it.value(), complete);
            if (decoded.isValid()) map.insert(it.key(), decoded);
        }
        return map;
    }
    if (type == "string" && v.isString()) return v.toString();
    *complete = false;
    return {};
}

// Whether the JSON value is one this store wrote: an object with a string type tag.
bool isTagged(const QJsonValue& json) { return json.isObject() && json.toObject().value(kType).isString(); }

QString describe(const QJsonValue& json) {
    if (isTagged(json)) return QStringLiteral("a value of type \"%1\"").arg(json.toObject().value(kType).toString());
    if (json.isNull()) return QStringLiteral("null");
    return QStringLiteral("a plain value");
}

// Where the warnings go; never destroyed, like the log it usually points at.
struct WarningSink {
    QMutex mutex;
    UserDefaults::WarningHook hook;
    QStringList pending;  // raised before a hook was installed (the last few)
};
constexpr qsizetype kPendingWarnings = 32;

WarningSink& warningSink() {
    static WarningSink* sink = new WarningSink;
    return *sink;
}

void emitWarnings(const QStringList& warnings) {
    if (warnings.isEmpty()) return;
    WarningSink& sink = warningSink();
    QMutexLocker lock(&sink.mutex);
    for (const QString& w : warnings) {
        if (sink.hook) {
            sink.hook(w);
            continue;
        }
        std::fprintf(stderr, "%s\n", qPrintable(w));
        sink.pending.append(w);
        if (sink.pending.size() > kPendingWarnings) sink.pending.removeFirst();
    }
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

QVariant decodeDefaultsValue(const QJsonValue& json, bool* complete) {
    bool scratch = true;
    bool* ok = complete ? complete : &scratch;
    if (isTagged(json)) {
        const QJsonObject o = json.toObject();
        return decodeTagged(o.value(kType).toString(), o.value(kValue), ok);
    }
    return decodePlain(json, ok);
}

void UserDefaults::setWarningHook(WarningHook hook) {
    WarningSink& sink = warningSink();
    QMutexLocker lock(&sink.mutex);
    sink.hook = std::move(hook);
    if (!sink.hook) return;
    const QStringList pending = std::exchange(sink.pending, {});
    for (const QString& w : pending) sink.hook(w);
}

void UserDefaults::reportWarning(const QString& warning) { emitWarnings({warning}); }

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(paths::preferences() + "/" + Bundle::main().bundleIdentifier() + ".json");
    return instance;
}

UserDefaults::UserDefaults(QString filePath, UserDefaultsTuning tuning)
    : m_path(std::move(filePath)), m_tuning(tuning) {
    QStringList warnings;
    load(warnings);
    if (m_rewriteAfterLoad) {
        QMutexLocker lock(&m_mutex);
        requestWriteLocked();
    }
    emitWarnings(warnings);
}

UserDefaults::~UserDefaults() {
    {
        QMutexLocker lock(&m_mutex);
        m_ending = true;
        m_changed.wakeAll();
    }
    if (m_writer.joinable()) m_writer.join();
}

namespace {

// How one settings file read went.
struct FileRead {
    enum class Kind {
        absent,      // no file under the name
        notRegular,  // a FIFO, a device, a folder, or a link to one: never opened, never written over
        damaged,     // a regular file that cannot be read whole, is too large, or holds no settings
        ok,
    };
    Kind kind = Kind::absent;
    QByteArray content;
    QString reason;  // why it is damaged
};

FileRead readSettingsFile(const QString& path, const UserDefaultsTuning& tuning, QStringList& warnings) {
    FileRead result;
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened, so that neither a FIFO nor a device is ever opened.
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT) return result;
        result.kind = FileRead::Kind::damaged;
        result.reason = errnoText();
        warnings << QStringLiteral("UserDefaults.load() - cannot read %1: %2").arg(path, result.reason);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        warnings << QStringLiteral("UserDefaults.load() - ignoring %1: not a regular file").arg(path);
        result.kind = FileRead::Kind::notRegular;
        return result;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.kind = FileRead::Kind::damaged;
        result.reason = errnoText();
        warnings << QStringLiteral("UserDefaults.load() - cannot read %1: %2").arg(path, result.reason);
        return result;
    }
    QByteArray content;
    result.kind = FileRead::Kind::damaged;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        warnings << QStringLiteral("UserDefaults.load() - ignoring %1: not a regular file").arg(path);
        result.kind = FileRead::Kind::notRegular;
    } else if (std::int64_t(st.st_size) > tuning.maxFileBytes) {
        result.reason = QStringLiteral("%1 bytes, more than the limit of %2")
                            .arg(qint64(st.st_size))
                            .arg(qint64(tuning.maxFileBytes));
        warnings << QStringLiteral("UserDefaults.load() - ignoring %1: %2").arg(path, result.reason);
    } else {
        // Read at most one byte past the limit: a file that grows meanwhile is refused too.
        const qsizetype cap = qsizetype(tuning.maxFileBytes) + 1;
        content.resize(qsizetype(std::min<std::int64_t>(std::int64_t(st.st_size) + 1, cap)));
        qsizetype used = 0;
        bool failed = false;
        while (true) {
            if (used == content.size()) {
                if (content.size() >= cap) break;
                content.resize(std::min<qsizetype>(content.size() * 2, cap));
            }
            const ssize_t n = ::read(fd, content.data() + used, std::size_t(content.size() - used));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.reason = errnoText();
                warnings << QStringLiteral("UserDefaults.load() - cannot read %1: %2").arg(path, result.reason);
                failed = true;
                break;
            }
            if (n == 0) break;
            used += n;
        }
        content.truncate(used);
        if (!failed && used > tuning.maxFileBytes) {
            result.reason = QStringLiteral("more than the limit of %1 bytes").arg(qint64(tuning.maxFileBytes));
            warnings << QStringLiteral("UserDefaults.load() - ignoring %1: %2").arg(path, result.reason);
        } else if (!failed) {
            result.kind = FileRead::Kind::ok;
            result.content = std::move(content);
        }
    }
    ::close(fd);
    return result;
}

// The name a file of the store gets beside the settings file: "<stem><suffix>.json".
QString siblingPath(const QString& path, const QString& suffix) {
    QString stem = path;
    if (stem.endsWith(QLatin1String(".json"))) stem.chop(5);
    return stem + suffix + QStringLiteral(".json");
}

// Moves a file that could not be read out of the way without replacing anything: to
// "<stem>.unreadable-<yyyy-MM-dd_HH-mm-ss>.json", then "-2", "-3", ... for the same second.
// Returns the new path, or empty (with the reason in *error) when it stays where it is.
QString moveAside(const QString& path, QString* error) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n < 1000; ++n) {
        const QString suffix = QStringLiteral(".unreadable-") + stamp + (n > 1 ? QStringLiteral("-%1").arg(n) : "");
        const QString target = siblingPath(path, suffix);
        // A hard link never replaces an existing name; the old name goes once the new one is there.
        if (::link(from.constData(), QFile::encodeName(target).constData()) == 0) {
            if (::unlink(from.constData()) != 0) {
                *error = errnoText();
                ::unlink(QFile::encodeName(target).constData());
                return {};
            }
            return target;
        }
        if (errno != EEXIST) {
            *error = errnoText();
            return {};
        }
    }
    *error = QStringLiteral("no free name");
    return {};
}

}  // namespace

QString UserDefaults::lastGoodPath() const { return siblingPath(m_path, QStringLiteral(".last-good")); }

bool UserDefaults::parse(const QByteArray& content, const QString& path, QStringList& warnings, QString* reason) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(content, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        *reason = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        bool complete = true;
        const QVariant v = decodeDefaultsValue(it.value(), &complete);
        if (v.isValid()) m_values.insert(it.key(), v);
        // What this store did not write, or cannot read whole, goes back into the file as it is.
        if (!complete || !isTagged(it.value())) m_verbatim.insert(it.key(), it.value());
        if (!complete)
            warnings << QStringLiteral(
                            "UserDefaults.load() - cannot read the entry \"%1\" of %2 (%3); keeping it as it is")
                            .arg(it.key(), path, describe(it.value()));
    }
    return true;
}

void UserDefaults::load(QStringList& warnings) {
    m_values.clear();
    m_verbatim.clear();
    m_saveRefusalReported = false;
    m_lastGoodFailureReported = false;
    m_writeBlocked.clear();
    m_recovery.reset();
    m_rewriteAfterLoad = false;

    FileRead main = readSettingsFile(m_path, m_tuning, warnings);
    if (main.kind == FileRead::Kind::absent || main.kind == FileRead::Kind::notRegular) return;
    QString reason = main.reason;
    if (main.kind == FileRead::Kind::ok) {
        if (parse(main.content, m_path, warnings, &reason)) return;
        m_values.clear();
        m_verbatim.clear();
    }

    // The file holds no settings this store can read. It is kept, under another name, and never
    // written over; the settings come from the last good copy.
    RecoveryNotice notice;
    notice.unreadablePath = m_path;
    notice.reason = reason;
    notice.at = QDateTime::currentDateTime();
    QString moveError;
    notice.keptAs = moveAside(m_path, &moveError);
    if (notice.keptAs.isEmpty()) {
        m_writeBlocked = QStringLiteral("it could not be read and could not be moved aside (%1)").arg(moveError);
        warnings << QStringLiteral(
                        "UserDefaults.load() - cannot read %1 (%2) nor move it aside: %3; it is not "
                        "written over")
                        .arg(m_path, reason, moveError);
    } else {
        warnings << QStringLiteral("UserDefaults.load() - cannot read %1 (%2); kept it as %3")
                        .arg(m_path, reason, notice.keptAs);
    }

    const QString lastGood = lastGoodPath();
    FileRead copy = readSettingsFile(lastGood, m_tuning, warnings);
    QString copyReason = copy.reason;
    if (copy.kind == FileRead::Kind::ok && parse(copy.content, lastGood, warnings, &copyReason)) {
        notice.restoredFromLastGood = true;
        notice.lastGoodPath = lastGood;
        // The settings file is written again from the copy at once, so the next start finds it.
        m_rewriteAfterLoad = m_writeBlocked.isEmpty();
        warnings
            << QStringLiteral("UserDefaults.load() - restored the settings from the last good copy %1").arg(lastGood);
    } else {
        m_values.clear();
        m_verbatim.clear();
        if (copy.kind == FileRead::Kind::damaged || copy.kind == FileRead::Kind::ok) {
            QString copyMoveError;
            const QString copyAside = moveAside(lastGood, &copyMoveError);
            warnings << QStringLiteral("UserDefaults.load() - the last good copy %1 cannot be read either (%2); %3")
                            .arg(lastGood, copyReason,
                                 copyAside.isEmpty() ? QStringLiteral("it could not be moved aside: ") + copyMoveError
                                                     : QStringLiteral("kept it as ") + copyAside);
        }
        warnings << QStringLiteral("UserDefaults.load() - no good copy of the settings; starting without them");
    }
    m_recovery = notice;
}

std::optional<UserDefaults::RecoveryNotice> UserDefaults::recoveryNotice() const {
    QMutexLocker lock(&m_mutex);
    return m_recovery;
}

void UserDefaults::save(const QVariantMap& values, const QHash<QString, QJsonValue>& verbatim, QStringList& warnings) {
    if (!m_writeBlocked.isEmpty()) {
        if (!m_saveRefusalReported)
            warnings << QStringLiteral("UserDefaults.save() - not writing %1: %2").arg(m_path, m_writeBlocked);
        m_saveRefusalReported = true;
        return;
    }
    // Never write through what is not a regular file (a link to a device, a FIFO, a folder).
    struct stat st {};
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (!m_saveRefusalReported)
            warnings << QStringLiteral("UserDefaults.save() - not writing %1: not a regular file").arg(m_path);
        m_saveRefusalReported = true;
        return;
    }
    QJsonObject root;
    for (auto it = values.begin(); it != values.end(); ++it) root[it.key()] = encodeDefaultsValue(it.value());
    for (auto it = verbatim.begin(); it != verbatim.end(); ++it) root[it.key()] = it.value();
    const QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (json.size() > m_tuning.maxFileBytes) {
        // A file the next start would refuse: the one on disk stays.
        if (!m_saveRefusalReported)
            warnings << QStringLiteral("UserDefaults.save() - not writing %1: %2 bytes, more than the limit of %3")
                            .arg(m_path)
                            .arg(json.size())
                            .arg(qint64(m_tuning.maxFileBytes));
        m_saveRefusalReported = true;
        return;
    }
    m_saveRefusalReported = false;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    if (!files::writeAtomically(m_path, json, 0600, &error)) {
        warnings << QStringLiteral("UserDefaults.save() - cannot write %1: %2").arg(m_path, error);
        return;
    }
    ++m_writeCount;
    // The same state again as the last good copy, a file of its own (not a link: damage done to one
    // file in place never reaches the other). Written after the settings file, so at any moment
    // one of the two holds the newest state and the other at most one write behind.
    const QString lastGood = lastGoodPath();
    if (::stat(QFile::encodeName(lastGood).constData(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    if (!files::writeAtomically(lastGood, json, 0600, &error)) {
        if (!m_lastGoodFailureReported)
            warnings
                << QStringLiteral("UserDefaults.save() - cannot write the last good copy %1: %2").arg(lastGood, error);
        m_lastGoodFailureReported = true;
    } else {
        m_lastGoodFailureReported = false;
    }
}

void UserDefaults::requestWriteLocked() {
    ++m_changes;
    if (!m_writer.joinable()) m_writer = std::thread([this] { runWriter(); });
    m_changed.wakeOne();
}

// The writer thread: takes the newest state under the lock (the maps are shared, not copied),
// writes it outside, and goes again while changes came meanwhile. It never calls into the rest of
// the program but for the warning hook.
void UserDefaults::runWriter() {
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (m_handled == m_changes && !m_ending) m_changed.wait(&m_mutex);
        if (m_handled == m_changes) return;
        const std::uint64_t covered = m_changes;
        const QVariantMap values = m_values;
        const QHash<QString, QJsonValue> verbatim = m_verbatim;
        lock.unlock();
        QStringList warnings;
        save(values, verbatim, warnings);
        emitWarnings(warnings);
        lock.relock();
        m_handled = covered;
        m_written.wakeAll();
    }
}

void UserDefaults::synchronize() {
    QMutexLocker lock(&m_mutex);
    const std::uint64_t target = m_changes;
    while (m_handled < target) m_written.wait(&m_mutex);
}

void UserDefaults::reload() {
    QStringList warnings;
    {
        QMutexLocker lock(&m_mutex);
        // No write runs from here on until the file is read: its flag may be reset.
        while (m_handled < m_changes) m_written.wait(&m_mutex);
        load(warnings);
        if (m_rewriteAfterLoad) requestWriteLocked();
    }
    emitWarnings(warnings);
}

QVariant UserDefaults::value(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

bool UserDefaults::contains(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

void UserDefaults::setLocked(const QString& key, const QVariant& value) {
    m_verbatim.remove(key);
    if (!value.isValid()) m_values.remove(key);
    else m_values.insert(key, decodeDefaultsValue(encodeDefaultsValue(value)));  // normalised types
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    QMutexLocker lock(&m_mutex);
    setLocked(key, value);
    requestWriteLocked();
}

void UserDefaults::remove(const QString& key) {
    QMutexLocker lock(&m_mutex);
    const bool present = m_values.contains(key) || m_verbatim.contains(key);
    setLocked(key, QVariant());
    if (present) requestWriteLocked();
}

void UserDefaults::update(const QString& key, const std::function<QVariant(const QVariant&)>& fn) {
    QMutexLocker lock(&m_mutex);
    setLocked(key, fn(m_values.value(key)));
    requestWriteLocked();
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return std::nullopt;
}

std::optional<qint64> UserDefaults::integerValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::LongLong) return v.toLongLong();
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::Double) return v.toDouble();
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QString) return v.toString();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::dataValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
    return std::nullopt;
}

bool UserDefaults::boolOr(const QString& key, bool fallback) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::LongLong: return v.toLongLong() != 0;
    case QMetaType::Double: return v.toDouble() != 0.0;
    default: return fallback;
    }
}

QString UserDefaults::stringOr(const QString& key, const QString& fallback) const {
    return stringValue(key).value_or(fallback);
}

}  // namespace platform
