#include "platform/media/image_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace image_codec {
namespace {

constexpr int kWeightBits = 14;  // weights in 1/16384
constexpr std::int32_t kOne = 1 << kWeightBits;
// A row resampled across holds value x 256 (at most 65,280), so a weighted sum of such rows stays
// below 2^31.
constexpr int kRowBits = 8;

bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

ThumbnailBuilder::Taps ThumbnailBuilder::makeTaps(int src, int out) {
    Taps t;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.offset.resize(size_t(out));
    const double ratio = double(src) / double(out);
    for (int i = 0; i < out; ++i) {
        const double start = i * ratio;
        const double end = std::min(double(src), (i + 1) * ratio);
        int j0 = std::clamp(int(std::floor(start)), 0, src - 1);
        int j1 = std::clamp(int(std::ceil(end)), j0 + 1, src);  // exclusive
        // Overlaps of a few billionths come from rounding, not from the picture.
        while (j1 - j0 > 1 && std::min(end, double(j1)) - std::max(start, double(j1 - 1)) < 1e-9) --j1;
        while (j1 - j0 > 1 && std::min(end, double(j0 + 1)) - std::max(start, double(j0)) < 1e-9) ++j0;
        t.first[size_t(i)] = j0;
        t.count[size_t(i)] = j1 - j0;
        t.offset[size_t(i)] = int(t.weights.size());
        std::int32_t sum = 0;
        size_t largest = t.weights.size();
        for (int j = j0; j < j1; ++j) {
            const double overlap = std::min(end, double(j + 1)) - std::max(start, double(j));
            const auto w = std::int32_t(std::lround(std::max(0.0, overlap) / (end - start) * kOne));
            if (largest == t.weights.size() || w > t.weights[largest]) largest = t.weights.size();
            t.weights.push_back(w);
            sum += w;
        }
        t.weights[largest] += kOne - sum;  // every output's weights add up to one exactly
    }
    return t;
}

ThumbnailBuilder::ThumbnailBuilder(int srcWidth, int srcHeight, int channels, int outWidth, int outHeight,
                                   int orientation)
    : m_srcW(srcWidth), m_srcH(srcHeight), m_channels(channels), m_outW(std::min(outWidth, srcWidth)),
      m_outH(std::min(outHeight, srcHeight)), m_orientation(orientation >= 1 && orientation <= 8 ? orientation : 1),
      m_identity(m_outW == srcWidth && m_outH == srcHeight) {
    if (!m_identity) {
        m_h = makeTaps(m_srcW, m_outW);
        m_v = makeTaps(m_srcH, m_outH);
        m_hrow.resize(size_t(m_outW) * m_channels);
        m_acc[0].assign(size_t(m_outW) * m_channels, 0);
        m_acc[1].assign(size_t(m_outW) * m_channels, 0);
        m_outRow.resize(size_t(m_outW) * m_channels);
    }
    const bool swap = swapsAxes(m_orientation);
    m_out.width = swap ? m_outH : m_outW;
    m_out.height = swap ? m_outW : m_outH;
    m_out.channels = m_channels;
    m_out.orientation = 1;
    m_out.pixels.resize(size_t(m_out.width) * m_out.height * m_channels);
    if (swap) m_strip.resize(size_t(kStrip) * m_outW * m_channels);
}

void ThumbnailBuilder::horizontal(const std::uint8_t* row, std::uint32_t* dst) const {
    const int C = m_channels;
    for (int i = 0; i < m_outW; ++i) {
        const std::uint8_t* p = row + size_t(m_h.first[size_t(i)]) * C;
        const std::int32_t* w = m_h.weights.data() + m_h.offset[size_t(i)];
        const int n = m_h.count[size_t(i)];
        std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        if (C == 4) {
            for (int k = 0; k < n; ++k, p += 4) {
                const auto wk = std::uint32_t(w[k]);
                a0 += wk * p[0];
                a1 += wk * p[1];
                a2 += wk * p[2];
                a3 += wk * p[3];
            }
        } else {
            for (int k = 0; k < n; ++k, p += 3) {
                const auto wk = std::uint32_t(w[k]);
                a0 += wk * p[0];
                a1 += wk * p[1];
                a2 += wk * p[2];
            }
        }
        constexpr int shift = kWeightBits - kRowBits;
        constexpr std::uint32_t half = 1u << (shift - 1);
        std::uint32_t* d = dst + size_t(i) * C;
        d[0] = (a0 + half) >> shift;
        d[1] = (a1 + half) >> shift;
        d[2] = (a2 + half) >> shift;
        if (C == 4) d[3] = (a3 + half) >> shift;
    }
}

void ThumbnailBuilder::addRow(const std::uint8_t* row) {
    if (m_srcY >= m_srcH) return;
    const int sy = m_srcY++;
    if (m_identity) {
        emitRow(sy, row);
        return;
    }
    horizontal(row, m_hrow.data());
    const size_t n = m_hrow.size();
    // The output rows this source row falls in: at most two, as the picture never grows.
    const int ratioFloor = int(double(sy) * m_outH / m_srcH);
    for (int oy = std::max(0, ratioFloor - 1); oy < m_outH && oy <= ratioFloor + 1; ++oy) {
        const int first = m_v.first[size_t(oy)];
        const int count = m_v.count[size_t(oy)];
        if (sy < first || sy >= first + count) continue;
        const auto w = std::uint32_t(m_v.weights[size_t(m_v.offset[size_t(oy)] + (sy - first))]);
        std::uint32_t* acc = m_acc[oy & 1].data();
        const std::uint32_t* h = m_hrow.data();
        for (size_t k = 0; k < n; ++k) acc[k] += w * h[k];
        if (sy == first + count - 1) finishOutputRow(oy, acc);
    }
}

void ThumbnailBuilder::finishOutputRow(int outY, const std::uint32_t* acc) {
    constexpr int shift = kWeightBits + kRowBits;
    constexpr std::uint32_t half = 1u << (shift - 1);
    const size_t n = m_outRow.size();
    for (size_t k = 0; k < n; ++k) m_outRow[k] = std::uint8_t(std::min<std::uint32_t>((acc[k] + half) >> shift, 255));
    std::fill(m_acc[outY & 1].begin(), m_acc[outY & 1].end(), 0u);
    emitRow(outY, m_outRow.data());
}

// One finished row of the stored picture, placed where it belongs in the upright one.
void ThumbnailBuilder::emitRow(int storedY, const std::uint8_t* row) {
    const int C = m_channels;
    const size_t rowBytes = size_t(m_outW) * C;
    if (!swapsAxes(m_orientation)) {
        const bool flipY = m_orientation == 3 || m_orientation == 4;
        const bool flipX = m_orientation == 2 || m_orientation == 3;
        std::uint8_t* dst = m_out.pixels.data() + size_t(flipY ? m_outH - 1 - storedY : storedY) * rowBytes;
        if (!flipX) {
            std::memcpy(dst, row, rowBytes);
        } else {
            for (int x = 0; x < m_outW; ++x)
                std::memcpy(dst + size_t(m_outW - 1 - x) * C, row + size_t(x) * C, size_t(C));
        }
        return;
    }
    if (m_stripRows == 0) m_stripFirst = storedY;
    std::memcpy(m_strip.data() + size_t(m_stripRows) * rowBytes, row, rowBytes);
    if (++m_stripRows == kStrip || storedY == m_outH - 1) flushStrip();
}

// Rows of the strip become columns: stored (x, y) goes to upright (y', x') with each axis
// mirrored as the orientation says; every upright row gets the strip's pixels side by side.
void ThumbnailBuilder::flushStrip() {
    const int C = m_channels;
    const int W = m_outW, H = m_outH;  // stored
    const size_t rowBytes = size_t(W) * C;
    const size_t outRowBytes = size_t(m_out.width) * C;
    const bool mirrorRows = m_orientation == 7 || m_orientation == 8;  // upright row = W-1-x
    const bool mirrorCols = m_orientation == 6 || m_orientation == 7;  // upright column = H-1-y
    for (int x = 0; x < W; ++x) {
        std::uint8_t* dstRow = m_out.pixels.data() + size_t(mirrorRows ? W - 1 - x : x) * outRowBytes;
        for (int k = 0; k < m_stripRows; ++k) {
            const int y = m_stripFirst + k;
            std::memcpy(dstRow + size_t(mirrorCols ? H - 1 - y : y) * C,
                        m_strip.data() + size_t(k) * rowBytes + size_t(x) * C, size_t(C));
        }
    }
    m_stripRows = 0;
}

Raster ThumbnailBuilder::take() {
    if (m_stripRows > 0) flushStrip();
    return std::move(m_out);
}

Raster upright(Raster raster) {
    if (raster.orientation < 2 || raster.orientation > 8) {
        raster.orientation = 1;
        return raster;
    }
    ThumbnailBuilder builder(raster.width, raster.height, raster.channels, raster.width, raster.height,
                             raster.orientation);
    const ImageView view(raster);
    for (int y = 0; y < raster.height; ++y) builder.addRow(view.row(y));
    return builder.take();
}

}  // namespace image_codec
