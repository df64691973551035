#include "platform/property_list.h"

#include <QDateTime>
#include <QSet>
#include <QXmlStreamReader>

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::plist {
namespace {

constexpr int kMaxDepth = 256;
const QString kUidKey = QStringLiteral("CF$UID");

QVariant makeUid(qint64 index) { return QVariantMap{{kUidKey, index}}; }

// ---------------------------------------------------------------------------------------------
// Binary property lists

class BinaryReader {
public:
    explicit BinaryReader(const QByteArray& data) : m_data(data) {}

    std::optional<QVariant> read() {
        const qsizetype n = m_data.size();
        if (n < 8 + 32 || std::memcmp(m_data.constData(), "bplist00", 8) != 0) return std::nullopt;
        const auto* t = bytes() + n - 32;
        m_offsetSize = t[6];
        m_refSize = t[7];
        const quint64 count = be(t + 8, 8);
        const quint64 top = be(t + 16, 8);
        const quint64 tableOffset = be(t + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8) return std::nullopt;
        if (count == 0 || top >= count || tableOffset < 8) return std::nullopt;
        // The offset table must lie between the header and the trailer.
        const quint64 trailerStart = quint64(n) - 32;
        if (count > trailerStart / m_offsetSize || tableOffset > trailerStart - count * m_offsetSize)
            return std::nullopt;
        m_count = count;
        m_tableOffset = tableOffset;
        m_objectsEnd = tableOffset;
        return object(top, 0);
    }

private:
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(m_data.constData()); }

    static quint64 be(const unsigned char* p, int size) {
        quint64 v = 0;
        for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
        return v;
    }

    std::optional<quint64> offsetOf(quint64 ref) const {
        if (ref >= m_count) return std::nullopt;
        const quint64 at = m_tableOffset + ref * m_offsetSize;
        const quint64 offset = be(bytes() + at, m_offsetSize);
        if (offset < 8 || offset >= m_objectsEnd) return std::nullopt;
        return offset;
    }

    // Bytes [at, at + size) must lie within the object area.
    bool fits(quint64 at, quint64 size) const { return at <= m_objectsEnd && size <= m_objectsEnd - at; }

    // The element count of a marker's low nibble, or of the integer that follows it.
    std::optional<quint64> count(quint64& at, unsigned char nibble) const {
        if (nibble != 0x0F) return nibble;
        if (!fits(at, 1)) return std::nullopt;
        const unsigned char marker = bytes()[at];
        if ((marker & 0xF0) != 0x10) return std::nullopt;
        const int size = 1 << (marker & 0x0F);
        if (size > 8 || !fits(at + 1, quint64(size))) return std::nullopt;
        const quint64 v = be(bytes() + at + 1, size);
        at += 1 + quint64(size);
        return v;
    }

    std::optional<QVariant> object(quint64 ref, int depth) {
        if (depth > kMaxDepth || m_active.contains(ref)) return std::nullopt;
        const auto offset = offsetOf(ref);
        if (!offset) return std::nullopt;
        m_active.insert(ref);
        auto result = objectAt(*offset, depth);
        m_active.remove(ref);
        return result;
    }

    std::optional<QVariant> objectAt(quint64 at, int depth) {
        const unsigned char marker = bytes()[at];
        const unsigned char high = marker >> 4;
        const unsigned char low = marker & 0x0F;
        ++at;
        switch (high) {
        case 0x0:
            if (marker == 0x08) return QVariant(false);
            if (marker == 0x09) return QVariant(true);
            if (marker == 0x00) return QVariant();
            return std::nullopt;
        case 0x1: {
            const int size = 1 << low;
            if (size > 16 || !fits(at, quint64(size))) return std::nullopt;
            // 16-byte integers keep their low 8 bytes.
            const int use = std::min(size, 8);
            // Below 8 bytes the value is unsigned; 8 bytes are two's complement.
            return QVariant::fromValue<qint64>(qint64(be(bytes() + at + (size - use), use)));
        }
        case 0x2: {
            const int size = 1 << low;
            if ((size != 4 && size != 8) || !fits(at, quint64(size))) return std::nullopt;
            const quint64 v = be(bytes() + at, size);
            if (size == 4) {
                quint32 u = quint32(v);
                float f;
                std::memcpy(&f, &u, 4);
                return QVariant(double(f));
            }
            double d;
            std::memcpy(&d, &v, 8);
            return QVariant(d);
        }
        case 0x3: {
            if (marker != 0x33 || !fits(at, 8)) return std::nullopt;
            const quint64 v = be(bytes() + at, 8);
            double seconds;
            std::memcpy(&seconds, &v, 8);
            // A date too far out for milliseconds in 64 bits (or not a number) reads as an invalid
            // date; the rest of the list is kept.
            const double millis = seconds * 1000.0;
            if (!(std::fabs(millis) < 9.2e18)) return QVariant(QDateTime());
            const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
            return QVariant(epoch.addMSecs(qint64(millis)));
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            const auto n = count(at, low);
            if (!n) return std::nullopt;
            const quint64 unit = high == 0x6 ? 2 : 1;
            if (*n > std::numeric_limits<quint64>::max() / unit || !fits(at, *n * unit)) return std::nullopt;
            const char* p = m_data.constData() + at;
            if (high == 0x4) return QVariant(QByteArray(p, qsizetype(*n)));
            if (high == 0x5) return QVariant(QString::fromLatin1(p, qsizetype(*n)));
            QString s(qsizetype(*n), Qt::Uninitialized);
            for (quint64 i = 0; i < *n; ++i) s[qsizetype(i)] = QChar(char16_t(be(bytes() + at + 2 * i, 2)));
            return QVariant(s);
        }
        case 0x8: {
            const int size = low + 1;
            if (size > 8 || !fits(at, quint64(size))) return std::nullopt;
            return makeUid(qint64(be(bytes() + at, size)));
        }
        case 0xA:
        case 0xD: {
            const auto n = count(at, low);
            if (!n) return std::nullopt;
            const quint64 refs = high == 0xD ? *n * 2 : *n;
            if (*n > m_count * 2 || !fits(at, refs * m_refSize)) return std::nullopt;
            auto refAt = [&](quint64 i) { return be(bytes() + at + i * m_refSize, m_refSize); };
            if (high == 0xA) {
                QVariantList list;
                list.reserve(qsizetype(*n));
                for (quint64 i = 0; i < *n; ++i) {
                    auto v = object(refAt(i), depth + 1);
                    if (!v) return std::nullopt;
                    list.append(*v);
                }
                return QVariant(list);
            }
            QVariantMap map;
            for (quint64 i = 0; i < *n; ++i) {
                auto key = object(refAt(i), depth + 1);
                if (!key || key->typeId() != QMetaType::QString) return std::nullopt;
                auto value = object(refAt(*n + i), depth + 1);
                if (!value) return std::nullopt;
                map.insert(key->toString(), *value);
            }
            return QVariant(map);
        }
        default: return std::nullopt;
        }
    }

    const QByteArray& m_data;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_tableOffset = 0;
    quint64 m_objectsEnd = 0;
    QSet<quint64> m_active;
};

// ---------------------------------------------------------------------------------------------
// XML property lists

// Whether "<plist" occurs in the data. Most data handed here is no XML at all and holds few '<'
// bytes, so the search goes from '<' to '<' (several times faster than a general substring search
// on message-sized data).
bool containsXmlPlistTag(const QByteArray& data) {
    const char* p = data.constData();
    const char* end = p + data.size();
    while (end - p >= 6) {
        const void* lt = std::memchr(p, '<', std::size_t(end - p - 5));
        if (!lt) return false;
        p = static_cast<const char*>(lt);
        if (std::memcmp(p + 1, "plist", 5) == 0) return true;
        ++p;
    }
    return false;
}

std::optional<QVariant> readXmlElement(QXmlStreamReader& xml, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    const QString name = xml.name().toString();
    if (name == "dict") {
        QVariantMap map;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key")) return std::nullopt;
            const QString key = xml.readElementText();
            if (!xml.readNextStartElement()) return std::nullopt;
            auto value = readXmlElement(xml, depth + 1);
            if (!value) return std::nullopt;
            map.insert(key, *value);
        }
        // XML keyed archives write references as <dict><key>CF$UID</key><integer>n</integer></dict>,
        // which is how references are represented here anyway.
        return QVariant(map);
    }
    if (name == "array") {
        QVariantList list;
        while (xml.readNextStartElement()) {
            auto value = readXmlElement(xml, depth + 1);
            if (!value) return std::nullopt;
            list.append(*value);
        }
        return QVariant(list);
    }
    const QString text = xml.readElementText();
    if (xml.hasError()) return std::nullopt;
    if (name == "string") return QVariant(text);
    if (name == "integer") {
        bool ok = false;
        const qint64 v = text.trimmed().toLongLong(&ok);
        if (!ok) return std::nullopt;
        return QVariant::fromValue<qint64>(v);
    }
    if (name == "real") {
        bool ok = false;
        const double v = text.trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
        return QVariant(v);
    }
    if (name == "true") return QVariant(true);
    if (name == "false") return QVariant(false);
    if (name == "data") return QVariant(QByteArray::fromBase64(text.simplified().remove(' ').toLatin1()));
    if (name == "date") {
        const QDateTime d = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        if (!d.isValid()) return std::nullopt;
        return QVariant(d);
    }
    return std::nullopt;
}

std::optional<QVariant> readXml(const QByteArray& data) {
    QXmlStreamReader xml(data);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
    if (!xml.readNextStartElement()) return std::nullopt;
    auto value = readXmlElement(xml, 0);
    if (!value || xml.hasError()) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Keyed archives

class KeyedArchive {
public:
    explicit KeyedArchive(QVariantList objects) : m_objects(std::move(objects)) {}

    // The object a reference points at ("$null" gives an invalid QVariant).
    std::optional<QVariant> resolve(const QVariant& ref) const {
        qint64 index = -1;
        if (!isUid(ref, &index)) return ref;  // inline values are allowed
        if (index < 0 || index >= m_objects.size()) return std::nullopt;
        const QVariant& v = m_objects.at(qsizetype(index));
        if (v.typeId() == QMetaType::QString && v.toString() == QLatin1String("$null")) return QVariant();
        return v;
    }

    // The class chain of an object dictionary ($class → $classes, or $classname alone).
    QStringList classChain(const QVariantMap& object) const {
        const auto cls = resolve(object.value("$class"));
        if (!cls || cls->typeId() != QMetaType::QVariantMap) return {};
        const QVariantMap c = cls->toMap();
        QStringList chain;
        for (const QVariant& name : c.value("$classes").toList())
            if (name.typeId() == QMetaType::QString) chain << name.toString();
        if (chain.isEmpty() && c.value("$classname").typeId() == QMetaType::QString)
            chain << c.value("$classname").toString();
        return chain;
    }

    // A string object: a plain string, or an NSString/NSMutableString dictionary with "NS.string"
    // (or "NS.bytes" in UTF-8).
    std::optional<QString> string(const QVariant& ref) const {
        const auto v = resolve(ref);
        if (!v) return std::nullopt;
        if (v->typeId() == QMetaType::QString) return v->toString();
        if (v->typeId() != QMetaType::QVariantMap) return std::nullopt;
        const QVariantMap m = v->toMap();
        const QStringList chain = classChain(m);
        if (!chain.contains("NSString")) return std::nullopt;
        if (m.contains("NS.string")) {
            const auto inner = resolve(m.value("NS.string"));
            if (inner && inner->typeId() == QMetaType::QString) return inner->toString();
            return std::nullopt;
        }
        if (m.value("NS.bytes").typeId() == QMetaType::QByteArray) {
            const QByteArray bytes = m.value("NS.bytes").toByteArray();
            QString decoded = QString::fromUtf8(bytes);
            if (decoded.toUtf8() != bytes) return std::nullopt;  // strictly UTF-8
            return decoded;
        }
        return std::nullopt;
    }

private:
    QVariantList m_objects;
};

}  // namespace

bool isUid(const QVariant& value, qint64* index) {
    if (value.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap m = value.toMap();
    if (m.size() != 1 || !m.contains(kUidKey)) return false;
    const QVariant v = m.value(kUidKey);
    if (v.typeId() != QMetaType::LongLong) return false;
    if (index) *index = v.toLongLong();
    return true;
}

std::optional<QVariant> parse(const QByteArray& data) {
    if (data.startsWith("bplist00")) return BinaryReader(data).read();
    if (containsXmlPlistTag(data)) return readXml(data);
    return std::nullopt;
}

std::optional<QString> keyedArchiveAttributedString(const QByteArray& data) {
    const auto root = parse(data);
    if (!root) return std::nullopt;
    return keyedArchiveAttributedString(*root);
}

std::optional<QString> keyedArchiveAttributedString(const QVariant& root) {
    if (root.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap archive = root.toMap();
    if (archive.value("$archiver").toString() != QLatin1String("NSKeyedArchiver")) return std::nullopt;
    if (archive.value("$objects").typeId() != QMetaType::QVariantList) return std::nullopt;
    const KeyedArchive keyed(archive.value("$objects").toList());
    const QVariant top = archive.value("$top").toMap().value("root");
    const auto object = keyed.resolve(top);
    if (!object || object->typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap attributed = object->toMap();
    // Only an attributed string (or a subclass of it) is accepted as the root.
    if (!keyed.classChain(attributed).contains("NSAttributedString")) return std::nullopt;
    return keyed.string(attributed.value("NSString"));
}

}  // namespace platform::plist
