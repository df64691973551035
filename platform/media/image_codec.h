#pragma once
// The image layer under ImageHelpers: opening an image source from its content (never its
// name), decoding images to 8-bit RGBA, and writing PNG, JPEG and animated GIF files. HEIF
// goes through libheif; PNG, animated PNG, JPEG, GIF, TIFF, BMP and WebP through FFmpeg.

#include "platform/media/deadline.h"
#include "platform/media/png_chunks.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace image_codec {

// Decoded pixels: 8-bit RGBA (or RGB where the image has no alpha), rows packed.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 4;  // 4: RGBA, 3: RGB
    // The EXIF orientation (1..8) still to be applied to these pixels; 1 when they are upright.
    int orientation = 1;
    std::vector<std::uint8_t> pixels;
};

// Pixels held elsewhere (a Raster, or a decoder's own image), rows `stride` bytes apart.
struct ImageView {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::size_t stride = 0;
    const std::uint8_t* data = nullptr;
    ImageView() = default;
    ImageView(const Raster& r)  // NOLINT(google-explicit-constructor): a Raster is viewed as is
        : width(r.width), height(r.height), channels(r.channels), stride(std::size_t(r.width) * r.channels),
          data(r.pixels.data()) {}
    const std::uint8_t* row(int y) const { return data + std::size_t(y) * stride; }
};

// Pictures larger than this are refused from their header, before any pixel is decoded.
struct ImageLimits {
    std::int64_t maxPixels = 0;
    int maxSide = 0;
};

enum class Container { png, heif, other };

struct SourceInfo {
    Container container = Container::other;
    QString typeIdentifier;  // "public.png", "public.heic", "public.jpeg", "com.compuserve.gif", ...
    int imageCount = 1;
    int width = 0;
    int height = 0;
    bool hasAlpha = false;
    // The decoder always gives an alpha channel for this format (a GIF): whether the image has
    // alpha is told by its pixels (see imageHasAlpha).
    bool alphaFromPixels = false;
    std::optional<png_chunks::PngLayout> png;
    bool progressive = false;     // a progressive JPEG
    bool tiled = false;           // a HEIF picture coded as a grid of tiles
    int decodedBitsPerPixel = 0;  // what FFmpeg's decoder gives a pixel (0: unknown)
};

// What a decode is for, as the memory it needs depends on it.
enum class DecodeUse { thumbnail, firstImage, everyFrame };
// About how many bytes decoding this source for `use` holds at its peak: pixels in the decoder's
// form, copies made on the way and the decoder's own state (not the process around it). Known
// from the header, before any pixel is decoded.
std::int64_t decodeMemoryEstimate(const SourceInfo& info, DecodeUse use);

// Opens an image source from the file's header alone: its type, image count, size and alpha.
// Refuses (empty, *error set) what no decoder here reads and pictures over the size limits.
std::optional<SourceInfo> openSource(const QString& path, const ImageLimits& limits, const media::Deadline& deadline,
                                     QString* error);

// Decodes the images of the source in order, handing each to `sink` (false from the sink stops
// the walk). HEIF gives its primary image, turned upright as its transformations say; with
// `applyOrientation` other formats' EXIF orientation is applied too. Returns the number of
// images decoded, or -1 with *error set when decoding failed before `sink` stopped it.
int decodeImages(const QString& path, const SourceInfo& info, bool applyOrientation, const ImageLimits& limits,
                 const media::Deadline& deadline, const std::function<bool(int index, Raster&)>& sink, QString* error);

// The first image, upright, handed to `use` with whether it has alpha (see imageHasAlpha) while
// the decoder still holds it: no copy of the picture is made. Returns false with *error when
// nothing could be decoded (then `use` was not called).
bool withFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits,
                    const media::Deadline& deadline, const std::function<void(const ImageView&, bool hasAlpha)>& use,
                    QString* error);

// The first image, upright, a row at a time: `begin(width, height, channels, hasAlpha)` once
// (false stops), then `row` for every row top to bottom (`channels` bytes a pixel: 3 RGB, 4
// RGBA). A still PNG (unless turned by its orientation) and an 8-bit YCbCr HEIF are never held
// whole as RGB; other formats are decoded whole first. False with *error when decoding failed.
bool streamFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits,
                      const media::Deadline& deadline, const std::function<bool(int, int, int, bool)>& begin,
                      const std::function<void(const std::uint8_t*)>& row, QString* error);
// A thumbnail of the first image: upright, its longer side at most `maxDimension` (never
// enlarged), resampled by area in the same pass that turns it upright, always from the image
// itself (a preview stored in the file is never used). The picture is decoded at a reduced size
// where the format allows it (a JPEG's DCT scaling), so the full-size picture is never held for
// a JPEG. *hasAlpha tells whether
// the image has alpha (see imageHasAlpha).
std::optional<Raster> makeThumbnail(const QString& path, const SourceInfo& info, int maxDimension,
                                    const ImageLimits& limits, const media::Deadline& deadline, bool* hasAlpha,
                                    QString* error);

// The size a thumbnail of an upright `width` x `height` picture gets within `maxDimension`.
void thumbnailSize(int width, int height, int maxDimension, int* outWidth, int* outHeight);

// Whether a decoded image of this source has alpha: the source's word, or for a format whose
// decoder always gives alpha, whether any pixel is not fully opaque.
bool imageHasAlpha(const SourceInfo& info, const ImageView& image);

// Writers: the target file exists already (created exclusively by the caller) and is rewritten.
bool writePNG(const QString& path, const ImageView& image, bool withAlpha, const media::Deadline& deadline,
              QString* error);
// A PNG written a row at a time (`channels` bytes a pixel in, RGB or RGBA out by `withAlpha`).
class PngRowWriter {
public:
    PngRowWriter();
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;
    bool open(const QString& path, int width, int height, int channels, bool withAlpha, QString* error);
    // False once writing failed (the rest is ignored); finish tells why.
    bool writeRow(const std::uint8_t* row);
    bool finish(QString* error);

private:
    struct Impl;
    Impl* m = nullptr;  // made and ended by the media module
};
bool writeJPEG(const QString& path, const ImageView& image, double quality, const media::Deadline& deadline,
               QString* error);

// An animated GIF written frame by frame; every frame covers the whole canvas.
class GifWriter {
public:
    GifWriter() = default;
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    bool open(const QString& path, int width, int height, int loopCount, QString* error);
    bool addFrame(const Raster& frame, double delaySeconds, const media::Deadline& deadline, QString* error);
    bool finish(QString* error);

private:
    void* m_gif = nullptr;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace image_codec
