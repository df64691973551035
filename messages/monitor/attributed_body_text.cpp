#include "messages/monitor/attributed_body_text.h"

#include "logging/log_text.h"
#include "platform/grapheme_clusters.h"
#include "platform/property_list.h"

#include "logging/scribe_center.h"

#include <QChar>
#include <QSet>
#include <QStringList>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace attributed_body {
namespace {

// Decodes one scalar at `p` (with `left` bytes available). Returns the byte count consumed, or 0
// for a malformed sequence.
int decodeScalar(const unsigned char* p, qsizetype left, char32_t& out) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Decodes UTF-8 into `out` (room for `size` units: UTF-16 never needs more units than UTF-8 has
// bytes) up to the end or the first malformed sequence. Returns the units written; *consumed
// receives the bytes decoded. ASCII goes sixteen or eight bytes at a time.
qsizetype decodeUtf8Into(const unsigned char* p, qsizetype size, char16_t* out, qsizetype* consumed) {
    qsizetype i = 0;
    char16_t* dst = out;
    while (i < size) {
#if defined(__SSE2__)
        while (size - i >= 16) {
            const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(bytes16) != 0) break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(bytes16, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(bytes16, zero));
            dst += 16;
            i += 16;
        }
#endif
        while (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            for (int k = 0; k < 8; ++k) dst[k] = char16_t(p[i + k]);
            dst += 8;
            i += 8;
        }
        if (i >= size) break;
        if (p[i] < 0x80) {
            *dst++ = char16_t(p[i++]);
            continue;
        }
        char32_t cp = 0;
        const int n = decodeScalar(p + i, size - i, cp);
        if (n == 0) break;
        if (cp < 0x10000) {
            *dst++ = char16_t(cp);
        } else {
            *dst++ = QChar::highSurrogate(cp);
            *dst++ = QChar::lowSurrogate(cp);
        }
        i += n;
    }
    *consumed = i;
    return dst - out;
}

// The first position of "NSString" in the blob, or -1: from 'N' to 'N', which is faster than a
// general substring search on blobs of a few hundred bytes.
qsizetype findStringMarker(const unsigned char* b, qsizetype n) {
    qsizetype i = 0;
    while (n - i >= 8) {
        const void* hit = std::memchr(b + i, 'N', std::size_t(n - i - 7));
        if (!hit) return -1;
        i = static_cast<const unsigned char*>(hit) - b;
        if (std::memcmp(b + i + 1, "SString", 7) == 0) return i;
        ++i;
    }
    return -1;
}

const QSet<QString>& structuralTypedStreamTokens() {
    // Built once, on first use, whichever thread asks first (thread-safe static initialisation).
    static const QSet<QString> tokens{"+", "*", "@", "i", "I", "iI", "Ii", "|"};
    return tokens;
}

const QSet<QString> kAttributeRunMarkers{"iI", "Ii"};

const std::array<const char*, 16> kTypedStreamNoiseMarkers{"streamtyped", "bplist",   "NSAttributedString",
                                                           "NSObject",    "NSString", "NSDictionary",
                                                           "NSNumber",    "NSValue",  "NSArray",
                                                           "NSData",      "__kIM",    "kIM",
                                                           "com.apple",   "NS.bytes", "NS.keys",
                                                           "NS.objects"};

bool keepScalar(char32_t cp) {
    if (QChar::isSpace(cp)) return true;
    switch (QChar::category(cp)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other: return true;
    default: return false;
    }
}

// The number of user-perceived characters (grapheme clusters), not of UTF-16 units.
qsizetype characterCount(QStringView s) { return platform::text::graphemeClusterCount(s); }

// Whether a character (a whole grapheme cluster) is kept by the run scan: it holds a letter,
// number, white space, punctuation or symbol. Its combining marks, joiners and variation
// selectors stay with it.
bool keepCluster(QStringView cluster) {
    const char16_t* u = cluster.utf16();
    for (qsizetype k = 0; k < cluster.size(); ++k) {
        char32_t cp = u[k];
        if (QChar::isHighSurrogate(cp) && k + 1 < cluster.size() && QChar::isLowSurrogate(u[k + 1])) {
            cp = QChar::surrogateToUcs4(u[k], u[k + 1]);
            ++k;
        }
        if (keepScalar(cp)) return true;
    }
    return false;
}

// The run's characters up to the first malformed sequence, keeping only letters, numbers,
// white space, punctuation and symbols, each with its whole cluster; trimmed.
QString cleanRun(const char* data, qsizetype size) {
    const QString decoded = decodeUtf8Prefix(data, size);
    QString out;
    out.reserve(decoded.size());
    platform::text::forEachGraphemeCluster(decoded, [&](qsizetype start, qsizetype end) {
        const QStringView cluster = QStringView(decoded).sliced(start, end - start);
        if (keepCluster(cluster)) out.append(cluster);
    });
    return out.trimmed();
}

}  // namespace

std::optional<QString> decodeUtf8Strict(const char* data, qsizetype size) {
    if (size <= 0) return QString();
    QString out(size, Qt::Uninitialized);
    qsizetype consumed = 0;
    const qsizetype units = decodeUtf8Into(reinterpret_cast<const unsigned char*>(data), size,
                                           reinterpret_cast<char16_t*>(out.data()), &consumed);
    if (consumed != size) return std::nullopt;
    out.truncate(units);
    return out;
}

QString decodeUtf8Prefix(const char* data, qsizetype size) {
    if (size <= 0) return QString();
    QString out(size, Qt::Uninitialized);
    qsizetype consumed = 0;
    out.truncate(decodeUtf8Into(reinterpret_cast<const unsigned char*>(data), size,
                                reinterpret_cast<char16_t*>(out.data()), &consumed));
    return out;
}

std::optional<QString> typedStreamString(const QByteArray& blob) {
    const qsizetype n = blob.size();
    if (n <= 8) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(blob.constData());
    const qsizetype marker = findStringMarker(b, n);
    if (marker < 0) return std::nullopt;
    const void* tag = std::memchr(b + marker + 8, 0x2B, std::size_t(n - marker - 8));
    if (!tag) return std::nullopt;
    const qsizetype p = static_cast<const unsigned char*>(tag) - b;
    if (p + 1 >= n) return std::nullopt;
    const unsigned char k = b[p + 1];
    std::uint64_t length = 0;
    qsizetype start = 0;
    if (k == 0x81) {
        if (p + 4 > n) return std::nullopt;
        length = std::uint64_t(b[p + 2]) | (std::uint64_t(b[p + 3]) << 8);
        start = p + 4;
    } else if (k == 0x82) {
        if (p + 6 > n) return std::nullopt;
        length = std::uint64_t(b[p + 2]) | (std::uint64_t(b[p + 3]) << 8) | (std::uint64_t(b[p + 4]) << 16) |
                 (std::uint64_t(b[p + 5]) << 24);
        start = p + 6;
    } else {
        length = k;
        start = p + 2;
    }
    if (length == 0) return std::nullopt;
    // Both sides are bounded by the blob's size, so the sum cannot overflow.
    if (std::uint64_t(start) + length > std::uint64_t(n)) return std::nullopt;
    return decodeUtf8Strict(blob.constData() + start, qsizetype(length));
}

std::optional<QString> binaryRunScan(const QByteArray& blob) {
    QStringList candidates;
    const char* data = blob.constData();
    const qsizetype n = blob.size();
    qsizetype runStart = 0;
    auto flush = [&](qsizetype end) {
        if (end > runStart) {
            const QString cleaned = cleanRun(data + runStart, end - runStart);
            if (!cleaned.isEmpty()) candidates << cleaned;
        }
    };
    for (qsizetype i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(data[i]) < 0x20) {
            flush(i);
            runStart = i + 1;
        }
    }
    flush(n);
    if (candidates.isEmpty()) return std::nullopt;
    logger.info(QStringLiteral("MessagesMonitor.extractTextFromAttributedBody() - found %1 text strings: %2")
                    .arg(candidates.size())
                    .arg(quotedList(candidates)));

    qsizetype cut = candidates.size();
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        if (kAttributeRunMarkers.contains(candidates[i])) {
            cut = i;
            break;
        }
    }
    QStringList kept;
    const auto& tokens = structuralTypedStreamTokens();
    for (qsizetype i = 0; i < cut; ++i) {
        const QString& c = candidates[i];
        if (tokens.contains(c)) continue;
        bool noisy = false;
        for (const char* marker : kTypedStreamNoiseMarkers) {
            if (c.contains(QLatin1String(marker))) {
                noisy = true;
                break;
            }
        }
        if (noisy) continue;
        if (c.startsWith('_') || c.startsWith(QLatin1String("NS"))) continue;
        const QString lower = c.toLower();
        if (lower.contains(QLatin1String("serializ")) || lower.contains(QLatin1String("archiv")) ||
            lower.contains(QLatin1String("typed")))
            continue;
        kept << c;
    }
    if (kept.isEmpty()) {
        logger.warning(
            QStringLiteral("MessagesMonitor.extractTextFromAttributedBody() - only structural typedstream "
                           "tokens found; unparseable (#168)"));
        return std::nullopt;
    }
    logger.info(QStringLiteral("MessagesMonitor.extractTextFromAttributedBody() - extracted body via binary parsing "
                               "(%1 run(s))")
                    .arg(kept.size()));
    return kept.join('\n');
}

namespace {

std::optional<QString> propertyListBodyString(const QVariant& parsed) {
    if (parsed.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap dict = parsed.toMap();
    if (dict.isEmpty()) return std::nullopt;
    for (const char* key : {"__kIMMessagePartAttributedStringKey", "string"}) {
        const QVariant v = dict.value(QString::fromLatin1(key));
        if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) return v.toString();
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> extractTextFromAttributedBody(const QByteArray& blob) {
    if (blob.isEmpty()) return std::nullopt;
    // The blob is read as a property list once; both system-format steps look at that tree.
    if (const auto root = platform::plist::parse(blob)) {
        // 1. A keyed archive whose root is an attributed string.
        if (auto s = platform::plist::keyedArchiveAttributedString(*root); s && !s->isEmpty()) return s;
        // 2. A property list: a dictionary naming the message part's string.
        if (auto s = propertyListBodyString(*root); s && !s->isEmpty()) return s;
    }
    if (auto s = typedStreamString(blob); s && !s->isEmpty()) {
        // The line is built in one allocation: the body is extracted for every archived message.
        static const QString prefix = QStringLiteral(
            "MessagesMonitor.extractTextFromAttributedBody() - decoded body via deterministic typedstream read (");
        char digits[24];
        char* const digitsEnd = digits + sizeof digits;
        char* first = digitsEnd;
        for (auto count = std::uint64_t(characterCount(*s));; count /= 10) {
            *--first = char('0' + count % 10);
            if (count < 10) break;
        }
        QString line;
        line.reserve(prefix.size() + (digitsEnd - first) + 7);
        line.append(prefix).append(QLatin1StringView(first, digitsEnd)).append(QLatin1StringView(" chars)"));
        logger.info(line);
        return s;
    }
    return binaryRunScan(blob);
}

QString messageBodyText(const std::optional<QString>& text, const std::optional<QByteArray>& attributedBody) {
    if (text && !text->isEmpty()) return *text;
    if (!attributedBody || attributedBody->isEmpty()) return QString();
    auto extracted = extractTextFromAttributedBody(*attributedBody);
    return extracted && !extracted->isEmpty() ? *extracted : QString();
}

bool hasVisibleText(const QString& text) {
    const char16_t* u = QStringView(text).utf16();
    const qsizetype n = text.size();
    for (qsizetype k = 0; k < n; ++k) {
        char32_t cp = u[k];
        if (QChar::isHighSurrogate(cp) && k + 1 < n && QChar::isLowSurrogate(u[k + 1])) {
            cp = QChar::surrogateToUcs4(u[k], u[k + 1]);
            ++k;
        }
        if (cp == 0xFFFC || cp == 0xFFFD) continue;
        if (QChar::isSpace(cp)) continue;
        return true;
    }
    return false;
}

}  // namespace attributed_body
