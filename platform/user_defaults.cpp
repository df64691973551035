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

#include <cmath>
#include <cstdio>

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

QVariant decodeDefaultsValue(const QJsonValue& json) {
    const QJsonObject o = json.toObject();
    const QString type = o.value(kType).toString();
    const QJsonValue v = o.value(kValue);
    if (type == "bool") return v.toBool();
    if (type == "int") return QVariant::fromValue<qint64>(v.toString().toLongLong());
    if (type == "double") return v.isString() ? v.toString().toDouble() : v.toDouble();
    if (type == "date")
        return QDateTime::fromMSecsSinceEpoch(v.toString().toLongLong(), Qt::UTC);
    if (type == "data") return QByteArray::fromBase64(v.toString().toLatin1());
    if (type == "array") {
        QVariantList list;
        for (const QJsonValue& item : v.toArray()) list.append(decodeDefaultsValue(item));
        return list;
    }
    if (type == "dict") {
        QVariantMap map;
        const QJsonObject m = v.toObject();
        for (auto it = m.begin(); it != m.end(); ++it) map.insert(it.key(), decodeDefaultsValue(it.value()));
        return map;
    }
    if (type == "string") return v.toString();
    return {};
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(paths::preferences() + "/" + Bundle::main().bundleIdentifier() + ".json");
    return instance;
}

UserDefaults::UserDefaults(QString filePath) : m_path(std::move(filePath)) { load(); }

void UserDefaults::load() {
    m_values.clear();
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly)) return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        std::fprintf(stderr, "UserDefaults: ignoring unreadable %s: %s\n",
                     qPrintable(m_path), qPrintable(err.errorString()));
        return;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QVariant v = decodeDefaultsValue(it.value());
        if (v.isValid()) m_values.insert(it.key(), v);
    }
}

void UserDefaults::save() {
    QJsonObject root;
    for (auto it = m_values.begin(); it != m_values.end(); ++it) root[it.key()] = encodeDefaultsValue(it.value());
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    if (!files::writeAtomically(m_path, QJsonDocument(root).toJson(QJsonDocument::Compact), 0600, &error))
        std::fprintf(stderr, "UserDefaults: cannot write %s: %s\n", qPrintable(m_path), qPrintable(error));
}

void UserDefaults::reload() {
    QMutexLocker lock(&m_mutex);
    load();
}

QVariant UserDefaults::value(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

bool UserDefaults::contains(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    QMutexLocker lock(&m_mutex);
    if (!value.isValid()) m_values.remove(key);
    else m_values.insert(key, decodeDefaultsValue(encodeDefaultsValue(value)));  // normalised types
    save();
}

void UserDefaults::remove(const QString& key) {
    QMutexLocker lock(&m_mutex);
    if (m_values.remove(key) > 0) save();
}

void UserDefaults::update(const QString& key, const std::function<QVariant(const QVariant&)>& fn) {
    QMutexLocker lock(&m_mutex);
    const QVariant next = fn(m_values.value(key));
    if (!next.isValid()) m_values.remove(key);
    else m_values.insert(key, decodeDefaultsValue(encodeDefaultsValue(next)));
    save();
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
