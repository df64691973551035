#include "support/typedstream_builder.h"

namespace testing_support {
namespace {

// A class name as typedstream writes a new class: 0x84 0x84 (new object, new class), the name's
// length, the name, then its version.
void appendClass(QByteArray& out, const QByteArray& name, char version) {
    out.append('\x84');
    out.append(char(name.size()));
    out.append(name);
    out.append(version);
}

}  // namespace

QByteArray TypedStreamBuilder::lengthPrefix(quint64 length, Length form) {
    QByteArray out;
    if (form == Length::automatic)
        form = length < 0x80 ? Length::oneByte : length <= 0xFFFF ? Length::short16 : Length::long32;
    switch (form) {
    case Length::oneByte: out.append(char(length & 0xFF)); break;
    case Length::short16:
        out.append('\x81');
        out.append(char(length & 0xFF));
        out.append(char((length >> 8) & 0xFF));
        break;
    case Length::long32:
        out.append('\x82');
        for (int i = 0; i < 4; ++i) out.append(char((length >> (8 * i)) & 0xFF));
        break;
    case Length::automatic: break;
    }
    return out;
}

QByteArray TypedStreamBuilder::attributedBytes(const QByteArray& utf8, Length form, bool withAttributes) {
    QByteArray out;
    // Header: version 4, the signature, system version 1000.
    out.append('\x04');
    out.append('\x0B');
    out.append("streamtyped");
    out.append("\x81\xE8\x03", 3);
    // The root object and its class chain.
    out.append("\x84\x01\x40", 3);
    out.append("\x84\x84", 2);
    appendClass(out, "NSMutableAttributedString", '\x00');
    out.append('\x84');
    appendClass(out, "NSAttributedString", '\x00');
    out.append('\x84');
    appendClass(out, "NSObject", '\x00');
    out.append('\x85');
    // The string: an NSString object whose contents are the '+' (C string with length) field.
    out.append("\x92\x84\x84", 3);
    appendClass(out, "NSString", '\x01');
    out.append("\x94\x84\x01", 3);
    out.append('+');
    out.append(lengthPrefix(quint64(utf8.size()), form));
    out.append(utf8);
    out.append('\x86');
    if (withAttributes) {
        // One attribute run over the whole string ("iI": index and length), then its dictionary.
        out.append("\x84\x02", 2);
        out.append("iI");
        out.append('\x01');
        out.append(lengthPrefix(quint64(QString::fromUtf8(utf8).size()), Length::automatic));
        out.append("\x92\x84\x84", 3);
        appendClass(out, "NSDictionary", '\x00');
        out.append("\x94\x84\x01\x69\x01", 5);  // one entry
        out.append("\x92\x84\x96\x96", 4);
        const QByteArray key = "__kIMMessagePartAttributeName";
        out.append('\x1D');
        out.append(key);
        out.append('\x86');
        out.append("\x92\x84\x84", 3);
        appendClass(out, "NSNumber", '\x00');
        out.append('\x84');
        appendClass(out, "NSValue", '\x00');
        out.append("\x94\x84\x01\x2A\x84\x99\x99\x00", 8);  // '*' typed value 0
        out.append("\x86\x86", 2);
    }
    out.append('\x86');
    return out;
}

QByteArray TypedStreamBuilder::attributedString(const QString& text, Length form, bool withAttributes) {
    return attributedBytes(text.toUtf8(), form, withAttributes);
}

}  // namespace testing_support
