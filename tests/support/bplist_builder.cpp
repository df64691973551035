#include "support/bplist_builder.h"

namespace testing_support {
namespace {

void appendBE(QByteArray& out, quint64 v, int size) {
    for (int i = size - 1; i >= 0; --i) out.append(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

int BplistBuilder::add(const QByteArray& encoded) {
    m_objects.append(encoded);
    return int(m_objects.size() - 1);
}

QByteArray BplistBuilder::withCount(unsigned char high, quint64 n) {
    QByteArray out;
    if (n < 15) {
        out.append(char((high << 4) | n));
    } else {
        out.append(char((high << 4) | 0x0F));
        out.append(char(0x13));  // 8-byte integer
        appendBE(out, n, 8);
    }
    return out;
}

int BplistBuilder::integer(qint64 value) {
    QByteArray out(1, char(0x13));
    appendBE(out, quint64(value), 8);
    return add(out);
}

int BplistBuilder::ascii(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return add(withCount(0x5, quint64(bytes.size())) + bytes);
}

int BplistBuilder::utf16(const QString& text) {
    QByteArray out = withCount(0x6, quint64(text.size()));
    for (QChar c : text) appendBE(out, c.unicode(), 2);
    return add(out);
}

int BplistBuilder::boolean(bool value) { return add(QByteArray(1, char(value ? 0x09 : 0x08))); }

int BplistBuilder::data(const QByteArray& bytes) { return add(withCount(0x4, quint64(bytes.size())) + bytes); }

int BplistBuilder::uid(quint64 index) {
    QByteArray out(1, char(0x80 | 1));  // two bytes
    appendBE(out, index, 2);
    return add(out);
}

int BplistBuilder::array(const QList<int>& refs) {
    QByteArray out = withCount(0xA, quint64(refs.size()));
    for (int r : refs) appendBE(out, quint64(r), 1);
    return add(out);
}

int BplistBuilder::dict(const QList<std::pair<int, int>>& kv) {
    QByteArray out = withCount(0xD, quint64(kv.size()));
    for (const auto& [k, v] : kv) appendBE(out, quint64(k), 1);
    for (const auto& [k, v] : kv) appendBE(out, quint64(v), 1);
    return add(out);
}

int BplistBuilder::raw(const QByteArray& encoded) { return add(encoded); }

QByteArray BplistBuilder::finish(int top) const {
    QByteArray out("bplist00");
    QList<quint64> offsets;
    for (const QByteArray& o : m_objects) {
        offsets.append(quint64(out.size()));
        out.append(o);
    }
    const quint64 tableOffset = quint64(out.size());
    for (quint64 off : offsets) appendBE(out, off, 4);
    out.append(QByteArray(6, '\0'));
    out.append(char(4));  // offset size
    out.append(char(1));  // reference size
    appendBE(out, quint64(m_objects.size()), 8);
    appendBE(out, quint64(top), 8);
    appendBE(out, tableOffset, 8);
    return out;
}

QByteArray BplistBuilder::attributedStringArchive(const QString& text, const QString& className, bool mutableString) {
    // $objects: [ "$null", root, string, rootClass, (stringClass) ]; references are UIDs.
    BplistBuilder b;
    const int kNull = b.ascii("$null");
    const int kClass = b.ascii("$class");
    const int kNSString = b.ascii("NSString");
    const int kClasses = b.ascii("$classes");
    const int kClassname = b.ascii("$classname");
    const int kNSStringInner = b.ascii("NS.string");

    // Object indexes inside $objects.
    const int rootIndex = 1, stringIndex = 2, rootClassIndex = 3, stringClassIndex = 4;

    const int uidString = b.uid(stringIndex);
    const int uidRootClass = b.uid(rootClassIndex);
    const int rootObject = b.dict({{kNSString, uidString}, {kClass, uidRootClass}});

    const int textObject = b.utf16(text);
    int stringObject = textObject;
    if (mutableString) {
        const int uidStringClass = b.uid(stringClassIndex);
        stringObject = b.dict({{kNSStringInner, textObject}, {kClass, uidStringClass}});
    }
    const QStringList chain = className == QLatin1String("NSAttributedString")
                                  ? QStringList{"NSAttributedString", "NSObject"}
                                  : (className == QLatin1String("NSMutableAttributedString")
                                         ? QStringList{"NSMutableAttributedString", "NSAttributedString", "NSObject"}
                                         : QStringList{className, "NSObject"});
    QList<int> chainRefs;
    for (const QString& c : chain) chainRefs << b.ascii(c);
    const int rootClass = b.dict({{kClasses, b.array(chainRefs)}, {kClassname, b.ascii(className)}});
    const int stringClass =
        b.dict({{kClasses, b.array({b.ascii("NSMutableString"), b.ascii("NSString"), b.ascii("NSObject")})},
                {kClassname, b.ascii("NSMutableString")}});

    QList<int> objects{kNull, rootObject, stringObject, rootClass};
    if (mutableString) objects << stringClass;
    const int objectsArray = b.array(objects);
    const int top = b.dict({{b.ascii("root"), b.uid(rootIndex)}});
    const int archive = b.dict({{b.ascii("$archiver"), b.ascii("NSKeyedArchiver")},
                                {b.ascii("$version"), b.integer(100000)},
                                {b.ascii("$top"), top},
                                {b.ascii("$objects"), objectsArray}});
    return b.finish(archive);
}

}  // namespace testing_support
