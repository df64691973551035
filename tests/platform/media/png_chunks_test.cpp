#include "platform/media/png_chunks.h"

#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

using namespace media_fixtures;

namespace {

constexpr std::uint32_t kLimit = 0x1000000;

struct WalkCase {
    const char* name;
    QByteArray data;
    bool expected;
};

QByteArray idat() { return QByteArray(6, '\0'); }

std::vector<WalkCase> walkCases() {
    const QByteArray still = pngFromChunks({{"IHDR", ihdr(4, 4)}, {"IDAT", idat()}, {"IEND", {}}});
    QByteArray cutHeader = pngFromChunks({{"IHDR", ihdr(4, 4)}});
    cutHeader.append(QByteArray("\0\0\0", 3));  // a chunk header cut after 3 bytes
    QByteArray nonAscii = pngFromChunks({{"IHDR", ihdr(4, 4)}, {"t\xC9Xt", "x"}, {"IDAT", idat()}});
    return {
        {"not PNG", QByteArray("\xFF\xD8\xFF\xE0 plenty of bytes here", 24), false},
        {"shorter than the signature", QByteArray("\x89PNG", 4), false},
        {"still PNG: IDAT first", still, true},
        {"animation: fcTL before IDAT",
         pngFromChunks({{"IHDR", ihdr(4, 4)}, {"acTL", actl(2, 0)}, {"fcTL", fctl(0, 4, 4, 1, 10)}, {"IDAT", idat()}}),
         false},
        {"default image outside: IDAT before fcTL",
         pngFromChunks({{"IHDR", ihdr(4, 4)}, {"acTL", actl(2, 0)}, {"IDAT", idat()}, {"fcTL", fctl(0, 4, 4, 1, 10)}}),
         true},
        {"ends inside a chunk header", cutHeader, false},
        {"chunk length over the limit before either",
         pngFromChunks({{"IHDR", ihdr(4, 4)}, {"tEXt", "abc", kLimit + 1}, {"IDAT", idat()}}), false},
        {"chunk length exactly at the limit is walked over",
         pngFromChunks({{"IHDR", ihdr(4, 4)}, {"tEXt", QByteArray(qsizetype(kLimit), 'a')}, {"IDAT", idat()}}), true},
        {"non-ASCII type matches nothing, walk goes on", nonAscii, true},
        {"signature only", QByteArray("\x89PNG\r\n\x1a\n", 8), false},
    };
}

}  // namespace

TEST(PngChunkWalk, DefaultImageLayoutTable) {
    testing_support::ScratchDir dir;
    for (const WalkCase& c : walkCases()) {
        EXPECT_EQ(png_chunks::defaultImageOutsideAnimation(c.data, kLimit), c.expected) << c.name;
        // The file walk reads headers only and must agree with the in-memory walk.
        const QString path = dir.file("walk.png");
        ASSERT_TRUE(writeFile(path, c.data));
        EXPECT_EQ(png_chunks::defaultImageOutsideAnimationInFile(path, kLimit), c.expected) << c.name << " (file)";
    }
    EXPECT_FALSE(png_chunks::defaultImageOutsideAnimationInFile(dir.file("missing.png"), kLimit));
}

TEST(PngChunkWalk, SignatureNeedsSameLengthAndBytes) {
    EXPECT_TRUE(png_chunks::matchesSignature(png_chunks::signature(), QByteArray("\x89PNG\r\n\x1a\n", 8)));
    EXPECT_FALSE(png_chunks::matchesSignature(png_chunks::signature(), QByteArray("\x89PNG\r\n\x1a", 7)));
    EXPECT_FALSE(png_chunks::matchesSignature(png_chunks::signature(), QByteArray("\x89PNG\r\n\x1a\x0b", 8)));
}

TEST(PngChunkWalk, FrameDelays) {
    struct Case {
        std::uint16_t num, den;
        double unclamped, clamped;
    } cases[] = {
        {0, 100, 0.0, 0.0},                       // no usable delay
        {4, 100, 0.04, 0.04}, {1, 0, 0.01, 0.1},  // denominator 0 means hundredths; under 11 ms shows as 100 ms
        {3, 30, 0.1, 0.1},    {1, 1000, 0.001, 0.1},
    };
    for (const Case& c : cases) {
        const png_chunks::FrameControl fc{c.num, c.den};
        EXPECT_DOUBLE_EQ(fc.unclampedDelay(), c.unclamped) << c.num << "/" << c.den;
        EXPECT_DOUBLE_EQ(fc.clampedDelay(), c.clamped) << c.num << "/" << c.den;
    }
}

TEST(PngChunkWalk, LayoutOfAnAnimatedPNG) {
    testing_support::ScratchDir dir;
    const QString path = dir.file("anim.png");
    const QList<Picture> frames = {Picture::filled(8, 6, 0xff0000ff), Picture::filled(8, 6, 0x00ff00ff),
                                   Picture::filled(8, 6, 0x0000ffff)};
    ASSERT_TRUE(writeAPNG(path, frames, {10, 20, 30}, 5));
    const auto layout = png_chunks::readLayout(path, true);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->animated);
    EXPECT_EQ(layout->frameCount, 3u);
    EXPECT_EQ(layout->playCount, 5u);
    EXPECT_EQ(layout->width, 8u);
    EXPECT_EQ(layout->height, 6u);
    EXPECT_TRUE(layout->defaultImageIsFirstFrame);
    ASSERT_EQ(layout->frames.size(), 3u);
    EXPECT_NEAR(layout->frames[0].unclampedDelay(), 0.10, 1e-9);
    EXPECT_NEAR(layout->frames[1].unclampedDelay(), 0.20, 1e-9);

    // Cut in the middle of its data: the full walk finds the structure broken (the header walk
    // stops at the first image data, which is still whole).
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray whole = f.readAll();
    f.close();
    ASSERT_TRUE(writeFile(dir.file("cut.png"), whole.left(whole.size() / 2)));
    EXPECT_FALSE(png_chunks::readLayout(dir.file("cut.png"), true));
    EXPECT_TRUE(png_chunks::readLayout(dir.file("cut.png"), false));
}
