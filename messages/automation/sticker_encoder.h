#pragma once
// The standalone sticker's image: the sticker bytes re-encoded as one HEIC image that carries the
// content identifier and description an adaptive image glyph is built from (TIFF DocumentName,
// ImageDescription and Software "Apple TextKit"; IPTC Caption/Abstract), at quality 0.9.

#include <QByteArray>
#include <QString>

#include <optional>

namespace StickerEncoder {

// The HEIC of the first frame of `source` (any format the image layer reads), or none (logged as
// a warning). Bytes beyond the tuning's sticker limits are refused before decoding. Synchronous,
// stateless, callable from any thread.
std::optional<QByteArray> makeAdaptiveHEIC(const QByteArray& source, const QString& contentIdentifier,
                                           const QString& contentDescription);

}  // namespace StickerEncoder
