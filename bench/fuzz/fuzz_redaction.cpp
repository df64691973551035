// Fuzzes the log redaction: builds JSON texts whose token-like keys hold secrets, spelled with
// any case, escapes and spacing, of any length, also inside JSON carried as a string, and checks
// that no secret reaches the output. Every secret holds U+2603, which nothing else does.

#include "logging/log_redaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr char16_t kMarker = 0x2603;

const char* const kTokenKeys[] = {"accessToken",   "refreshToken", "idToken",  "access_token", "refresh_token",
                                  "id_token",      "token",        "apiKey",   "api_key",      "clientSecret",
                                  "client_secret", "secret",       "password", "authorization"};

class Generator {
public:
    explicit Generator(FuzzedDataProvider& in) : m_in(in) {}

    QString document() { return object(0); }

private:
    QString whitespace() {
        static const char* const kBlanks[] = {"", " ", "\t", "\n", "\r\n", "  \t "};
        return QString::fromLatin1(kBlanks[m_in.ConsumeIntegralInRange<int>(0, 5)]);
    }

    // One character in one of its JSON spellings.
    QString spell(char16_t c) {
        const bool mustEscape = c == u'"' || c == u'\\' || c < 0x20;
        switch (m_in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1:
            if (!mustEscape) return QString(QChar(c));
            break;
        case 2:
            if (c == u'"') return QStringLiteral("\\\"");
            if (c == u'\\') return QStringLiteral("\\\\");
            if (c == u'\n') return QStringLiteral("\\n");
            if (c == u'/') return QStringLiteral("\\/");
            break;
        default: break;
        }
        QString hex = QStringLiteral("%1").arg(unsigned(c), 4, 16, QLatin1Char('0'));
        if (m_in.ConsumeBool()) hex = hex.toUpper();
        return QStringLiteral("\\u") + hex;
    }

    // A surrogate pair: both halves literal or both escaped, so no half stands alone.
    QString spellPair(char16_t high, char16_t low) {
        if (m_in.ConsumeBool()) return QString(QChar(high)) + QChar(low);
        return QStringLiteral("\\u%1\\u%2").arg(unsigned(high), 4, 16).arg(unsigned(low), 4, 16);
    }

    // Spelled content: never the marker.
    QString contentCharacter() {
        switch (m_in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return spell(u'"');
        case 1: return spell(u'\\');
        case 2: return spell(char16_t(m_in.ConsumeIntegralInRange<int>(0, 0x1f)));
        case 3: return spellPair(0xD83D, char16_t(m_in.ConsumeIntegralInRange<int>(0xDC00, 0xDFFF)));
        case 4: {
            const char16_t c = char16_t(m_in.ConsumeIntegralInRange<int>(0x80, 0xD7FF));
            return spell(c == kMarker ? char16_t(0xE9) : c);
        }
        default: return spell(char16_t(m_in.ConsumeIntegralInRange<int>(0x20, 0x7e)));
        }
    }

    QString stringContent(bool secret) {
        QString chunk;
        const int n = m_in.ConsumeIntegralInRange<int>(0, 12);
        const int markerAt = secret ? m_in.ConsumeIntegralInRange<int>(0, n) : -1;
        for (int i = 0; i <= n; ++i) {
            if (i == markerAt) chunk += spell(kMarker);
            if (i < n) chunk += contentCharacter();
        }
        // Sometimes far longer than the patterns can take.
        if (m_in.ConsumeIntegralInRange<int>(0, 15) == 0)
            chunk = chunk.repeated(m_in.ConsumeIntegralInRange<int>(2, 4000));
        return chunk;
    }

    QString key(bool& secret) {
        secret = m_in.ConsumeBool();
        QString spelled;
        if (secret) {
            const QString name = QString::fromLatin1(kTokenKeys[m_in.ConsumeIntegralInRange<int>(0, 13)]);
            for (QChar c : name) {
                if (m_in.ConsumeBool()) c = c.isUpper() ? c.toLower() : c.toUpper();
                spelled += spell(c.unicode());
            }
            return QLatin1Char('"') + spelled + QLatin1Char('"');
        }
        // An ordinary key: letters that never spell a listed name.
        QString name;
        const int n = m_in.ConsumeIntegralInRange<int>(0, 8);
        for (int i = 0; i < n; ++i) name += QChar(char16_t('a' + m_in.ConsumeIntegralInRange<int>(0, 25)));
        for (const char* listed : kTokenKeys)
            if (name.compare(QLatin1String(listed), Qt::CaseInsensitive) == 0) name += QLatin1Char('x');
        for (const QChar c : name) spelled += spell(c.unicode());
        return QLatin1Char('"') + spelled + QLatin1Char('"');
    }

    QString object(int depth) {
        QString out = QStringLiteral("{") + whitespace();
        const int members = m_in.ConsumeIntegralInRange<int>(0, depth == 0 ? 6 : 3);
        for (int i = 0; i < members; ++i) {
            if (i > 0) out += QLatin1Char(',') + whitespace();
            bool secret = false;
            out += key(secret) + whitespace() + QLatin1Char(':') + whitespace();
            out += secret ? QLatin1Char('"') + stringContent(true) + QLatin1Char('"') : value(depth + 1);
            out += whitespace();
        }
        return out + QLatin1Char('}');
    }

    QString value(int depth) {
        const int kind = m_in.ConsumeIntegralInRange<int>(0, depth >= 5 ? 2 : 6);
        switch (kind) {
        case 0: return QLatin1Char('"') + stringContent(false) + QLatin1Char('"');
        case 1: return QString::number(m_in.ConsumeIntegral<int>());
        case 2: return m_in.ConsumeBool() ? QStringLiteral("true") : QStringLiteral("null");
        case 3:
        case 4: return object(depth);
        case 5: {
            QString out = QStringLiteral("[") + whitespace();
            const int n = m_in.ConsumeIntegralInRange<int>(0, 3);
            for (int i = 0; i < n; ++i)
                out += (i > 0 ? QStringLiteral(",") : QString()) + value(depth + 1) + whitespace();
            return out + QLatin1Char(']');
        }
        default: {
            // JSON carried inside a string, as frames carry payloads.
            const QString carried = object(depth + 1);
            QString out = QStringLiteral("\"");
            for (const QChar c : carried) {
                const char16_t u = c.unicode();
                if (u == u'"' || u == u'\\') out += QLatin1Char('\\') + QString(c);
                else if (u < 0x20) out += spell(u);
                else out += c;
            }
            return out + QLatin1Char('"');
        }
        }
    }

    FuzzedDataProvider& m_in;
};

// No secret anywhere in the value, nor in JSON carried by its strings.
void checkNoSecret(const QJsonValue& v, int depth) {
    if (v.isString()) {
        const QString s = v.toString();
        if (s.contains(QChar(kMarker))) __builtin_trap();
        if (depth < 16 && (s.startsWith(QLatin1Char('{')) || s.startsWith(QLatin1Char('[')))) {
            const QJsonDocument carried = QJsonDocument::fromJson(s.toUtf8());
            if (carried.isObject()) checkNoSecret(carried.object(), depth + 1);
            if (carried.isArray()) checkNoSecret(carried.array(), depth + 1);
        }
    } else if (v.isArray()) {
        for (const QJsonValue& item : v.toArray()) checkNoSecret(item, depth);
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key().contains(QChar(kMarker))) __builtin_trap();
            checkNoSecret(it.value(), depth);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const QString text = Generator(in).document();
    const QString out = redactForLog(text);
    if (out.contains(QChar(kMarker))) __builtin_trap();
    // The text stays JSON, so what a reader of the log decodes holds no secret either.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) __builtin_trap();
    checkNoSecret(doc.object(), 0);
    // Cut anywhere, as a raw frame's log line is: no part of a secret is left before the cut.
    for (const qsizetype cut : {text.size() / 2, text.size() / 3, text.size() - 1, qsizetype(7)}) {
        if (cut < 0 || cut >= text.size()) continue;
        if (redactFrameForLog(text, cut).contains(QChar(kMarker))) __builtin_trap();
        if (redactFrameForLog(text.toUtf8(), cut).contains(QChar(kMarker))) __builtin_trap();
    }
    return 0;
}
