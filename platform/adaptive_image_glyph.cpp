#include "platform/adaptive_image_glyph.h"

#include "platform/media/sticker_images.h"

namespace platform::glyph {

AdaptiveImageGlyph makeAdaptiveImageGlyph(const QByteArray& heic) {
    const std::optional<sticker_images::HeicInfo> info = sticker_images::readHEIC(heic, nullptr);
    if (!info || info->properties.documentName.isEmpty() || info->properties.imageDescription.isEmpty()) return {};
    return {heic, info->properties.documentName, info->properties.imageDescription};
}

ax::PasteboardItem glyphStringItem(const AdaptiveImageGlyph& glyph) {
    ax::PasteboardItem item;
    item.insert(kGlyphPasteboardType, glyph.imageContent);
    item.insert(kPlainTextPasteboardType, QString(QChar(kObjectReplacementCharacter)).toUtf8());
    return item;
}

std::optional<AdaptiveImageGlyph> glyphFromItem(const ax::PasteboardItem& item) {
    const auto it = item.constFind(kGlyphPasteboardType);
    if (it == item.constEnd()) return std::nullopt;
    AdaptiveImageGlyph glyph = makeAdaptiveImageGlyph(*it);
    if (glyph.imageContent.isEmpty()) return std::nullopt;
    return glyph;
}

}  // namespace platform::glyph
