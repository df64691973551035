#pragma once
// Image conversions and tests for the attachment upload pipeline: HEIC (or any image we can
// decode) to PNG, animated PNG to its first frame or to an animated GIF, and a downscaling
// re-encode to PNG (with alpha) or JPEG (without). Every conversion reads a local file, writes one
// new file into our private temporary folder and returns its path, or logs why it failed and
// returns nothing. The source is never changed.
//
// The plain functions block (decoding and encoding on the calling thread, within the tuning's
// time limit): call them from a worker thread, or await them through conversion_pool::run.

#include "attachments/media_tuning.h"

#include <QString>

#include <optional>

class ImageHelpers {
public:
    ImageHelpers() = delete;

    struct Reencoded {
        QString url;       // path of the new file
        QString mimeType;  // "image/png" or "image/jpeg"
    };

    static std::optional<QString> heicToPNG(const QString& source, const MediaTuning& tuning = MediaTuning::defaults());
    static std::optional<QString> apngFirstFrameToPNG(const QString& source,
                                                      const MediaTuning& tuning = MediaTuning::defaults());
    static std::optional<QString> apngToAnimatedGIF(const QString& source,
                                                    const MediaTuning& tuning = MediaTuning::defaults());
    static std::optional<Reencoded> downscaleAndReencode(const QString& source, int maxDimension, double quality,
                                                         const MediaTuning& tuning = MediaTuning::defaults());

    // True for a PNG file that holds more than one image. Synchronous; false when undecidable.
    static bool isAnimatedPNG(const QString& path);
    // True for the image extensions the pipeline converts (case-insensitive, without the dot).
    static bool isImageExtension(const QString& extension);

    // True when the file's default image ("IDAT") comes before any animation frame ("fcTL").
    static bool defaultImageOutsideAnimation(const QString& path, const MediaTuning& tuning = MediaTuning::defaults());
    // A fresh output path for `source` and `extension` in the private output folder:
    // "<name>-<8 characters>.<extension>" (the conversions create it exclusively).
    static QString temporaryOutputURL(const QString& source, const QString& extension);
    static QString temporaryOutputName(const QString& source, const QString& extension);

private:
    static std::optional<QString> firstImageToPNG(const QString& prefix, const QString& source,
                                                  const MediaTuning& tuning);
};
