#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-16 text: a letter with its
// combining marks, an emoji with its modifiers, joiners and variation selectors, a keycap, a
// flag. The boundaries are the Unicode ones (ICU); text below U+0300, where every character but
// CR LF stands alone, is walked without asking.

#include <QString>
#include <QStringView>
#include <QVarLengthArray>

namespace platform::text {

namespace detail {
// Below U+0300 there is no combining mark, joiner, prepended or spacing mark, Hangul jamo, emoji
// or regional indicator: between two such units there is always a boundary, except inside CR LF.
constexpr char16_t kFirstClusterJoiner = 0x0300;

constexpr bool certainBoundary(char16_t before, char16_t after) {
    return before < kFirstClusterJoiner && after < kFirstClusterJoiner && !(before == u'\r' && after == u'\n');
}

// The cluster ends (offsets after each cluster, relative to the stretch) of a stretch that starts
// and ends at certain boundaries.
void clusterEnds(QStringView stretch, QVarLengthArray<qsizetype, 64>& ends);
}  // namespace detail

// Calls fn(start, end) for each cluster of `s`, in order; end is one past the cluster's last unit.
template <typename Fn>
void forEachGraphemeCluster(QStringView s, Fn&& fn) {
    const char16_t* u = s.utf16();
    const qsizetype n = s.size();
    qsizetype i = 0;
    QVarLengthArray<qsizetype, 64> ends;
    while (i < n) {
        if (i + 1 == n ? u[i] < detail::kFirstClusterJoiner : detail::certainBoundary(u[i], u[i + 1])) {
            fn(i, i + 1);
            ++i;
            continue;
        }
        if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
            fn(i, i + 2);
            i += 2;
            continue;
        }
        // A stretch up to the next boundary that no context can move.
        qsizetype end = i + 1;
        while (end < n && !detail::certainBoundary(u[end - 1], u[end])) ++end;
        ends.clear();
        detail::clusterEnds(s.sliced(i, end - i), ends);
        qsizetype start = 0;
        for (const qsizetype e : ends) {
            fn(i + start, i + e);
            start = e;
        }
        i = end;
    }
}

// The number of clusters of `s`.
qsizetype graphemeClusterCount(QStringView s);

// The first `count` clusters of `text` (all of it when it has fewer; none when `count` is not
// positive): a shortened text that never cuts a character in two.
QString leadingGraphemeClusters(const QString& text, qsizetype count);

}  // namespace platform::text
