#pragma once
// The adaptive image glyph: an image that text carries as one character (U+FFFC), made from a
// HEIC that names its content in its TIFF DocumentName (the identifier) and ImageDescription
// (the description). Without both the glyph has no image content. A glyph string goes onto the
// pasteboard as one item: the glyph's image under the glyph type, and the character as plain
// text for readers that know no glyphs.

#include "platform/accessibility.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform::glyph {

// The pasteboard type of a glyph string's image, and of plain UTF-8 text.
inline const QString kGlyphPasteboardType = QStringLiteral("com.tidewire.adaptive-image-glyph.heic");
inline const QString kPlainTextPasteboardType = QStringLiteral("public.utf8-plain-text");
inline constexpr char16_t kObjectReplacementCharacter = 0xFFFC;

struct AdaptiveImageGlyph {
    QByteArray imageContent;  // empty when the image did not name its content
    QString contentIdentifier;
    QString contentDescription;
};

AdaptiveImageGlyph makeAdaptiveImageGlyph(const QByteArray& heic);

// The one-character glyph string as a pasteboard item, and back (none: the item holds no glyph).
ax::PasteboardItem glyphStringItem(const AdaptiveImageGlyph& glyph);
std::optional<AdaptiveImageGlyph> glyphFromItem(const ax::PasteboardItem& item);

}  // namespace platform::glyph
