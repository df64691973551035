#include "platform/grapheme_clusters.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <memory>

namespace platform::text {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// One character break iterator per thread, opened on first use (opening one costs far more than
// pointing it at new text).
UBreakIterator* characterIterator() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) {
            if (it) ubrk_close(it);
            it = nullptr;
        }
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(it);
    }();
    return iterator.get();
}

// Extending marks that never take part in the rules for Indic conjuncts or emoji sequences: the
// combining diacritical marks, the variation selectors, the combining enclosing keycap, the emoji
// skin-tone modifiers and the tag characters. After a base character they only extend it.
bool plainExtend(UChar32 cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x20E3 ||
           (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F);
}

// The clusters of a stretch made only of base characters that stand alone in the Unicode rules
// (letters of most scripts, dashes, emoji), each followed by plain extending marks, and of
// controls and line breaks: the common case of message text, decided without the break iterator
// (which costs more than the rest of a short message). False, with `ends` untouched, for anything
// else: joiners, regional indicators, Hangul, prepended and spacing marks, other extending marks.
bool simpleClusterEnds(QStringView stretch, QVarLengthArray<qsizetype, 64>& ends) {
    const qsizetype n = stretch.size();
    const qsizetype mark = ends.size();
    const auto codePointAt = [&](qsizetype k, int* width) {
        if (stretch[k].isHighSurrogate() && k + 1 < n && stretch[k + 1].isLowSurrogate()) {
            *width = 2;
            return UChar32(QChar::surrogateToUcs4(stretch[k], stretch[k + 1]));
        }
        *width = 1;
        return UChar32(stretch[k].unicode());
    };
    qsizetype k = 0;
    while (k < n) {
        int width = 1;
        const UChar32 cp = codePointAt(k, &width);
        const int kind = u_getIntPropertyValue(cp, UCHAR_GRAPHEME_CLUSTER_BREAK);
        k += width;
        if (kind == U_GCB_CR) {
            if (k < n && stretch[k] == u'\n') ++k;
        } else if (kind == U_GCB_OTHER) {
            while (k < n) {
                int extendWidth = 1;
                const UChar32 next = codePointAt(k, &extendWidth);
                if (!plainExtend(next)) break;
                k += extendWidth;
            }
        } else if (kind != U_GCB_LF && kind != U_GCB_CONTROL) {
            ends.resize(mark);
            return false;
        }
        ends.append(k);
    }
    return true;
}

}  // namespace

namespace detail {

void clusterEnds(QStringView stretch, QVarLengthArray<qsizetype, 64>& ends) {
    const qsizetype n = stretch.size();
    if (n == 0) return;
    if (simpleClusterEnds(stretch, ends)) return;
    UBreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    if (it && n <= qsizetype(INT32_MAX)) ubrk_setText(it, stretch.utf16(), int32_t(n), &status);
    if (!it || n > qsizetype(INT32_MAX) || U_FAILURE(status)) {
        // Without a break iterator each code point stands alone.
        for (qsizetype k = 0; k < n; ++k) {
            if (stretch[k].isHighSurrogate() && k + 1 < n && stretch[k + 1].isLowSurrogate()) ++k;
            ends.append(k + 1);
        }
        return;
    }
    for (int32_t b = ubrk_following(it, 0); b != UBRK_DONE; b = ubrk_next(it)) ends.append(qsizetype(b));
}

}  // namespace detail

qsizetype graphemeClusterCount(QStringView s) {
    const char16_t* u = s.utf16();
    const qsizetype n = s.size();
    qsizetype count = 0;
    qsizetype i = 0;
    QVarLengthArray<qsizetype, 64> ends;
    while (i < n) {
#if defined(__SSE2__)
        // Eight plain units without CR, not followed by a unit that could join the last: eight.
        const __m128i limit = _mm_set1_epi16(short(detail::kFirstClusterJoiner - 1));
        const __m128i cr = _mm_set1_epi16(short(u'\r'));
        const __m128i zero = _mm_setzero_si128();
        while (n - i >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
            const __m128i plain = _mm_cmpeq_epi16(_mm_subs_epu16(units, limit), zero);
            const __m128i isCr = _mm_cmpeq_epi16(units, cr);
            if (_mm_movemask_epi8(_mm_andnot_si128(isCr, plain)) != 0xFFFF) break;
            if (i + 8 < n && u[i + 8] >= detail::kFirstClusterJoiner) break;
            count += 8;
            i += 8;
        }
        if (i == n) break;
#endif
        if (i + 1 == n ? u[i] < detail::kFirstClusterJoiner : detail::certainBoundary(u[i], u[i + 1])) {
            ++count;
            ++i;
            continue;
        }
        if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
            ++count;
            i += 2;
            continue;
        }
        qsizetype end = i + 1;
        while (end < n && !detail::certainBoundary(u[end - 1], u[end])) ++end;
        ends.clear();
        detail::clusterEnds(s.sliced(i, end - i), ends);
        count += ends.size();
        i = end;
    }
    return count;
}

QString leadingGraphemeClusters(const QString& text, qsizetype count) {
    qsizetype seen = 0;
    qsizetype end = 0;
    forEachGraphemeCluster(text, [&](qsizetype, qsizetype clusterEnd) {
        if (seen < count) {
            ++seen;
            end = clusterEnd;
        }
    });
    return seen < count ? text : text.left(end);
}

}  // namespace platform::text
