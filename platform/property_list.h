#pragma once
// Property lists and keyed archives, as the platform's readers see them: binary ("bplist00") and
// XML property lists, and keyed archives of attributed strings on top of them. Every offset, count
// and reference is checked against the data; anything malformed gives no result.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace platform::plist {

// The value tree: QVariantMap (dictionaries, string keys), QVariantList, QString, qint64, double,
// bool, QByteArray, QDateTime. A keyed-archive reference (UID) is a QVariantMap holding only
// "CF$UID" with the index, as XML keyed archives write it. Nesting deeper than 256 levels and
// reference cycles are refused.
std::optional<QVariant> parse(const QByteArray& data);

// True when `value` is a keyed-archive reference; `*index` receives it.
bool isUid(const QVariant& value, qint64* index = nullptr);

// Decodes a keyed archive (NSKeyedArchiver, root under "$top"/"root") whose root object is an
// attributed string (class NSAttributedString or a class whose chain contains it) and returns its
// plain string. None when the data is no such archive.
std::optional<QString> keyedArchiveAttributedString(const QByteArray& data);
// The same on a value tree that parse() gave.
std::optional<QString> keyedArchiveAttributedString(const QVariant& root);

}  // namespace platform::plist
