#pragma once
// Masks the values of token-like JSON keys before a text is logged, in plain JSON and in JSON that
// is carried, escaped, inside a JSON string, and the queries of the URLs in it.

#include "logging/scribe_tuning.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cstdint>

namespace LogRedaction {
// Built once on first use, shared by every caller.
const QRegularExpression& plainSecretPattern();
const QRegularExpression& escapedSecretPattern();
}  // namespace LogRedaction

// The text with every listed key's string value replaced by "<redacted>" (plain pass first,
// escaped pass second). A text that is JSON is then read as JSON, and the string value of any
// listed key that is still there (a key spelled with escapes, a value in carried JSON that the
// escaped pass leaves) is replaced too. Never fails, and never fails open: when a pattern cannot
// be matched to the end (very long values) and the text is no JSON, the unchecked rest is
// replaced by "<redacted>". Last, the query of every http(s) URL (signed URLs carry their
// credentials there) is replaced by "<redacted>", also in a URL written with JSON escapes.
QString redactForLog(const QString& text);

// A raw frame for its log line: redacted as redactForLog does, and cut after `limit` characters
// (ScribeTuning::frameLogCharacters), with " … [cut, N characters in all]" (or bytes for a data
// frame) after it. A cut frame is redacted as the beginning of JSON: a secret value the cut
// leaves open is redacted to the end. A huge frame is neither copied nor decoded whole.
QString redactFrameForLog(const QString& text, std::int64_t limit = ScribeTuning{}.frameLogCharacters);
QString redactFrameForLog(const QByteArray& data, std::int64_t limit = ScribeTuning{}.frameLogCharacters);

// The text with the query of every http(s) URL in it replaced by "<redacted>", for log lines that
// name URLs from outside (signed URLs carry their credentials in the query).
QString withoutURLQueries(const QString& text);
