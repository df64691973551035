#pragma once
// Builds `message.attributedBody` blobs in the typedstream layout of an archived
// NSAttributedString, as Messages stores them: the "streamtyped" header, the class chain
// NSMutableAttributedString / NSAttributedString / NSObject / NSString, the '+' string with its
// length prefix, the "iI" attribute runs and an NSDictionary of attributes.

#include <QByteArray>
#include <QString>

namespace testing_support {

class TypedStreamBuilder {
public:
    // How the string's length is written after the '+' tag.
    enum class Length { automatic, oneByte, short16 /* 0x81 */, long32 /* 0x82 */ };

    // The archive of `text` (UTF-8).
    static QByteArray attributedString(const QString& text, Length form = Length::automatic,
                                       bool withAttributes = true);
    // The same layout around raw string bytes (for malformed UTF-8 and the like).
    static QByteArray attributedBytes(const QByteArray& utf8, Length form = Length::automatic,
                                      bool withAttributes = true);
    // The archive cut after `keep` bytes.
    static QByteArray truncated(const QByteArray& blob, qsizetype keep) { return blob.left(keep); }

    // Length prefix as written after '+'.
    static QByteArray lengthPrefix(quint64 length, Length form);
};

}  // namespace testing_support
