#include "platform/media/image_resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using image_codec::Raster;
using image_codec::ThumbnailBuilder;

namespace {

Raster randomRaster(int w, int h, int channels, unsigned seed) {
    Raster r;
    r.width = w;
    r.height = h;
    r.channels = channels;
    r.pixels.resize(size_t(w) * h * channels);
    std::mt19937 rng(seed);
    for (auto& b : r.pixels) b = std::uint8_t(rng());
    return r;
}

// Where the upright picture's pixel (x, y) comes from in the stored one, as EXIF defines it.
void storedFor(int orientation, int x, int y, int W, int H, int* sx, int* sy) {
    switch (orientation) {
    case 2: *sx = W - 1 - x, *sy = y; break;
    case 3: *sx = W - 1 - x, *sy = H - 1 - y; break;
    case 4: *sx = x, *sy = H - 1 - y; break;
    case 5: *sx = y, *sy = x; break;
    case 6: *sx = y, *sy = H - 1 - x; break;
    case 7: *sx = W - 1 - y, *sy = H - 1 - x; break;
    case 8: *sx = W - 1 - y, *sy = x; break;
    default: *sx = x, *sy = y; break;
    }
}

Raster build(const Raster& src, int outW, int outH, int orientation) {
    ThumbnailBuilder b(src.width, src.height, src.channels, outW, outH, orientation);
    const image_codec::ImageView view(src);
    for (int y = 0; y < src.height; ++y) b.addRow(view.row(y));
    return b.take();
}

}  // namespace

TEST(ThumbnailBuilder, EveryOrientationMovesEveryPixelWhereExifSays) {
    // 37 x 21: odd sizes and more rows than one strip of the turning orientations.
    for (int channels : {3, 4}) {
        const Raster src = randomRaster(37, 21, channels, 7u + unsigned(channels));
        for (int o = 1; o <= 8; ++o) {
            Raster up = src;
            up.orientation = o;
            up = image_codec::upright(std::move(up));
            const bool swap = o >= 5;
            ASSERT_EQ(up.width, swap ? 21 : 37) << o;
            ASSERT_EQ(up.height, swap ? 37 : 21) << o;
            EXPECT_EQ(up.orientation, 1);
            int mismatches = 0;
            for (int y = 0; y < up.height; ++y)
                for (int x = 0; x < up.width; ++x) {
                    int sx = 0, sy = 0;
                    storedFor(o, x, y, src.width, src.height, &sx, &sy);
                    for (int c = 0; c < channels; ++c)
                        mismatches += up.pixels[(size_t(y) * up.width + x) * channels + c] !=
                                      src.pixels[(size_t(sy) * src.width + sx) * channels + c];
                }
            EXPECT_EQ(mismatches, 0) << "orientation " << o << ", " << channels << " channels";
        }
    }
}

TEST(ThumbnailBuilder, AreaResamplingAveragesWhatEachOutputPixelCovers) {
    // Halving averages 2 x 2 blocks (to within rounding).
    const Raster src = randomRaster(40, 30, 4, 3);
    const Raster half = build(src, 20, 15, 1);
    ASSERT_EQ(half.width, 20);
    ASSERT_EQ(half.height, 15);
    int worst = 0;
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += src.pixels[(size_t(2 * y + dy) * 40 + 2 * x + dx) * 4 + c];
                worst = std::max(worst, std::abs(half.pixels[(size_t(y) * 20 + x) * 4 + c] - (sum + 2) / 4));
            }
    EXPECT_LE(worst, 1);

    // Uneven ratios keep a flat picture flat and a ramp a ramp, turned or not.
    Raster ramp;
    ramp.width = 250;
    ramp.height = 101;
    ramp.channels = 3;
    for (int y = 0; y < ramp.height; ++y)
        for (int x = 0; x < ramp.width; ++x) {
            ramp.pixels.push_back(std::uint8_t(x));
            ramp.pixels.push_back(200);
            ramp.pixels.push_back(std::uint8_t(y * 2));
        }
    for (int o : {1, 6}) {
        const Raster out = build(ramp, 100, 39, o);
        ASSERT_EQ(out.width, o == 6 ? 39 : 100);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                const std::uint8_t* p = &out.pixels[(size_t(y) * out.width + x) * 3];
                const int storedX = o == 6 ? y : x;                  // upright row = stored column
                const int storedY = o == 6 ? out.width - 1 - x : y;  // upright column = mirrored stored row
                EXPECT_EQ(p[1], 200);
                EXPECT_NEAR(p[0], (storedX + 0.5) * 250.0 / 100 - 0.5, 1.0) << o << " " << x << "," << y;
                EXPECT_NEAR(p[2], 2 * ((storedY + 0.5) * 101.0 / 39 - 0.5), 2.0) << o << " " << x << "," << y;
            }
    }
}
