#include "logging/log_redaction.h"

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
    JsonRedactor(QStringView text, int level) : m_s(text), m_level(level) {}

    // The text with the survivors redacted; none when the text is not JSON.
    std::optional<QString> run() {
        if (!document()) return std::nullopt;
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
    char16_t cur() const { return m_s[m_pos].unicode(); }
    void skipWhitespace() {
        while (!atEnd() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++m_pos;
    }

    bool document() {
        std::vector<char16_t> open;  // '{' or '['
        bool secret = false;         // the value about to be read belongs to a token-like key
        skipWhitespace();
        for (;;) {
            if (atEnd()) return false;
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
                if (atEnd()) return false;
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
        if (atEnd() || cur() != u'"') return false;
        qsizetype end = 0;
        bool escaped = false;
        if (!scanString(m_pos, end, escaped)) return false;
        const QString key =
            escaped ? decode(m_s.mid(m_pos + 1, end - m_pos - 2)) : m_s.mid(m_pos + 1, end - m_pos - 2).toString();
        m_pos = end;
        skipWhitespace();
        if (atEnd() || cur() != u':') return false;
        ++m_pos;
        skipWhitespace();
        secret = isTokenLikeKey(key);
        return true;
    }

    bool stringValue(bool secret) {
        const qsizetype begin = m_pos;
        qsizetype end = 0;
        bool escaped = false;
        if (!scanString(begin, end, escaped)) return false;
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

    // The string token at `begin` (its opening quote): `end` just past its closing quote.
    bool scanString(qsizetype begin, qsizetype& end, bool& escaped) const {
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
                if (i + 1 >= n) return false;
                const char16_t e = m_s[i + 1].unicode();
                if (e == u'u') {
                    if (i + 6 > n) return false;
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
        return false;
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
            if (m_s.mid(m_pos).startsWith(w)) {
                m_pos += w.size();
                return true;
            }
        }
        const qsizetype start = m_pos;
        auto digits = [this] {
            const qsizetype from = m_pos;
            while (!atEnd() && cur() >= '0' && cur() <= '9') ++m_pos;
            return m_pos > from;
        };
        if (!atEnd() && cur() == '-') ++m_pos;
        if (atEnd()) return false;
        if (cur() == '0') ++m_pos;
        else if (!digits()) return false;
        if (!atEnd() && cur() == '.') {
            ++m_pos;
            if (!digits()) return false;
        }
        if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
            ++m_pos;
            if (!atEnd() && (cur() == '+' || cur() == '-')) ++m_pos;
            if (!digits()) return false;
        }
        return m_pos > start;
    }

    QStringView m_s;
    int m_level;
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

// Replaces the query of every http(s) URL by the mark: signed URLs carry their credentials there.
// A URL written inside JSON may have escaped slashes and an escaped question mark; it ends at a
// blank, a quote (escaped or not) or its fragment. A plain scan, so it cannot give up on a long text.
QString withoutURLQueries(const QString& text) {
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
