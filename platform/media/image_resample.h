#pragma once
// Resampling and orientation of decoded pictures, in one pass over their rows. Private to the
// media code.

#include "platform/media/image_codec.h"

#include <cstdint>
#include <vector>

namespace image_codec {

// Takes a picture's rows in stored order (top to bottom, `channels` bytes a pixel) and builds
// a Raster of `outWidth` x `outHeight` pixels (sizes in stored orientation, never larger than
// the source), resampled by area, and turned upright by the EXIF `orientation` (1..8) as the
// rows arrive: no full-size intermediate is kept.
class ThumbnailBuilder {
public:
    ThumbnailBuilder(int srcWidth, int srcHeight, int channels, int outWidth, int outHeight, int orientation);
    // The next source row: srcWidth pixels. Rows past the last are ignored.
    void addRow(const std::uint8_t* row);
    int rowsAdded() const { return m_srcY; }
    // The upright result, once every source row was added.
    Raster take();

private:
    struct Taps {
        std::vector<int> first;             // first source index of output i
        std::vector<int> count;             // how many sources output i reads
        std::vector<int> offset;            // where output i's weights begin in `weights`
        std::vector<std::int32_t> weights;  // in 1/16384
    };
    static Taps makeTaps(int src, int out);
    void horizontal(const std::uint8_t* row, std::uint32_t* dst) const;
    void finishOutputRow(int outY, const std::uint32_t* acc);
    void emitRow(int storedY, const std::uint8_t* row);
    void flushStrip();

    int m_srcW, m_srcH, m_channels, m_outW, m_outH, m_orientation;
    bool m_identity;
    Taps m_h, m_v;
    int m_srcY = 0;
    std::vector<std::uint32_t> m_hrow;    // one source row, resampled across
    std::vector<std::uint32_t> m_acc[2];  // output rows being summed, by output row parity
    std::vector<std::uint8_t> m_outRow;   // one finished output row (stored orientation)
    // Orientations that swap the axes collect a strip of rows and write it as columns.
    static constexpr int kStrip = 16;
    std::vector<std::uint8_t> m_strip;
    int m_stripFirst = 0;
    int m_stripRows = 0;
    Raster m_out;
};

// The raster turned upright by its own orientation (a copy only when it must turn).
Raster upright(Raster raster);

}  // namespace image_codec
