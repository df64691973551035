#include "sim/archived_body.h"

#include <QHash>
#include <QStringDecoder>

#include <cstdint>

namespace messages_sim {
namespace {

// Tags of the typedstream format.
constexpr std::uint8_t kTagInt16 = 0x81;
constexpr std::uint8_t kTagInt32 = 0x82;
constexpr std::uint8_t kTagNew = 0x84;
constexpr std::uint8_t kTagNil = 0x85;
constexpr std::uint8_t kTagEndOfObject = 0x86;
constexpr std::uint8_t kFirstReference = 0x92;

// Writes a typedstream: integers in the short forms, shared strings and objects (classes
// included) each numbered in order of first appearance in their own table and referred to by
// number afterwards.
class StreamWriter {
public:
    StreamWriter() {
        m_out.append(char(4));
        m_out.append(char(11));
        m_out.append("streamtyped");
        integer(1000);
    }

    void integer(std::int64_t v) {
        if (v >= -0x80 && v < 0x80 && !(v >= std::int8_t(kTagInt16) && v <= std::int8_t(kFirstReference))) {
            m_out.append(char(std::int8_t(v)));
        } else if (v >= -0x8000 && v < 0x8000) {
            m_out.append(char(kTagInt16));
            m_out.append(char(v & 0xff));
            m_out.append(char((v >> 8) & 0xff));
        } else {
            m_out.append(char(kTagInt32));
            for (int i = 0; i < 4; ++i) m_out.append(char((v >> (8 * i)) & 0xff));
        }
    }

    // A shared string (type encodings, class names, C strings): new the first time, then a
    // reference.
    void sharedString(const QByteArray& s) {
        if (const auto it = m_strings.constFind(s); it != m_strings.constEnd()) return reference(*it);
        m_strings.insert(s, m_nextString++);
        m_out.append(char(kTagNew));
        integer(s.size());
        m_out.append(s);
    }

    // A class and its superclasses, ending with nil after the root class.
    void classChain(const QList<std::pair<QByteArray, int>>& chain) {
        for (const auto& [name, version] : chain) {
            if (const auto it = m_classes.constFind(name); it != m_classes.constEnd()) return reference(*it);
            m_classes.insert(name, m_nextObject++);
            m_out.append(char(kTagNew));
            sharedString(name);
            integer(version);
        }
        m_out.append(char(kTagNil));
    }

    void beginObject(const QList<std::pair<QByteArray, int>>& chain) {
        m_out.append(char(kTagNew));
        ++m_nextObject;
        classChain(chain);
    }
    void endObject() { m_out.append(char(kTagEndOfObject)); }

    // The bytes of a "+" value: a length and the bytes, unshared.
    void bytes(const QByteArray& b) {
        integer(b.size());
        m_out.append(b);
    }

    QByteArray take() { return m_out; }

private:
    void reference(int index) { m_out.append(char(kFirstReference + index)); }

    QByteArray m_out;
    QHash<QByteArray, int> m_strings;
    QHash<QByteArray, int> m_classes;
    int m_nextString = 0;
    int m_nextObject = 0;
};

const QList<std::pair<QByteArray, int>> kNSObject{{"NSObject", 0}};

}  // namespace

QByteArray archiveMessageBody(const QString& text) {
    StreamWriter w;
    // The root object.
    w.sharedString("@");
    w.beginObject({{"NSAttributedString", 0}, {"NSObject", 0}});
    // Its string.
    w.sharedString("@");
    w.beginObject({{"NSString", 1}, {"NSObject", 0}});
    w.sharedString("+");
    w.bytes(text.toUtf8());
    w.endObject();
    // One attribute run over the whole string (in UTF-16 units): its attributes are a dictionary.
    w.sharedString("iI");
    w.integer(1);
    w.integer(text.size());
    w.sharedString("@");
    w.beginObject({{"NSDictionary", 0}, {"NSObject", 0}});
    w.sharedString("i");
    w.integer(1);
    w.sharedString("@");
    w.beginObject({{"NSString", 1}});
    w.sharedString("+");
    w.bytes("__kIMMessagePartAttributeName");
    w.endObject();
    w.sharedString("@");
    w.beginObject({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
    w.sharedString("*");
    w.sharedString("i");
    w.integer(0);
    w.endObject();
    w.endObject();
    w.endObject();
    return w.take();
}

std::optional<QString> archivedBodyText(const QByteArray& archive) {
    if (!archive.startsWith(QByteArray("\x04\x0bstreamtyped", 13))) return std::nullopt;
    // The string object follows the class name; its value is the first "+" bytes after it.
    qsizetype at = archive.indexOf(QByteArray("\x08NSString", 9));
    if (at < 0) return std::nullopt;
    at = archive.indexOf(QByteArray("\x84\x01+", 3), at);
    if (at < 0) return std::nullopt;
    at += 3;
    auto byteAt = [&](qsizetype i) { return std::uint8_t(archive.at(i)); };
    if (at >= archive.size()) return std::nullopt;
    std::int64_t length = 0;
    const std::uint8_t first = byteAt(at++);
    if (first == kTagInt16 || first == kTagInt32) {
        const int width = first == kTagInt16 ? 2 : 4;
        if (at + width > archive.size()) return std::nullopt;
        for (int i = 0; i < width; ++i) length |= std::int64_t(byteAt(at + i)) << (8 * i);
        at += width;
    } else if (first < 0x80) {
        length = first;
    } else {
        return std::nullopt;
    }
    if (at + length > archive.size()) return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8);
    QString text = decode(archive.mid(at, length));
    if (decode.hasError()) return std::nullopt;
    return text;
}

QString shownText(const std::optional<QString>& text, const std::optional<QByteArray>& archive) {
    if (text && !text->isEmpty()) return *text;
    if (archive)
        if (auto body = archivedBodyText(*archive)) return *body;
    return {};
}

}  // namespace messages_sim
