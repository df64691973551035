/*
 * Turns encoded image bytes into upright RGBA pixels, scales such pixels to a square, and writes
 * and reads HEIC data with text properties. decodeFirstImage goes through a temporary file because
 * the decoder it calls takes a path; its Raster can pass to renderSquare and on to encodeHEIC,
 * both of which insist on four channels and rows without padding. The texts travel in two blocks,
 * three of them in a TIFF structure stored as Exif and the caption as IPTC, and readHEIC takes
 * both apart again. The functions that return an optional report failure as an empty one, with a
 * message if the caller gave a place for it.
 */
#include "platform/media/sticker_images.h"

#include "platform/media/module/ffmpeg_support.h"
#include "platform/paths.h"

#include <QFile>
#include <QUuid>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace sticker_images {
namespace {

using image_codec::Raster;

// The scaler's vector paths may write a little past the last pixel of the last row.
constexpr size_t kScalerSlack = 256;

// TIFF tags of IFD0 and their ASCII type.
constexpr std::uint16_t kTagDocumentName = 0x010D;
constexpr std::uint16_t kTagImageDescription = 0x010E;
constexpr std::uint16_t kTagSoftware = 0x0131;
constexpr std::uint16_t kTypeAscii = 2;

// IPTC-IIM: record 2, dataset 120 is Caption/Abstract (at most 2000 octets); record 1, dataset
// 90 names the character set (ESC % G: UTF-8).
constexpr int kCaptionMaxOctets = 2000;

// A null pointer means that the caller does not want the text.
void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// An error without a message gets a fixed text, so the caller still has something to show.
QString heifErrorText(const heif_error& e) { return QString::fromUtf8(e.message ? e.message : "libheif error"); }

// High byte first: 0x010E goes out as 01 0E.
void putBE16(QByteArray& out, std::uint16_t v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

void putBE32(QByteArray& out, std::uint32_t v) {
    putBE16(out, std::uint16_t(v >> 16));
    putBE16(out, std::uint16_t(v & 0xffff));
}

// The casts to an unsigned byte matter: where char is signed, 0xFF would widen to -1 and spoil the
// other half of the number. There is no range check here, so callers make sure that both bytes
// exist.
std::uint16_t be16(const QByteArray& b, qsizetype at) {
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

std::uint32_t be32(const QByteArray& b, qsizetype at) { return (std::uint32_t(be16(b, at)) << 16) | be16(b, at + 2); }

std::uint16_t le16(const QByteArray& b, qsizetype at) {
    return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}

std::uint32_t le32(const QByteArray& b, qsizetype at) {
    return std::uint32_t(le16(b, at)) | (std::uint32_t(le16(b, at + 2)) << 16);
}

// A big-endian TIFF structure whose IFD0 holds the three text entries, in tag order.
QByteArray tiffWithTexts(const Properties& p) {
    // The size of the value, with its NUL, is also what goes into the entry's count field.
    struct Entry {
        std::uint16_t tag;
        QByteArray value;  // with its terminating NUL
    };
    // TIFF requires the entries of a directory in ascending tag order, so a new entry has to be
    // put in at its sorted place.
    std::vector<Entry> entries{{kTagDocumentName, p.documentName.toUtf8() + '\0'},
                               {kTagImageDescription, p.imageDescription.toUtf8() + '\0'},
                               {kTagSoftware, p.software.toUtf8() + '\0'}};
    // The length is given because the header contains a NUL, at which a plain C string would end.
    // MM announces big-endian numbers, and the NUL with the asterisk is the 16-bit number 42 that
    // marks a TIFF.
    QByteArray out("MM\0*", 4);
    // The directory follows straight after this eight-byte header.
    putBE32(out, 8);
    // Two bytes of count, twelve for each entry and four for the offset of the next directory:
    // three entries make 2 + 36 + 4 = 42, so the long values begin at offset 50.
    const std::uint32_t ifdSize = 2 + std::uint32_t(entries.size()) * 12 + 4;
    std::uint32_t dataOffset = 8 + ifdSize;
    QByteArray data;
    putBE16(out, std::uint16_t(entries.size()));
    for (const Entry& e : entries) {
        putBE16(out, e.tag);
        putBE16(out, kTypeAscii);
        putBE32(out, std::uint32_t(e.value.size()));
        // A value of up to four bytes sits in the entry itself, filled up with NULs; a longer one
        // goes to the data area and the entry holds its offset. "abc" with its NUL has four bytes
        // and stays, "abcd" has five and moves out.
        if (e.value.size() <= 4) {
            QByteArray inline4 = e.value;
            inline4.resize(4, '\0');
            out.append(inline4);
        } else {
            // The offset has to be taken before the value is appended, as the current end of the
            // data is where it will land. If the first long value has five bytes, it lies at 50
            // and, after one byte of padding, the next at 56.
            putBE32(out, dataOffset + std::uint32_t(data.size()));
            data.append(e.value);
            if (data.size() % 2) data.append('\0');  // values start on word boundaries
        }
    }
    putBE32(out, 0);  // no next IFD
    out.append(data);
    return out;
}

// The text entries of IFD0 of a TIFF structure (either byte order); unknown or broken entries
// are left out.
void readTiffTexts(const QByteArray& tiff, Properties& p) {
    // Both header numbers, up to the directory offset in bytes 4 to 7, can be read from here on.
    if (tiff.size() < 8) return;
    const bool big = tiff.startsWith("MM");
    if (!big && !tiff.startsWith("II")) return;
    auto u16 = [&](qsizetype at) { return big ? be16(tiff, at) : le16(tiff, at); };
    auto u32 = [&](qsizetype at) { return big ? be32(tiff, at) : le32(tiff, at); };
    const std::uint32_t ifd = u32(4);
    // The offset comes from the file and may be anything. It is widened before the addition so
    // that, with a 64-bit qsizetype, a value near the top of 32 bits cannot wrap round to a small
    // one.
    if (qsizetype(ifd) + 2 > tiff.size()) return;
    const int count = u16(ifd);
    for (int i = 0; i < count; ++i) {
        // With the directory at offset 8 the entries lie at 10, 22 and 34.
        const qsizetype at = qsizetype(ifd) + 2 + qsizetype(i) * 12;
        // A directory that is cut short keeps the texts found so far.
        if (at + 12 > tiff.size()) return;
        const std::uint16_t tag = u16(at);
        if (u16(at + 2) != kTypeAscii) continue;
        const std::uint32_t length = u32(at + 4);
        // The counterpart of the writer's rule: up to four bytes are in the entry itself, anything
        // longer is where the entry's last field points.
        const qsizetype valueAt = length <= 4 ? at + 8 : qsizetype(u32(at + 8));
        if (valueAt < 0 || valueAt + qsizetype(length) > tiff.size()) continue;
        QByteArray value = tiff.mid(valueAt, length);
        // Drops the terminator and whatever follows it; a value without one is taken whole.
        if (const qsizetype nul = value.indexOf('\0'); nul >= 0) value.truncate(nul);
        const QString text = QString::fromUtf8(value);
        // If a tag occurs twice, the later entry wins.
        if (tag == kTagDocumentName) p.documentName = text;
        if (tag == kTagImageDescription) p.imageDescription = text;
        if (tag == kTagSoftware) p.software = text;
    }
}

// The UTF-8 of `text`, cut to at most `octets` bytes without splitting a character.
QByteArray utf8Within(const QString& text, int octets) {
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= octets) return utf8;
    // utf8[end] is the first byte to be dropped. While it is a continuation byte the cut lies
    // inside a character, so it moves back to that character's first byte. If a three-byte
    // character occupies bytes 1999 to 2001, the end goes from 2000 to 1999 and the whole
    // character is left out.
    qsizetype end = octets;
    while (end > 0 && (std::uint8_t(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.truncate(end);
    return utf8;
}

// A dataset is the marker 0x1C, the record, the dataset number, a two-byte big-endian length and
// the value. A length with its top bit set would mean the extended form, so a value must stay
// below 32768 bytes; the two callers pass 3 bytes and at most 2000.
QByteArray iptcDataset(int record, int dataset, const QByteArray& value) {
    QByteArray out;
    out.append(char(0x1C));
    out.append(char(record));
    out.append(char(dataset));
    putBE16(out, std::uint16_t(value.size()));
    out.append(value);
    return out;
}

// The character set goes first, so that a reader knows the encoding before it meets the caption.
// The first dataset takes 5 + 3 bytes, so a caption of 10 bytes makes 8 + 5 + 10 = 23 in all.
QByteArray iptcWithCaption(const QString& caption) {
    return iptcDataset(1, 90, QByteArray("\x1B%G", 3)) + iptcDataset(2, 120, utf8Within(caption, kCaptionMaxOctets));
}

// Steps from dataset to dataset and returns the first caption, read as UTF-8 whatever character
// set was declared. Anything malformed on the way there ends the search with no result.
std::optional<QString> readIptcCaption(const QByteArray& iim) {
    qsizetype at = 0;
    while (at + 5 <= iim.size()) {
        if (std::uint8_t(iim[at]) != 0x1C) return std::nullopt;
        const int record = std::uint8_t(iim[at + 1]);
        const int dataset = std::uint8_t(iim[at + 2]);
        const std::uint16_t length = be16(iim, at + 3);
        if (length & 0x8000) return std::nullopt;  // extended lengths are not written here
        if (at + 5 + length > iim.size()) return std::nullopt;
        if (record == 2 && dataset == 120) return QString::fromUtf8(iim.mid(at + 5, length));
        // The five header bytes count as well, so even an empty dataset moves the position on and
        // the loop ends.
        at += 5 + length;
    }
    return std::nullopt;
}

// These deleters release the libheif objects on every return path. unique_ptr does not call its
// deleter on a null pointer, so an output pointer that a failed call left null does no harm.
struct HeifContextOwner {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleOwner {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageOwner {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifEncoderOwner {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
using ContextPtr = std::unique_ptr<heif_context, HeifContextOwner>;
using HandlePtr = std::unique_ptr<heif_image_handle, HeifHandleOwner>;
using ImagePtr = std::unique_ptr<heif_image, HeifImageOwner>;
using EncoderPtr = std::unique_ptr<heif_encoder, HeifEncoderOwner>;

// The user data is the QByteArray that encodeHEIC hands to heif_context_write. Appending, rather
// than assigning, joins the pieces in order if the data arrives in several calls.
heif_error writeToBuffer(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A file of our own, removed when this goes out of scope.
class PrivateFile {
public:
    // The path is set only after create() has opened a new file, so nothing is removed that this
    // object did not make.
    ~PrivateFile() {
        if (!m_path.isEmpty()) QFile::remove(m_path);
    }
    // On success the bytes have been flushed and the QFile is closed by its destructor, so the
    // file can be opened again by its path.
    bool create(const QByteArray& bytes, QString* error) {
        const QString folder = platform::paths::privateTemporaryDirectory(QStringLiteral("stickers"), error);
        if (folder.isEmpty()) return false;
        // Any failure to open, not just a name already taken, leads to another random name; after
        // eight tries the method gives up.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const QString path = folder + QStringLiteral("/source-") +
                                 QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".bin");
            QFile file(path);
            // NewOnly makes the open fail when the file exists, so an existing file is not
            // overwritten.
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) continue;
            // Recorded before the write, so that a half-written file is removed too.
            m_path = path;
            // QFile buffers what it is given, so a full disk may show only at the flush.
            if (file.write(bytes) != bytes.size() || !file.flush()) {
                setError(error, QStringLiteral("cannot write the image bytes: ") + file.errorString());
                return false;
            }
            return true;
        }
        setError(error, QStringLiteral("cannot create a private file for the image bytes"));
        return false;
    }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

}  // namespace

// The temporary file lives as long as this call: it is removed on success and on every failure
// after its creation.
std::optional<Raster> decodeFirstImage(const QByteArray& bytes, const Limits& limits, QString* error) {
    if (bytes.isEmpty()) {
        setError(error, QStringLiteral("no image bytes"));
        return std::nullopt;
    }
    // Checked before anything is written to disk; exactly maxBytes is still accepted.
    if (bytes.size() > limits.maxBytes) {
        setError(error, QStringLiteral("the image bytes are too many (%1 bytes, at most %2)")
                            .arg(bytes.size())
                            .arg(limits.maxBytes));
        return std::nullopt;
    }
    PrivateFile file;
    if (!file.create(bytes, error)) return std::nullopt;
    const image_codec::ImageLimits imageLimits{limits.maxPixels, limits.maxSide};
    // Opening and decoding are given the same deadline object, so they share one time limit and do
    // not get one each.
    const media::Deadline deadline(limits.timeLimit);
    const std::optional<image_codec::SourceInfo> info =
        image_codec::openSource(file.path(), imageLimits, deadline, error);
    if (!info) return std::nullopt;
    // The first image, upright, as 8-bit RGBA (an image without alpha is made opaque).
    Raster rgba;
    const bool decoded = image_codec::withFirstImage(
        file.path(), *info, imageLimits, deadline,
        [&rgba](const image_codec::ImageView& view, bool) {
            rgba.width = view.width;
            rgba.height = view.height;
            rgba.channels = 4;
            // Each factor is widened before multiplying: 40000 x 40000 pixels need 6.4 billion
            // bytes, which an int cannot hold.
            rgba.pixels.resize(size_t(view.width) * size_t(view.height) * 4);
            for (int y = 0; y < view.height; ++y) {
                // Rows are fetched one at a time and packed without padding, because renderSquare
                // and encodeHEIC refuse a Raster whose size is not width x height x 4.
                const std::uint8_t* in = view.row(y);
                std::uint8_t* out = rgba.pixels.data() + size_t(y) * size_t(view.width) * 4;
                // Four-channel rows are copied as they are. Otherwise three bytes per pixel are
                // taken and an alpha of 255 is added, so pixel 2 is read from bytes 6 to 8 and
                // written to bytes 8 to 11.
                if (view.channels == 4) {
                    std::memcpy(out, in, size_t(view.width) * 4);
                    continue;
                }
                for (int x = 0; x < view.width; ++x) {
                    out[x * 4 + 0] = in[x * 3 + 0];
                    out[x * 4 + 1] = in[x * 3 + 1];
                    out[x * 4 + 2] = in[x * 3 + 2];
                    out[x * 4 + 3] = 255;
                }
            }
        },
        error);
    if (!decoded) return std::nullopt;
    return rgba;
}

// Maps the whole image onto the square without keeping its proportions, so a 200 x 100 image comes
// out stretched to twice its relative height. Input and result both carry straight alpha; only the
// scaling in between works on premultiplied colour.
std::optional<Raster> renderSquare(const Raster& image, int side, QString* error) {
    // The scaler gets bare pointers and strides, so the buffer size has to agree with the
    // dimensions before it reads anything.
    if (side <= 0 || image.width <= 0 || image.height <= 0 || image.channels != 4 ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) {
        setError(error, QStringLiteral("nothing to render"));
        return std::nullopt;
    }
    // Premultiplied for the resampling, so the colour of transparent pixels does not bleed.
    std::vector<std::uint8_t> premultiplied(image.pixels.size() + kScalerSlack);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        const unsigned a = image.pixels[i + 3];
        // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 =
        // 100. At alpha 255 the colour stays as it was, at alpha 0 it becomes 0.
        for (int c = 0; c < 3; ++c) premultiplied[i + c] = std::uint8_t((image.pixels[i + c] * a + 127) / 255);
        premultiplied[i + 3] = std::uint8_t(a);
    }
    media::SwsPtr sws(sws_getContext(image.width, image.height, AV_PIX_FMT_RGBA, side, side, AV_PIX_FMT_RGBA,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!sws) {
        setError(error, QStringLiteral("cannot set up the scaler"));
        return std::nullopt;
    }
    Raster out;
    out.width = side;
    out.height = side;
    out.channels = 4;
    out.pixels.resize(size_t(side) * side * 4 + kScalerSlack);
    const uint8_t* src[4] = {premultiplied.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {image.width * 4, 0, 0, 0};
    uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {side * 4, 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, image.height, dst, dstStride);
    // Cuts off the slack that was there for the scaler only; with it the Raster would fail the
    // size check in encodeHEIC.
    out.pixels.resize(size_t(side) * side * 4);
    // Back to straight alpha, rounded: 100 at alpha 128 gives (25500 + 64) / 128 = 199. Bicubic
    // scaling can overshoot and leave a colour above its alpha, as in 120 at alpha 100, which
    // gives 306 and is capped at 255. Alpha 0 is handled apart because it would divide by zero.
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        const unsigned a = out.pixels[i + 3];
        for (int c = 0; c < 3; ++c)
            out.pixels[i + c] = a == 0 ? 0 : std::uint8_t(std::min(255u, (out.pixels[i + c] * 255u + a / 2) / a));
    }
    return out;
}

// One descriptor is enough to ask for, since only whether there is any matters. A true result
// means that an encoder is registered; encodeHEIC can still fail.
bool heicEncoderAvailable() {
    const heif_encoder_descriptor* descriptor = nullptr;
    return heif_get_encoder_descriptors(heif_compression_HEVC, nullptr, &descriptor, 1) > 0;
}

// The order of steps is fixed: encoding the picture yields the handle, the metadata is attached to
// that handle, and writing comes last so that the output contains both.
std::optional<QByteArray> encodeHEIC(const Raster& image, std::optional<double> quality,
                                     const std::optional<Properties>& properties, QString* error) {
    if (image.width <= 0 || image.height <= 0 || image.channels != 4 ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) {
        setError(error, QStringLiteral("nothing to encode"));
        return std::nullopt;
    }
    ContextPtr ctx(heif_context_alloc());
    if (!ctx) {
        setError(error, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    heif_encoder* rawEncoder = nullptr;
    heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder);
    // The raw pointer gets its owner before the error code is looked at, so the early returns
    // release it; the image and the handle below are treated the same way.
    EncoderPtr encoder(rawEncoder);
    if (e.code != heif_error_Ok || !encoder) {
        setError(error, QStringLiteral("no HEVC encoder: ") + heifErrorText(e));
        return std::nullopt;
    }
    // Turns a quality of 0 to 1 into whole percent, rounded and clamped: 0.85 gives 85 and 1.2
    // gives 100. Without a quality the encoder keeps its default, and the check below sees the
    // success of the call before.
    if (quality) e = heif_encoder_set_lossy_quality(encoder.get(), std::clamp(int(*quality * 100.0 + 0.5), 0, 100));
    if (e.code != heif_error_Ok) {
        setError(error, heifErrorText(e));
        return std::nullopt;
    }
    heif_image* rawImage = nullptr;
    e = heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &rawImage);
    ImagePtr picture(rawImage);
    // Skipped when the creation failed, as there may be no picture then; the check below covers
    // both calls.
    if (e.code == heif_error_Ok)
        e = heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8);
    if (e.code != heif_error_Ok) {
        setError(error, heifErrorText(e));
        return std::nullopt;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    if (!plane) {
        setError(error, QStringLiteral("no image plane"));
        return std::nullopt;
    }
    // libheif chooses the stride and may pad its rows, while the source rows are packed, so a
    // single copy of the whole buffer could shift the rows against each other.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), image.pixels.data() + size_t(y) * image.width * 4,
                    size_t(image.width) * 4);
    heif_image_handle* rawHandle = nullptr;
    e = heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), nullptr, &rawHandle);
    HandlePtr handle(rawHandle);
    if (e.code != heif_error_Ok) {
        setError(error, QStringLiteral("HEVC encode failed: ") + heifErrorText(e));
        return std::nullopt;
    }
    if (properties) {
        const QByteArray tiff = tiffWithTexts(*properties);
        // The TIFF structure is passed bare. libheif puts the four-byte offset in front of it,
        // which readHEIC has to step over.
        e = heif_context_add_exif_metadata(ctx.get(), handle.get(), tiff.constData(), int(tiff.size()));
        if (e.code == heif_error_Ok) {
            const QByteArray iptc = iptcWithCaption(properties->caption);
            // readHEIC looks for this same type name, so the two must change together.
            e = heif_context_add_generic_metadata(ctx.get(), handle.get(), iptc.constData(), int(iptc.size()), "iptc",
                                                  nullptr);
        }
        // A picture whose properties cannot be attached counts as a failure and is not returned
        // without them.
        if (e.code != heif_error_Ok) {
            setError(error, QStringLiteral("cannot attach the image properties: ") + heifErrorText(e));
            return std::nullopt;
        }
    }
    QByteArray out;
    // The 1 is the version of the writer structure, by which libheif knows which fields are there.
    heif_writer writer{1, &writeToBuffer};
    e = heif_context_write(ctx.get(), &writer, &out);
    if (e.code != heif_error_Ok || out.isEmpty()) {
        setError(error, QStringLiteral("HEIC finalisation failed: ") + heifErrorText(e));
        return std::nullopt;
    }
    return out;
}

std::optional<HeicInfo> readHEIC(const QByteArray& bytes, QString* error) {
    // The file type is told from the first bytes, so at most 64 are handed over. Only a definite
    // yes is accepted; an uncertain or unsupported type is refused.
    if (bytes.size() < 12 ||
        heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                            int(std::min<qsizetype>(bytes.size(), 64))) != heif_filetype_yes_supported) {
        setError(error, QStringLiteral("not a HEIF file"));
        return std::nullopt;
    }
    ContextPtr ctx(heif_context_alloc());
    if (!ctx) {
        setError(error, QStringLiteral("out of memory"));
        return std::nullopt;
    }
    // The context refers to the caller's bytes instead of copying them, so they must stay alive
    // and unchanged until ctx is destroyed at the end of this function.
    heif_error e =
        heif_context_read_from_memory_without_copy(ctx.get(), bytes.constData(), size_t(bytes.size()), nullptr);
    heif_image_handle* rawHandle = nullptr;
    if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
    HandlePtr handle(rawHandle);
    if (e.code != heif_error_Ok) {
        setError(error, heifErrorText(e));
        return std::nullopt;
    }
    // These values come from the handle and the context, so no pixels are decoded here.
    HeicInfo info;
    info.width = heif_image_handle_get_width(handle.get());
    info.height = heif_image_handle_get_height(handle.get());
    info.imageCount = heif_context_get_number_of_top_level_images(ctx.get());
    info.hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    // The null filter asks for metadata blocks of every type.
    const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle.get(), nullptr);
    std::vector<heif_item_id> ids(size_t(std::max(0, blocks)));
    if (blocks > 0) heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr, ids.data(), blocks);
    for (const heif_item_id id : ids) {
        const size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
        // A block said to be larger than the whole input is skipped, so a wrong size cannot cause
        // a huge allocation.
        if (size == 0 || size > size_t(bytes.size())) continue;
        QByteArray block(qsizetype(size), '\0');
        // A block that cannot be read is passed over, and the rest of the information is still
        // returned.
        if (heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok) continue;
        const QByteArray type = heif_image_handle_get_metadata_type(handle.get(), id);
        if (type == "Exif" && block.size() >= 4) {
            // The block starts with the offset of the TIFF header behind these four bytes.
            const qsizetype tiffAt = 4 + qsizetype(be32(block, 0));
            // Offsets inside a TIFF structure count from its own header, so the reader gets a copy
            // that begins there. An offset of 0 means byte 4 of the block, an offset of 6 means
            // byte 10.
            if (tiffAt < block.size()) readTiffTexts(block.mid(tiffAt), info.properties);
        } else if (type == "iptc") {
            // Without a readable caption the field keeps what it had; with several such blocks the
            // last readable one wins.
            if (const auto caption = readIptcCaption(block)) info.properties.caption = *caption;
        }
    }
    return info;
}

}  // namespace sticker_images
