#pragma once
// The user defaults: a per-user typed key-value store whose values keep their types across
// restarts (Boolean, 64-bit integer, double, string, date, data, array, dictionary).
//
// Values are QVariants of these types: bool, qint64 (any integer type is stored as qint64),
// double, QString, QDateTime, QByteArray, QVariantList and QVariantMap (nested freely).
// The store is one JSON file per user under ~/Library/Preferences, with each value tagged by its
// type, written atomically after every change. All members are thread-safe.

#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace platform {

class UserDefaults {
public:
    // The standard defaults of this user: ~/Library/Preferences/<domain>.json, where the domain is
    // the application's bundle identifier. Created on first use from the HOME of that moment.
    static UserDefaults& standard();

    // A store backed by an explicit file (tests, tools).
    explicit UserDefaults(QString filePath);

    QString filePath() const { return m_path; }

    // The stored value, or an invalid QVariant when the key is absent.
    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Typed reads: a value only when it is stored with exactly that type ("is a Boolean").
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;

    // Convenience with the platform's reading rules: bool(forKey:) is false when missing or not a
    // Boolean/number; string(forKey:) is empty when missing or not a string.
    bool boolOr(const QString& key, bool fallback) const;
    QString stringOr(const QString& key, const QString& fallback = {}) const;

    // Atomically applies `fn` to the stored value of `key` (invalid when absent); the result is
    // stored (an invalid result removes the key). Used for read-modify-write from several threads.
    void update(const QString& key, const std::function<QVariant(const QVariant&)>& fn);

    // Drops the in-memory copy and reads the file again.
    void reload();

private:
    void load();
    void save();

    QString m_path;
    mutable QMutex m_mutex;
    QVariantMap m_values;
};

// Encodes and decodes one typed value (exposed for tests).
QJsonValue encodeDefaultsValue(const QVariant& value);
QVariant decodeDefaultsValue(const QJsonValue& value);

}  // namespace platform
