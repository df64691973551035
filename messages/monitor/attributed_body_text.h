#pragma once
// Plain message text from the archived rich-text body (`message.attributedBody`) that Messages
// stores instead of, or beside, `message.text`. Pure functions of their input; any thread.

#include <QByteArray>
#include <QString>

#include <optional>

namespace attributed_body {

// The text of the blob, or none when no decoder of the ladder yields a non-empty string.
std::optional<QString> extractTextFromAttributedBody(const QByteArray& blob);

// The deterministic read of a typedstream archive: the first '+' string after the "NSString"
// class name, with its one-byte, 0x81 16-bit or 0x82 32-bit length. Strict UTF-8.
std::optional<QString> typedStreamString(const QByteArray& blob);

// Fallback: printable byte runs of the blob, filtered of archive structure and class names.
std::optional<QString> binaryRunScan(const QByteArray& blob);

// The row's text when it is not empty, else the extracted body, else "".
QString messageBodyText(const std::optional<QString>& text, const std::optional<QByteArray>& attributedBody);

// Whether the text holds a character that is not white space, U+FFFC or U+FFFD.
bool hasVisibleText(const QString& text);

// Decodes UTF-8 strictly; none on any malformed, overlong, surrogate or out-of-range sequence.
std::optional<QString> decodeUtf8Strict(const char* data, qsizetype size);
// Decodes UTF-8 up to the first malformed sequence.
QString decodeUtf8Prefix(const char* data, qsizetype size);

}  // namespace attributed_body
