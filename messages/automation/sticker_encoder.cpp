#include "messages/automation/sticker_encoder.h"

#include "logging/scribe_center.h"
#include "messages/automation/ax_primitives.h"
#include "platform/media/sticker_images.h"

namespace StickerEncoder {

std::optional<QByteArray> makeAdaptiveHEIC(const QByteArray& source, const QString& contentIdentifier,
                                           const QString& contentDescription) {
    const AutomationTuning& t = MessagesUIAutomation::tuning();
    const sticker_images::Limits limits{t.maxStickerBytes, t.maxStickerPixels, t.maxStickerSide,
                                        t.stickerDecodeTimeLimit};
    QString why;
    const std::optional<image_codec::Raster> image = sticker_images::decodeFirstImage(source, limits, &why);
    if (!image) {
        logger.warning(QStringLiteral("StickerEncoder.makeAdaptiveHEIC() - failed to decode source bytes (") +
                       QString::number(source.size()) + QStringLiteral(" bytes)"));
        logger.warning(QStringLiteral("  ") + why);
        return std::nullopt;
    }
    if (!sticker_images::heicEncoderAvailable()) {
        logger.warning(QStringLiteral("StickerEncoder.makeAdaptiveHEIC() - failed to create HEIC destination"));
        return std::nullopt;
    }
    const sticker_images::Properties properties{contentIdentifier, contentDescription, QStringLiteral("Apple TextKit"),
                                                contentDescription};
    const std::optional<QByteArray> heic = sticker_images::encodeHEIC(*image, t.stickerHeicQuality, properties, &why);
    if (!heic) {
        logger.warning(QStringLiteral("StickerEncoder.makeAdaptiveHEIC() - HEIC finalization failed"));
        logger.warning(QStringLiteral("  ") + why);
        return std::nullopt;
    }
    return heic;
}

}  // namespace StickerEncoder
