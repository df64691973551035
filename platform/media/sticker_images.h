#pragma once
// Sticker images: decoding the first image of image bytes that came from outside (capped in size
// and in pixels before any decoder sees them), stretching it onto a square, and HEIC in memory
// with the TIFF and IPTC properties an adaptive image glyph is made from. Free of the media
// libraries; the work is done with libheif and FFmpeg inside this folder.
//
// How the properties travel in the HEIC: the three TIFF entries (DocumentName, ImageDescription,
// Software) are the IFD0 of the image's Exif block; the IPTC Caption/Abstract is the XMP packet's
// dc:description (IPTC Core's place for it), as XMP rides along in HEIF.

#include "platform/media/image_codec.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace sticker_images {

struct Limits {
    // Bytes handed in beyond this are refused unread.
    std::int64_t maxBytes = 0;
    // Pictures whose header declares more pixels, or a longer side, are refused before decoding.
    std::int64_t maxPixels = 0;
    int maxSide = 0;
    // Time limit of the decode.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(30)};
};

// The first image (frame) of `bytes` in any format the image layer reads (PNG and animated PNG,
// GIF, JPEG, HEIC, TIFF, BMP, WebP), told by content. Empty with *error when the bytes are empty,
// too many, not an image, over the limits, or fail to decode. The bytes pass through a file of
// our private temporary folder (mode 0700) that is removed before this returns.
std::optional<image_codec::Raster> decodeFirstImage(const QByteArray& bytes, const Limits& limits, QString* error);

// The image drawn into a side x side square (a non-square image is stretched), resampled with
// high quality on premultiplied alpha so transparent edges keep their colour.
std::optional<image_codec::Raster> renderSquare(const image_codec::Raster& image, int side, QString* error);

struct Properties {
    QString documentName;      // TIFF DocumentName
    QString imageDescription;  // TIFF ImageDescription
    QString software;          // TIFF Software
    QString caption;           // IPTC Caption/Abstract
};

// Whether an HEIC (HEVC) encoder is at hand.
bool heicEncoderAvailable();

// One HEIC image of `image` at `quality` (0 to 1; libheif's lossy quality is quality x 100; none:
// the encoder's default), with its alpha, and the properties when given. Empty with *error on
// failure.
std::optional<QByteArray> encodeHEIC(const image_codec::Raster& image, std::optional<double> quality,
                                     const std::optional<Properties>& properties, QString* error);

struct HeicInfo {
    int width = 0;
    int height = 0;
    int imageCount = 0;
    bool hasAlpha = false;
    // Absent properties read as empty texts.
    Properties properties;
};

// What a HEIC in memory holds: its primary image's size, its image count and its properties.
// Decodes no pixels. Empty with *error when the bytes are not a HEIF file.
std::optional<HeicInfo> readHEIC(const QByteArray& bytes, QString* error);

}  // namespace sticker_images
