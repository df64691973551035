#include "attachments/image_helpers.h"

#include "attachments/conversion_memory.h"
#include "logging/scribe_center.h"
#include "platform/media/image_codec.h"
#include "platform/media/media_support.h"
#include "platform/media/png_chunks.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

image_codec::ImageLimits limitsOf(const MediaTuning& tuning) { return {tuning.maxImagePixels, tuning.maxImageSide}; }

// ": <reason>" after a failure line, when the reason is known.
QString reasonText(const QString& why) { return why.isEmpty() ? QString() : QStringLiteral(": ") + why; }

// Reserves a fresh output file for `source`; on failure logs the destination error with the
// path it tried (in the output folder, even when the folder itself was refused) and the reason.
QString reserveOutput(const QString& prefix, const QString& source, const QString& extension) {
    QString tried = ImageHelpers::temporaryOutputName(source, extension);
    QString why;
    const QString path = media::reserveOutputFile(
        [&] {
            tried = ImageHelpers::temporaryOutputName(source, extension);
            return tried;
        },
        &why);
    if (path.isEmpty()) {
        logger.error(prefix + " - CGImageDestinationCreateWithURL failed for: " +
                     QDir(media::outputDirectoryPath()).filePath(tried) + reasonText(why));
    }
    return path;
}

// Holds the memory the decode of `info` needs for `use` out of the conversions' budget, waiting
// while other conversions hold too much. Empty when refused, with the source's failure line
// logged (a picture that cannot be decoded within the budget, or a wait that ran out of time).
std::optional<conversion_memory::Lease> holdDecodeMemory(const QString& prefix, const QString& source,
                                                         const image_codec::SourceInfo& info,
                                                         image_codec::DecodeUse use, const MediaTuning& tuning,
                                                         const media::Deadline& deadline) {
    const std::int64_t need = image_codec::decodeMemoryEstimate(info, use);
    conversion_memory::Refusal refusal = conversion_memory::Refusal::none;
    auto lease = conversion_memory::acquire(need, tuning.conversionMemoryBudget, deadline, &refusal);
    if (lease) return lease;
    const auto mb = [](std::int64_t bytes) { return QString::number((bytes + (1 << 20) - 1) >> 20); };
    const QString why = refusal == conversion_memory::Refusal::overBudget
                            ? QStringLiteral("the image is too large to decode within %1 MB (%2x%3 needs about %4 MB)")
                                  .arg(mb(tuning.conversionMemoryBudget))
                                  .arg(info.width)
                                  .arg(info.height)
                                  .arg(mb(need))
                            : media::timeLimitText();
    logger.error(prefix + " - CGImageSourceCreateWithURL failed for: " + source + reasonText(why));
    return std::nullopt;
}

}  // namespace

QString ImageHelpers::temporaryOutputURL(const QString& source, const QString& extension) {
    return QDir(media::outputDirectory()).filePath(temporaryOutputName(source, extension));
}

QString ImageHelpers::temporaryOutputName(const QString& source, const QString& extension) {
    return media::sourceStem(source) + QLatin1Char('-') + media::newUuidText().left(8) + QLatin1Char('.') + extension;
}

bool ImageHelpers::isImageExtension(const QString& extension) {
    static const QSet<QString> table = {"heic", "heif", "png", "jpg", "jpeg", "gif", "tiff", "tif", "bmp", "webp"};
    return table.contains(extension.toLower());
}

bool ImageHelpers::defaultImageOutsideAnimation(const QString& path, const MediaTuning& tuning) {
    return png_chunks::defaultImageOutsideAnimationInFile(path, tuning.apngMaxChunkLength);
}

bool ImageHelpers::isAnimatedPNG(const QString& path) {
    if (!QFileInfo(path).isFile()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (!png_chunks::matchesSignature(png_chunks::signature(), file.read(8))) return false;  // not PNG
    file.close();
    const media::Deadline deadline(MediaTuning::defaults().imageConversionTimeLimit);
    const auto info = image_codec::openSource(path, limitsOf(MediaTuning::defaults()), deadline, nullptr);
    return info && info->typeIdentifier == QLatin1String("public.png") && info->imageCount > 1;
}

std::optional<QString> ImageHelpers::firstImageToPNG(const QString& prefix, const QString& source,
                                                     const MediaTuning& tuning) {
    logger.info(prefix + " - START - Source: " + source);
    if (!media::isRegularFile(source)) {
        logger.error(prefix + " - " + media::sourceRefusalText(source));
        return std::nullopt;
    }
    const media::Deadline deadline(tuning.imageConversionTimeLimit);
    QString why;
    const auto info = image_codec::openSource(source, limitsOf(tuning), deadline, &why);
    if (!info) {
        logger.error(prefix + " - CGImageSourceCreateWithURL failed for: " + source + reasonText(why));
        return std::nullopt;
    }
    const auto memory = holdDecodeMemory(prefix, source, *info, image_codec::DecodeUse::firstImage, tuning, deadline);
    if (!memory) return std::nullopt;
    // Upright output: the PNG carries no orientation of its own. Rows go to the encoder as they
    // are decoded, so where the format allows the full picture is never held.
    QString output;
    image_codec::PngRowWriter writer;
    bool opened = false;
    bool reserveFailed = false;
    const bool decoded = image_codec::streamFirstImage(
        source, *info, limitsOf(tuning), deadline,
        [&](int width, int height, int channels, bool alpha) {
            output = reserveOutput(prefix, source, QStringLiteral("png"));
            reserveFailed = output.isEmpty();
            if (reserveFailed) return false;
            opened = writer.open(output, width, height, channels, alpha, nullptr);
            return true;
        },
        [&](const std::uint8_t* row) {
            if (opened) writer.writeRow(row);
        },
        &why);
    if (!decoded) {
        if (reserveFailed) return std::nullopt;  // logged where it failed
        if (!output.isEmpty()) media::removeQuietly(output);
        logger.error(prefix + " - CGImageSourceCreateImageAtIndex failed for: " + source + reasonText(why));
        return std::nullopt;
    }
    if (!opened || !writer.finish(nullptr)) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageDestinationFinalize failed for: " + output);
        return std::nullopt;
    }
    logger.info(prefix + " - SUCCESS - Output: " + output + " (" + QString::number(media::fileSizeOrZero(output)) +
                " bytes)");
    return output;
}

std::optional<QString> ImageHelpers::heicToPNG(const QString& source, const MediaTuning& tuning) {
    return firstImageToPNG(QStringLiteral("ImageHelpers.heicToPNG()"), source, tuning);
}

std::optional<QString> ImageHelpers::apngFirstFrameToPNG(const QString& source, const MediaTuning& tuning) {
    return firstImageToPNG(QStringLiteral("ImageHelpers.apngFirstFrameToPNG()"), source, tuning);
}

std::optional<QString> ImageHelpers::apngToAnimatedGIF(const QString& source, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("ImageHelpers.apngToAnimatedGIF()");
    logger.info(prefix + " - START - Source: " + source);
    if (!media::isRegularFile(source)) {
        logger.error(prefix + " - " + media::sourceRefusalText(source));
        return std::nullopt;
    }
    if (defaultImageOutsideAnimation(source, tuning)) {
        logger.warning(
            prefix +
            " - default IDAT is outside animation; ImageIO mis-decodes this layout, skipping transcode: " + source);
        return std::nullopt;
    }
    const media::Deadline deadline(tuning.imageConversionTimeLimit);
    QString why;
    const auto info = image_codec::openSource(source, limitsOf(tuning), deadline, &why);
    if (!info) {
        logger.error(prefix + " - CGImageSourceCreateWithURL failed for: " + source + reasonText(why));
        return std::nullopt;
    }
    const int frameCount = info->imageCount;
    if (frameCount < 2) {
        logger.error(prefix + " - source has " + QString::number(frameCount) + " frame(s); expected animated PNG");
        return std::nullopt;
    }
    const auto memory = holdDecodeMemory(prefix, source, *info, image_codec::DecodeUse::everyFrame, tuning, deadline);
    if (!memory) return std::nullopt;
    const int loopCount = info->png ? int(std::min<std::uint32_t>(info->png->playCount, std::uint32_t(INT32_MAX))) : 0;
    // Frame delays come from the frame-control chunks, in frame order.
    std::vector<png_chunks::FrameControl> controls;
    if (info->png)
        if (auto layout = png_chunks::readLayout(source, true)) controls = std::move(layout->frames);

    const QString output = reserveOutput(prefix, source, QStringLiteral("gif"));
    if (output.isEmpty()) return std::nullopt;
    image_codec::GifWriter gif;
    if (!gif.open(output, info->width, info->height, loopCount, nullptr)) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageDestinationCreateWithURL failed for: " + output);
        return std::nullopt;
    }
    bool writeFailed = false;
    int added = 0;  // frames handed to the GIF so far: the index of the frame that failed to decode
    image_codec::decodeImages(
        source, *info, false, limitsOf(tuning), deadline,
        [&](int index, image_codec::Raster& frame) {
            if (index >= frameCount) return false;
            double delay = 0.0;
            if (index < int(controls.size())) {
                const auto& c = controls[size_t(index)];
                if (c.clampedDelay() > 0) delay = c.clampedDelay();
                else if (c.unclampedDelay() > 0) delay = c.unclampedDelay();
            }
            if (delay <= 0) delay = tuning.apngDefaultFrameDelay;
            if (!gif.addFrame(frame, delay, deadline, nullptr)) {
                writeFailed = true;
                return false;
            }
            ++added;
            return true;
        },
        nullptr);
    if (writeFailed) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageDestinationFinalize failed for: " + output);
        return std::nullopt;
    }
    if (added < frameCount) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageSourceCreateImageAtIndex failed at " + QString::number(added));
        return std::nullopt;
    }
    if (!gif.finish(nullptr)) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageDestinationFinalize failed for: " + output);
        return std::nullopt;
    }
    logger.info(prefix + " - SUCCESS - Output: " + output + " (" + QString::number(media::fileSizeOrZero(output)) +
                " bytes, " + QString::number(frameCount) + " frames, loop=" + QString::number(loopCount) + ")");
    return output;
}

std::optional<ImageHelpers::Reencoded> ImageHelpers::downscaleAndReencode(const QString& source, int maxDimension,
                                                                          double quality, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("ImageHelpers.downscaleAndReencode()");
    logger.info(prefix + " - START - Source: " + source + ", maxDim: " + QString::number(maxDimension));
    if (!media::isRegularFile(source)) {
        logger.error(prefix + " - " + media::sourceRefusalText(source));
        return std::nullopt;
    }
    const media::Deadline deadline(tuning.imageConversionTimeLimit);
    QString why;
    const auto info = image_codec::openSource(source, limitsOf(tuning), deadline, &why);
    if (!info) {
        logger.error(prefix + " - CGImageSourceCreateWithURL failed for: " + source + reasonText(why));
        return std::nullopt;
    }
    const auto memory = holdDecodeMemory(prefix, source, *info, image_codec::DecodeUse::thumbnail, tuning, deadline);
    if (!memory) return std::nullopt;
    // Decoded, scaled and turned upright in one step, at a reduced size where the format allows.
    bool alpha = info->hasAlpha;
    const auto thumbnail =
        image_codec::makeThumbnail(source, *info, maxDimension, limitsOf(tuning), deadline, &alpha, &why);
    if (!thumbnail) {
        logger.error(prefix + " - CGImageSourceCreateThumbnailAtIndex failed for: " + source + reasonText(why));
        return std::nullopt;
    }
    const QString extension = alpha ? QStringLiteral("png") : QStringLiteral("jpg");
    const QString mime = alpha ? QStringLiteral("image/png") : QStringLiteral("image/jpeg");
    const QString output = reserveOutput(prefix, source, extension);
    if (output.isEmpty()) return std::nullopt;
    const bool written = alpha ? image_codec::writePNG(output, *thumbnail, true, deadline, nullptr)
                               : image_codec::writeJPEG(output, *thumbnail, quality, deadline, nullptr);
    if (!written) {
        media::removeQuietly(output);
        logger.error(prefix + " - CGImageDestinationFinalize failed for: " + output);
        return std::nullopt;
    }
    logger.info(prefix + " - SUCCESS - Output: " + output + " (" + QString::number(media::fileSizeOrZero(output)) +
                " bytes, " + QString::number(thumbnail->width) + QString(QChar(0x00D7)) +
                QString::number(thumbnail->height) + ", " + (alpha ? "PNG" : "JPEG") + ")");
    return Reencoded{output, mime};
}
