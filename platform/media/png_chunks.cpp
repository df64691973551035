#include "platform/media/png_chunks.h"

#include <QFile>

#include <cstring>

namespace png_chunks {
namespace {

constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
// The PNG format's own limit on a chunk's length.
constexpr std::uint32_t kFormatMaxChunkLength = 0x7fffffffu;

std::uint32_t readBE32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint16_t readBE16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }

// A type is four ASCII bytes; anything outside ASCII matches no known type.
QByteArray chunkType(const unsigned char* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] > 0x7f) return QByteArray("\0\0\0\0", 4);
    return QByteArray(reinterpret_cast<const char*>(p), 4);
}

}  // namespace

QByteArrayView signature() { return QByteArrayView(kSignature, 8); }

bool matchesSignature(QByteArrayView expected, QByteArrayView actual) {
    return expected.size() == actual.size() &&
           std::memcmp(expected.data(), actual.data(), size_t(expected.size())) == 0;
}

bool defaultImageOutsideAnimation(QByteArrayView data, std::uint32_t maxChunkLength) {
    if (data.size() < 8 || !matchesSignature(signature(), data.first(8))) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const qint64 size = data.size();
    qint64 p = 8;
    while (p + 12 <= size) {
        const std::uint32_t length = readBE32(bytes + p);
        const QByteArray type = chunkType(bytes + p + 4);
        if (type == "fcTL") return false;
        if (type == "IDAT") return true;
        if (length > maxChunkLength) return false;
        p += qint64(length) + 12;
    }
    return false;
}

bool defaultImageOutsideAnimationInFile(const QString& path, std::uint32_t maxChunkLength) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    const QByteArray head = file.read(8);
    if (head.size() < 8 || !matchesSignature(signature(), head)) return false;
    qint64 p = 8;
    while (p + 12 <= size) {
        if (!file.seek(p)) return false;
        const QByteArray header = file.read(8);
        if (header.size() < 8) return false;
        const auto* h = reinterpret_cast<const unsigned char*>(header.constData());
        const std::uint32_t length = readBE32(h);
        const QByteArray type = chunkType(h + 4);
        if (type == "fcTL") return false;
        if (type == "IDAT") return true;
        if (length > maxChunkLength) return false;
        p += qint64(length) + 12;
    }
    return false;
}

double FrameControl::unclampedDelay() const {
    if (delayNumerator == 0) return 0.0;
    return double(delayNumerator) / double(delayDenominator == 0 ? 100 : delayDenominator);
}

double FrameControl::clampedDelay() const {
    const double d = unclampedDelay();
    if (d <= 0.0) return 0.0;
    return d < 0.011 ? 0.1 : d;
}

std::optional<PngLayout> readLayout(const QString& path, bool withFrames) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = file.size();
    const QByteArray head = file.read(8);
    if (head.size() < 8 || !matchesSignature(signature(), head)) return std::nullopt;

    PngLayout layout;
    bool sawHeader = false;
    bool sawImageData = false;
    bool sawFrameControl = false;
    qint64 p = 8;
    for (;;) {
        if (p + 12 > size) return std::nullopt;  // ends without IEND: truncated
        if (!file.seek(p)) return std::nullopt;
        const QByteArray header = file.read(8);
        if (header.size() < 8) return std::nullopt;
        const auto* h = reinterpret_cast<const unsigned char*>(header.constData());
        const std::uint32_t length = readBE32(h);
        const QByteArray type = chunkType(h + 4);
        if (length > kFormatMaxChunkLength || p + 12 + qint64(length) > size) return std::nullopt;
        if (!sawHeader) {
            // The first chunk must be a 13-byte IHDR.
            if (type != "IHDR" || length != 13) return std::nullopt;
            const QByteArray d = file.read(13);
            if (d.size() < 13) return std::nullopt;
            const auto* b = reinterpret_cast<const unsigned char*>(d.constData());
            layout.width = readBE32(b);
            layout.height = readBE32(b + 4);
            const int colourType = b[9];
            layout.hasAlphaChannel = colourType == 4 || colourType == 6;
            layout.bitDepth = b[8];
            layout.interlaced = b[12] != 0;
            if (layout.width == 0 || layout.height == 0) return std::nullopt;
            sawHeader = true;
        } else if (type == "acTL" && !sawImageData && length == 8) {
            const QByteArray d = file.read(8);
            if (d.size() < 8) return std::nullopt;
            const auto* b = reinterpret_cast<const unsigned char*>(d.constData());
            layout.animated = true;
            layout.frameCount = readBE32(b);
            layout.playCount = readBE32(b + 4);
        } else if (type == "tRNS") {
            layout.hasAlphaChannel = true;
        } else if (type == "fcTL" && length == 26) {
            if (!sawImageData) layout.defaultImageIsFirstFrame = true;
            sawFrameControl = true;
            if (withFrames) {
                const QByteArray d = file.read(26);
                if (d.size() < 26) return std::nullopt;
                const auto* b = reinterpret_cast<const unsigned char*>(d.constData());
                layout.frames.push_back({readBE16(b + 20), readBE16(b + 22)});
            }
        } else if (type == "IDAT") {
            sawImageData = true;
            if (!withFrames) break;  // everything the header needs comes before the image data
        } else if (type == "IEND") {
            break;
        }
        p += qint64(length) + 12;
    }
    if (!sawImageData) return std::nullopt;
    if (layout.animated && layout.frameCount == 0) layout.animated = false;
    if (!layout.animated) layout.frameCount = 1;
    (void)sawFrameControl;
    return layout;
}

}  // namespace png_chunks
