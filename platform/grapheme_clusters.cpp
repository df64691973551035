#include "platform/grapheme_clusters.h"

#include <unicode/ubrk.h>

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

}  // namespace

namespace detail {

void clusterEnds(QStringView stretch, QVarLengthArray<qsizetype, 64>& ends) {
    const qsizetype n = stretch.size();
    if (n == 0) return;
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
    qsizetype count = 0;
    forEachGraphemeCluster(s, [&count](qsizetype, qsizetype) { ++count; });
    return count;
}

}  // namespace platform::text
