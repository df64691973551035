#pragma once
// Masks the values of token-like JSON keys before a text is logged, in plain JSON and in JSON that
// is carried, escaped, inside a JSON string.

#include <QRegularExpression>
#include <QString>

namespace LogRedaction {
// Built once on first use, shared by every caller.
const QRegularExpression& plainSecretPattern();
const QRegularExpression& escapedSecretPattern();
}  // namespace LogRedaction

// The text with every listed key's string value replaced by "<redacted>" (plain pass first,
// escaped pass second). Never fails.
QString redactForLog(const QString& text);
