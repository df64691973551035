#pragma once
// Our walk over the chunks of a PNG file (with its animation extension): the default-image
// layout test, and what an animated PNG says about itself (frame count, plays, frame delays).
// Chunk data other than the animation headers is never read and CRCs are not checked.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace png_chunks {

// The 8-byte PNG signature.
QByteArrayView signature();

// Same length and every byte equal.
bool matchesSignature(QByteArrayView expected, QByteArrayView actual);

// True exactly when the walk meets an "IDAT" chunk before any "fcTL" chunk. False for data that
// is not PNG, that ends inside a chunk header, or that declares a chunk longer than
// `maxChunkLength` before either is met.
bool defaultImageOutsideAnimation(QByteArrayView data, std::uint32_t maxChunkLength);
// The same test on a file, reading only chunk headers (false when the file cannot be read).
bool defaultImageOutsideAnimationInFile(const QString& path, std::uint32_t maxChunkLength);

struct FrameControl {
    std::uint16_t delayNumerator = 0;
    std::uint16_t delayDenominator = 0;
    // The frame's delay in seconds as stored (a denominator of 0 means hundredths); 0 when the
    // numerator is 0, so the frame has no usable delay.
    double unclampedDelay() const;
    // The delay as players show it: a stored delay under 11 ms is shown as 100 ms.
    double clampedDelay() const;
};

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hasAlphaChannel = false;  // colour type with alpha, or a tRNS chunk
    int bitDepth = 8;
    bool interlaced = false;       // Adam7: the picture is only whole after the last pass
    bool animated = false;         // an acTL chunk ahead of the first IDAT
    std::uint32_t frameCount = 1;  // acTL's frame count when animated
    std::uint32_t playCount = 0;   // acTL's play count (0: forever)
    bool defaultImageIsFirstFrame = false;
    std::vector<FrameControl> frames;  // one per fcTL, in file order (only when asked)
};

// Reads the PNG header chunks of the file (and with `withFrames` every fcTL up to IEND). Empty
// when the file is not a PNG or its chunk structure is broken (truncated, implausible length).
std::optional<PngLayout> readLayout(const QString& path, bool withFrames);

}  // namespace png_chunks
