#include "logging/log_redaction.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

const QString kKeys = QStringLiteral(
    "(?i:accessToken|refreshToken|idToken|access_token|refresh_token|id_token|token|apiKey|api_key|"
    "clientSecret|client_secret|secret|password|authorization)");

const char* const kTokenKeys[] = {"accessToken",   "refreshToken", "idToken",  "access_token", "refresh_token",
                                  "id_token",      "token",        "apiKey",   "api_key",      "clientSecret",
                                  "client_secret", "secret",       "password", "authorization"};

const QString kMark = QStringLiteral("<redacted>");

struct Pass {
    QString text;
    // Where the text stops being checked: a match failed (the engine gave up, for instance on a
    // very long value) and the rest was left as it was. Absent when the whole text was checked.
    std::optional<qsizetype> uncheckedFrom;
};

// Replaces every match by group 1 followed by `mark`.
Pass replaceKeepingGroup1(const QString& text, const QRegularExpression& re, const QString& mark) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    if (!it.hasNext()) {
        if (!it.isValid()) return {text, qsizetype(0)};
        return {text, std::nullopt};
    }
    out.reserve(text.size());
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart(0) - last);
        out += m.captured(1);
        out += mark;
        last = m.capturedEnd(0);
    }
    // The iterator stops at a failed match as at the last one; only its validity tells them apart.
    const std::optional<qsizetype> unchecked = it.isValid() ? std::nullopt : std::optional<qsizetype>(out.size());
    out += QStringView(text).mid(last);
    return {out, unchecked};
}

Pass plainPass(const QString& text) {
    return replaceKeepingGroup1(text, LogRedaction::plainSecretPattern(), QStringLiteral("\"<redacted>\""));
}

Pass escapedPass(const QString& text) {
    return replaceKeepingGroup1(text, LogRedaction::escapedSecretPattern(), QStringLiteral("\\\"<redacted>\\\""));
}

bool isTokenLikeKey(const QString& key) {
    for (const char* name : kTokenKeys)
        if (key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString encodeJsonString(const QString& s) {
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u'\b': out += QLatin1String("\\b"); break;
        case u'\f': out += QLatin1String("\\f"); break;
        default:
            if (u < 0x20 || c.isSurrogate()) out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
            else out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// A strict JSON reader over the text that records, without moving anything else, the string
// values of token-like keys (keys compared after their escapes are decoded) to be replaced by the
// mark. String values that hold JSON themselves are read the same way, a few levels deep.
// Containers are followed with an explicit stack, so any nesting depth is fine.
class JsonRedactor {
public:
    // `prefix`: the text may be the beginning of a JSON text, cut anywhere; a secret value that
    // the cut leaves open is redacted up to the end.
    JsonRedactor(QStringView text, int level, bool prefix = false) : m_s(text), m_level(level), m_prefix(prefix) {}

    // The text with the survivors redacted; none when the text is not JSON (nor, for a prefix,
    // the beginning of JSON).
    std::optional<QString> run() {
        const bool ok = document();
        if (!ok && !(m_prefix && m_truncated)) return std::nullopt;
        if (m_edits.empty()) return m_s.toString();
        QString out;
        out.reserve(m_s.size());
        qsizetype last = 0;
        for (const Edit& e : m_edits) {
            out += m_s.mid(last, e.begin - last);
            out += e.replacement;
            last = e.end;
        }
        out += m_s.mid(last);
        return out;
    }

    bool changed() const { return !m_edits.empty(); }

private:
    static constexpr int kMaxStringLevels = 16;

    struct Edit {
        qsizetype begin;
        qsizetype end;
        QString replacement;
    };

    bool atEnd() const { return m_pos >= m_s.size(); }
    // The text ran out: a failure, unless the text is a prefix.
    bool ranOut() {
        m_truncated = true;
        return false;
    }
    char16_t cur() const { return m_s[m_pos].unicode(); }
    void skipWhitespace() {
        while (!atEnd() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++m_pos;
    }

    bool document() {
        std::vector<char16_t> open;  // '{' or '['
        bool secret = false;         // the value about to be read belongs to a token-like key
        skipWhitespace();
        for (;;) {
            if (atEnd()) return ranOut();
            const char16_t c = cur();
            bool valueDone = true;
            if (c == u'{' || c == u'[') {
                ++m_pos;
                skipWhitespace();
                const char16_t close = c == u'{' ? u'}' : u']';
                if (!atEnd() && cur() == close) {
                    ++m_pos;
                } else {
                    open.push_back(c);
                    if (c == u'{' && !memberHead(secret)) return false;
                    if (c == u'[') secret = false;
                    valueDone = false;
                }
            } else if (c == u'"') {
                if (!stringValue(secret)) return false;
            } else if (!scalar()) {
                return false;
            }
            if (!valueDone) continue;
            // After a value: close what ends here, then go on to the next element.
            for (;;) {
                skipWhitespace();
                if (open.empty()) return atEnd();
                if (atEnd()) return ranOut();
                const char16_t d = cur();
                if (d == u',') {
                    ++m_pos;
                    skipWhitespace();
                    if (open.back() == u'{') {
                        if (!memberHead(secret)) return false;
                    } else {
                        secret = false;
                    }
                    break;
                }
                if ((open.back() == u'{' && d == u'}') || (open.back() == u'[' && d == u']')) {
                    ++m_pos;
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    // `"key" :` and the blanks after it; tells whether the key is token-like.
    bool memberHead(bool& secret) {
        if (atEnd()) return ranOut();
        if (cur() != u'"') return false;
        qsizetype end = 0;
        bool escaped = false;
        if (!scanString(m_pos, end, escaped)) return false;
        const QString key =
            escaped ? decode(m_s.mid(m_pos + 1, end - m_pos - 2)) : m_s.mid(m_pos + 1, end - m_pos - 2).toString();
        m_pos = end;
        skipWhitespace();
        if (atEnd()) return ranOut();
        if (cur() != u':') return false;
        ++m_pos;
        skipWhitespace();
        secret = isTokenLikeKey(key);
        return true;
    }

    bool stringValue(bool secret) {
        const qsizetype begin = m_pos;
        qsizetype end = 0;
        bool escaped = false;
        if (!scanString(begin, end, escaped)) {
            if (m_truncated) openStringAtEnd(begin, secret, escaped);
            return false;
        }
        m_pos = end;
        const QStringView raw = m_s.mid(begin, end - begin);
        if (secret) {
            if (raw != QLatin1String("\"<redacted>\""))
                m_edits.push_back({begin, end, QStringLiteral("\"<redacted>\"")});
            return true;
        }
        // JSON carried in a string always has escaped quotes: only such strings can hold a key.
        if (escaped && m_level + 1 < kMaxStringLevels) {
            const QString inner = decode(raw.mid(1, raw.size() - 2));
            JsonRedactor nested(inner, m_level + 1);
            if (auto redacted = nested.run(); redacted && nested.changed())
                m_edits.push_back({begin, end, encodeJsonString(*redacted)});
        }
        return true;
    }

    // A string value the cut leaves open: a secret one is redacted to the end; JSON carried in
    // it is read as a prefix too.
    void openStringAtEnd(qsizetype begin, bool secret, bool escaped) {
        if (secret) {
            m_edits.push_back({begin, m_s.size(), QStringLiteral("\"<redacted>")});
            return;
        }
        if (!escaped || m_level + 1 >= kMaxStringLevels) return;
        QStringView body = m_s.mid(begin + 1);
        // An escape sequence the cut split is left out.
        const qsizetype slash = body.lastIndexOf(u'\\');
        if (slash >= 0) {
            qsizetype run = 0;
            for (qsizetype k = slash; k >= 0 && body[k] == u'\\'; --k) ++run;
            const bool escapeOpen =
                run % 2 == 1 && (slash + 1 >= body.size() || (body[slash + 1] == u'u' && body.size() - slash < 6));
            if (escapeOpen) body = body.first(slash);
        }
        const QString inner = decode(body);
        JsonRedactor nested(inner, m_level + 1, /*prefix=*/true);
        if (auto redacted = nested.run(); redacted && nested.changed()) {
            QString encoded = encodeJsonString(*redacted);
            encoded.chop(1);  // the string stays open, as it was
            m_edits.push_back({begin, m_s.size(), encoded});
        }
    }

    // The string token at `begin` (its opening quote): `end` just past its closing quote.
    bool scanString(qsizetype begin, qsizetype& end, bool& escaped) {
        qsizetype i = begin + 1;
        const qsizetype n = m_s.size();
        escaped = false;
        while (i < n) {
            const char16_t c = m_s[i].unicode();
            if (c == u'"') {
                end = i + 1;
                return true;
            }
            if (c < 0x20) return false;
            if (c == u'\\') {
                escaped = true;
                if (i + 1 >= n) return ranOut();
                const char16_t e = m_s[i + 1].unicode();
                if (e == u'u') {
                    if (i + 6 > n) {
                        for (qsizetype k = i + 2; k < n; ++k)
                            if (!isHex(m_s[k].unicode())) return false;
                        return ranOut();
                    }
                    for (qsizetype k = i + 2; k < i + 6; ++k)
                        if (!isHex(m_s[k].unicode())) return false;
                    i += 6;
                    continue;
                }
                if (e != u'"' && e != u'\\' && e != u'/' && e != u'b' && e != u'f' && e != u'n' && e != u'r' &&
                    e != u't')
                    return false;
                i += 2;
                continue;
            }
            ++i;
        }
        return ranOut();
    }

    static bool isHex(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // The content of a scanned string token, its escapes decoded.
    static QString decode(QStringView body) {
        QString out;
        out.reserve(body.size());
        for (qsizetype i = 0; i < body.size(); ++i) {
            const QChar c = body[i];
            if (c != u'\\') {
                out += c;
                continue;
            }
            const char16_t e = body[++i].unicode();
            switch (e) {
            case u'b': out += QChar(u'\b'); break;
            case u'f': out += QChar(u'\f'); break;
            case u'n': out += QChar(u'\n'); break;
            case u'r': out += QChar(u'\r'); break;
            case u't': out += QChar(u'\t'); break;
            case u'u':
                out += QChar(char16_t(body.mid(i + 1, 4).toUShort(nullptr, 16)));
                i += 4;
                break;
            default: out += QChar(e); break;  // " \ /
            }
        }
        return out;
    }

    // true, false, null or a number.
    bool scalar() {
        for (const char* word : {"true", "false", "null"}) {
            const QLatin1String w(word);
            const QStringView rest = m_s.mid(m_pos);
            if (rest.startsWith(w)) {
                m_pos += w.size();
                return true;
            }
            if (rest.size() < w.size() && QLatin1String(word).startsWith(rest)) {
                m_pos = m_s.size();
                return ranOut();
            }
        }
        const qsizetype start = m_pos;
        auto digits = [this] {
            const qsizetype from = m_pos;
            while (!atEnd() && cur() >= '0' && cur() <= '9') ++m_pos;
            return m_pos > from;
        };
        if (!atEnd() && cur() == '-') ++m_pos;
        if (atEnd()) return ranOut();
        if (cur() == '0') ++m_pos;
        else if (!digits()) return false;
        if (!atEnd() && cur() == '.') {
            ++m_pos;
            if (!digits()) return atEnd() ? ranOut() : false;
        }
        if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
            ++m_pos;
            if (!atEnd() && (cur() == '+' || cur() == '-')) ++m_pos;
            if (!digits()) return atEnd() ? ranOut() : false;
        }
        return m_pos > start;
    }

    QStringView m_s;
    int m_level;
    bool m_prefix;
    bool m_truncated = false;  // the text ran out before the JSON ended
    qsizetype m_pos = 0;
    std::vector<Edit> m_edits;
};

}  // namespace

namespace LogRedaction {

const QRegularExpression& plainSecretPattern() {
    static const QRegularExpression re(QStringLiteral("(\"") + kKeys +
                                       QStringLiteral("\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""));
    return re;
}

const QRegularExpression& escapedSecretPattern() {
    static const QRegularExpression re(QStringLiteral("(\\\\\"") + kKeys +
                                       QStringLiteral("\\\\\"\\s*:\\s*)\\\\\"[^\"\\\\]*\\\\\""));
    return re;
}

}  // namespace LogRedaction

// The query of every http(s) URL written plainly replaced by the mark. A URL written inside JSON may have escaped slashes and an escaped question mark; it ends at a
// blank, a quote (escaped or not) or its fragment. A plain scan, so it cannot give up on a long text.
namespace {

QString withoutPlainURLQueries(const QString& text) {
    const qsizetype n = text.size();
    const QStringView view(text);
    const auto escapedQuestionMark = [&](qsizetype i) {
        return view.mid(i, 6).compare(QLatin1String("\\u003f"), Qt::CaseInsensitive) == 0;
    };
    const auto ends = [&](qsizetype i) {
        const QChar c = text[i];
        return c.isSpace() || c == u'"' || c == u'#' || (c == u'\\' && i + 1 < n && text[i + 1] == u'"');
    };
    QString out;
    qsizetype copied = 0;
    qsizetype i = 0;
    while ((i = text.indexOf(QLatin1String("http"), i, Qt::CaseInsensitive)) >= 0) {
        qsizetype j = i + 4;
        if (j < n && (text[j] == u's' || text[j] == u'S')) ++j;
        if (j >= n || text[j] != u':') {
            i = j;
            continue;
        }
        ++j;
        int slashes = 0;
        while (slashes < 2) {
            if (j < n && text[j] == u'/') j += 1;
            else if (j + 1 < n && text[j] == u'\\' && text[j + 1] == u'/') j += 2;
            else break;
            ++slashes;
        }
        if (slashes < 2) {
            i = j;
            continue;
        }
        qsizetype queryFrom = -1;
        while (j < n && !ends(j)) {
            if (text[j] == u'?') {
                queryFrom = j + 1;
                break;
            }
            if (escapedQuestionMark(j)) {
                queryFrom = j + 6;
                break;
            }
            ++j;
        }
        if (queryFrom < 0) {
            i = j;
            continue;
        }
        qsizetype end = queryFrom;
        while (end < n && !ends(end)) ++end;
        if (end > queryFrom) {
            out += view.mid(copied, queryFrom - copied);
            out += kMark;
            copied = end;
        }
        i = end;
    }
    if (copied == 0) return text;
    out += view.mid(copied);
    return out;
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// One level of percent-decoding, each decoded byte taken as one character (only the ASCII
// structure of a URL is judged), with where in `text` each character came from.
bool percentDecodeOnce(const QString& text, const std::vector<qsizetype>& origin, QString& out,
                       std::vector<qsizetype>& outOrigin) {
    out.clear();
    outOrigin.clear();
    bool changed = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += QChar(char16_t(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            outOrigin.push_back(origin[std::size_t(i)]);
            i += 2;
            changed = true;
            continue;
        }
        out += text[i];
        outOrigin.push_back(origin[std::size_t(i)]);
    }
    return changed;
}

// Where, in `token`, the query of the http(s) URL it holds once percent-decoded (up to four
// times: a URL encoded as a whole, perhaps twice) begins; -1 when there is none.
qsizetype encodedQueryStart(QStringView token) {
    QString text = token.toString();
    std::vector<qsizetype> origin(std::size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) origin[std::size_t(i)] = i;
    QString next;
    std::vector<qsizetype> nextOrigin;
    qsizetype found = -1;
    for (int level = 0; level < 4; ++level) {
        if (!percentDecodeOnce(text, origin, next, nextOrigin)) break;
        std::swap(text, next);
        std::swap(origin, nextOrigin);
        // Decoded, judged as a URL: "http(s)://" and then a question mark before any fragment.
        // Each character is looked at once: a scan that ends without a question mark goes on
        // from where it ended.
        for (qsizetype at = text.indexOf(QLatin1String("http"), 0, Qt::CaseInsensitive); at >= 0;) {
            qsizetype j = at + 4;
            if (j < text.size() && (text[j] == u's' || text[j] == u'S')) ++j;
            if (QStringView(text).mid(j, 3) != QLatin1String("://")) {
                at = text.indexOf(QLatin1String("http"), at + 1, Qt::CaseInsensitive);
                continue;
            }
            qsizetype question = -1;
            for (j += 3; j < text.size() && !text[j].isSpace() && text[j] != u'#' && text[j] != u'"'; ++j) {
                if (text[j] == u'?') {
                    question = j;
                    break;
                }
            }
            if (question >= 0 && question + 1 < text.size()) {
                const qsizetype start = origin[std::size_t(question + 1)];
                if (found < 0 || start < found) found = start;
                break;  // later URLs of the word lie inside this query
            }
            at = text.indexOf(QLatin1String("http"), std::max(j, at + 1), Qt::CaseInsensitive);
        }
    }
    return found;
}

// The query of every URL that percent-decoding reveals in a word of the text (a run of
// characters up to a blank, a quote or an escaped quote) replaced by the mark.
QString withoutEncodedURLQueries(const QString& text) {
    if (!text.contains(u'%')) return text;
    const qsizetype n = text.size();
    const auto ends = [&](qsizetype i) {
        const QChar c = text[i];
        return c.isSpace() || c == u'"' || c == u'\'' || (c == u'\\' && i + 1 < n && text[i + 1] == u'"');
    };
    QString out;
    qsizetype copied = 0;
    qsizetype i = 0;
    while (i < n) {
        while (i < n && ends(i)) ++i;
        const qsizetype begin = i;
        bool percent = false;
        for (; i < n && !ends(i); ++i)
            if (text[i] == u'%') percent = true;
        if (!percent) continue;
        const QStringView word = QStringView(text).mid(begin, i - begin);
        const qsizetype query = encodedQueryStart(word);
        if (query < 0 || query >= word.size() || word.mid(query) == kMark) continue;
        out += QStringView(text).mid(copied, begin + query - copied);
        out += kMark;
        copied = i;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace

// Replaces the query of every http(s) URL by the mark, whether the URL is written plainly, with
// JSON escapes or percent-encoded (as a whole or in part): a signed URL carries its credentials
// there, and a reference is percent-decoded before it is used.
QString withoutURLQueries(const QString& text) { return withoutEncodedURLQueries(withoutPlainURLQueries(text)); }

namespace {

QString redactTokenValues(const QString& text) {
    const Pass plain = plainPass(text);
    const Pass escaped = escapedPass(plain.text);
    // A text that is JSON is read as JSON too: a key spelled with escapes, or a value the patterns
    // could not take, is redacted all the same.
    if (auto json = JsonRedactor(escaped.text, 0).run()) return *json;
    if (!plain.uncheckedFrom && !escaped.uncheckedFrom) return escaped.text;
    // Not JSON, and part of it could not be checked: that part is not logged.
    if (plain.uncheckedFrom) {
        const Pass head = escapedPass(plain.text.left(*plain.uncheckedFrom));
        return head.text.left(head.uncheckedFrom.value_or(head.text.size())) + kMark;
    }
    return escaped.text.left(*escaped.uncheckedFrom) + kMark;
}

}  // namespace

QString redactForLog(const QString& text) { return withoutURLQueries(redactTokenValues(text)); }

namespace {

// A secret value still open where a cut text ends (plain, or escaped inside a string).
const QRegularExpression& openPlainSecretAtEnd() {
    static const QRegularExpression re(QStringLiteral("(\"") + kKeys +
                                       QStringLiteral("\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\\\\?$"));
    return re;
}
const QRegularExpression& openEscapedSecretAtEnd() {
    static const QRegularExpression re(QStringLiteral("(\\\\\"") + kKeys +
                                       QStringLiteral("\\\\\"\\s*:\\s*)\\\\\"[^\"\\\\]*\\\\?$"));
    return re;
}

// The beginning of a longer text, redacted as well as a beginning can be: read as the beginning
// of JSON when it is one, else by the patterns, and a secret value the cut leaves open is
// redacted to the end either way.
QString redactPrefix(const QString& head) {
    QString text;
    if (auto json = JsonRedactor(head, 0, /*prefix=*/true).run()) {
        text = *json;
    } else {
        const Pass plain = plainPass(head);
        const Pass escaped = escapedPass(plain.text);
        if (plain.uncheckedFrom || escaped.uncheckedFrom) return kMark;  // nothing unchecked is logged
        text = escaped.text;
    }
    for (const QRegularExpression* re : {&openPlainSecretAtEnd(), &openEscapedSecretAtEnd()}) {
        const QRegularExpressionMatch m = re->match(text);
        if (!m.isValid()) return kMark;  // the pattern gave up: nothing unchecked is logged
        if (m.hasMatch()) {
            const bool escapedForm = re == &openEscapedSecretAtEnd();
            text = text.left(m.capturedEnd(1)) +
                   (escapedForm ? QStringLiteral("\\\"<redacted>") : QStringLiteral("\"<redacted>"));
        }
    }
    return withoutURLQueries(text);
}

QString cutNote(qsizetype total, const char* unit) {
    return QStringLiteral(" \u2026 [cut, %1 %2 in all]").arg(total).arg(QLatin1String(unit));
}

}  // namespace

QString redactFrameForLog(const QString& text, std::int64_t limit) {
    if (text.size() <= limit) return redactForLog(text);
    qsizetype keep = qsizetype(std::max<std::int64_t>(limit, 0));
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;  // a pair stays whole
    return redactPrefix(text.left(keep)) + cutNote(text.size(), "characters");
}

QString redactFrameForLog(const QByteArray& data, std::int64_t limit) {
    // At most four bytes per character: the first `limit` characters lie in the first 4 * limit
    // bytes, so a huge frame is never decoded whole.
    const qsizetype window = qsizetype(std::min<std::int64_t>(data.size(), std::max<std::int64_t>(limit, 0) * 4));
    QByteArrayView head(data.constData(), window);
    if (window < data.size()) {
        // A sequence the window splits is left out.
        qsizetype end = head.size();
        qsizetype back = 0;
        while (back < 4 && end - back - 1 >= 0 && (uchar(head[end - back - 1]) & 0xC0) == 0x80) ++back;
        if (end - back - 1 >= 0 && uchar(head[end - back - 1]) >= 0xC0) head = head.first(end - back - 1);
    }
    const QString text = QString::fromUtf8(head);
    if (window == data.size() && text.size() <= limit) return redactForLog(text);
    qsizetype keep = qsizetype(std::min<std::int64_t>(text.size(), std::max<std::int64_t>(limit, 0)));
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
    return redactPrefix(text.left(keep)) + cutNote(data.size(), "bytes");
}
