#include "platform/media/image_codec.h"

#include "platform/media/image_resample.h"
#include "platform/media/media_support.h"
#include "platform/media/module/ffmpeg_support.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <libheif/heif.h>
#include <png.h>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace image_codec {
namespace {

using media::Deadline;

// The scaler's vector paths may write a little past the last pixel of the last row.
constexpr size_t kScalerSlack = 256;

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

bool withinLimits(std::int64_t width, std::int64_t height, const ImageLimits& limits, QString* error) {
    if (width <= 0 || height <= 0) {
        setError(error, QStringLiteral("the image has no size"));
        return false;
    }
    if (width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels) {
        setError(error, QStringLiteral("the image is too large (%1x%2)").arg(width).arg(height));
        return false;
    }
    return true;
}

// FFmpeg's decoders check a picture's size with its rows padded for their vector code (the
// width rounded up to 64 pixels, some heights by a few rows), against their own pixel limit.
// They get the room that padding needs, so every picture our limits admit decodes and the
// limits stay ours: the header check refuses what is too large, as a size.
std::int64_t paddedPixels(std::int64_t width, std::int64_t height) { return (width + 128) * (height + 32); }
// While probing, before the picture's size is known: the padded size of the largest admitted.
std::int64_t probePixelLimit(const ImageLimits& limits) {
    return limits.maxPixels + (128 + 32) * std::int64_t(limits.maxSide) + 128 * 32;
}

QString typeForCodec(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_PNG:
    case AV_CODEC_ID_APNG: return QStringLiteral("public.png");
    case AV_CODEC_ID_MJPEG: return QStringLiteral("public.jpeg");
    case AV_CODEC_ID_GIF: return QStringLiteral("com.compuserve.gif");
    case AV_CODEC_ID_TIFF: return QStringLiteral("public.tiff");
    case AV_CODEC_ID_BMP: return QStringLiteral("com.microsoft.bmp");
    case AV_CODEC_ID_WEBP: return QStringLiteral("org.webmproject.webp");
    default: return {};
    }
}

QString damageText(const QString& detail) {
    return QStringLiteral("the image data is damaged or incomplete (%1)").arg(detail);
}

bool looksLikeHeif(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(64);
    if (head.size() < 12) return false;
    const heif_filetype_result r =
        heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), int(head.size()));
    return r == heif_filetype_yes_supported;
}

// --- HEIF ---------------------------------------------------------------------------------

struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    ~HeifContext() {
        if (handle) heif_image_handle_release(handle);
        if (ctx) heif_context_free(ctx);
    }
    bool open(const QString& path, QString* error) {
        if (!ctx) return setError(error, QStringLiteral("out of memory")), false;
        heif_error e = heif_context_read_from_file(ctx, QFile::encodeName(path).constData(), nullptr);
        if (e.code != heif_error_Ok) return setError(error, QString::fromUtf8(e.message)), false;
        e = heif_context_get_primary_image_handle(ctx, &handle);
        if (e.code != heif_error_Ok) return setError(error, QString::fromUtf8(e.message)), false;
        return true;
    }
};

// What the meta box of a HEIF file says that libheif 1.15 does not tell: the chroma sampling every
// HEVC configuration declares (hvcC's chroma_format_idc: 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4; asked
// for YCbCr without a sampling, libheif upsamples to 4:4:4), and whether the primary image is a
// grid of tiles (decoded tile by tile, so the decoder never holds the whole picture).
struct HeifLayout {
    int chroma = -1;             // hvcC's chroma_format_idc shared by every configuration, -1: unknown
    bool primaryIsGrid = false;  // the primary item is a grid of separately coded tiles
};

HeifLayout heifLayout(const QString& path) {
    HeifLayout layout;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return layout;
    const auto be32 = [](const QByteArray& d, qsizetype at) {
        return quint32(uchar(d[at])) << 24 | quint32(uchar(d[at + 1])) << 16 | quint32(uchar(d[at + 2])) << 8 |
               quint32(uchar(d[at + 3]));
    };
    // Top-level boxes up to "meta" (kept small: it holds no media data).
    QByteArray meta;
    for (int i = 0; i < 64 && meta.isEmpty(); ++i) {
        const QByteArray head = file.read(8);
        if (head.size() < 8) return layout;
        quint64 size = be32(head, 0);
        qint64 header = 8;
        if (size == 1) {
            const QByteArray large = file.read(8);
            if (large.size() < 8) return layout;
            size = quint64(be32(large, 0)) << 32 | be32(large, 4);
            header = 16;
        }
        if (size < quint64(header)) return layout;
        if (head.mid(4, 4) == "meta") {
            if (size > (4u << 20)) return layout;
            meta = file.read(qint64(size) - header);
            if (meta.size() != qint64(size) - header) return layout;
        } else if (!file.seek(file.pos() + qint64(size) - header)) {
            return layout;
        }
    }
    // meta (a full box) > iprp > ipco > hvcC...
    const auto child = [&](const QByteArray& d, qsizetype from, qsizetype to, const char* type, qsizetype* b,
                           qsizetype* e) {
        for (qsizetype p = from; p + 8 <= to;) {
            const quint32 size = be32(d, p);
            if (size < 8 || p + size > to) return false;
            if (d.mid(p + 4, 4) == type) {
                *b = p + 8;
                *e = p + size;
                return true;
            }
            p += size;
        }
        return false;
    };
    qsizetype iprpB = 0, iprpE = 0, ipcoB = 0, ipcoE = 0;
    if (meta.size() < 4 || !child(meta, 4, meta.size(), "iprp", &iprpB, &iprpE) ||
        !child(meta, iprpB, iprpE, "ipco", &ipcoB, &ipcoE))
        return layout;
    int chroma = -1;
    for (qsizetype p = ipcoB; p + 8 <= ipcoE;) {
        const quint32 size = be32(meta, p);
        if (size < 8 || p + size > ipcoE) return layout;
        if (meta.mid(p + 4, 4) == "hvcC" && size >= 8 + 17) {
            const int c = uchar(meta[p + 8 + 16]) & 3;
            if (chroma >= 0 && c != chroma) {
                chroma = -1;
                break;
            }
            chroma = c;
        }
        p += size;
    }
    layout.chroma = chroma;
    // The primary item (pitm) and its type in the item table (iinf > infe, versions 2 and 3).
    qsizetype b = 0, e = 0;
    if (!child(meta, 4, meta.size(), "pitm", &b, &e) || e - b < 6) return layout;
    const quint32 primary = uchar(meta[b]) == 0 ? (quint32(uchar(meta[b + 4])) << 8 | uchar(meta[b + 5]))
                                                : (e - b >= 8 ? be32(meta, b + 4) : 0);
    if (!child(meta, 4, meta.size(), "iinf", &b, &e) || e - b < 6) return layout;
    for (qsizetype p = b + (uchar(meta[b]) == 0 ? 6 : 8); p + 8 <= e;) {
        const quint32 size = be32(meta, p);
        if (size < 8 || p + size > e) break;
        if (meta.mid(p + 4, 4) == "infe" && size >= 8 + 12) {
            const int version = uchar(meta[p + 8]);
            const qsizetype q = p + 12;
            if (version == 2 && size >= 8 + 12) {
                const quint32 id = quint32(uchar(meta[q])) << 8 | uchar(meta[q + 1]);
                if (id == primary) layout.primaryIsGrid = meta.mid(q + 4, 4) == "grid";
            } else if (version == 3 && size >= 8 + 14) {
                if (be32(meta, q) == primary) layout.primaryIsGrid = meta.mid(q + 6, 4) == "grid";
            }
        }
        p += size;
    }
    return layout;
}

std::optional<SourceInfo> openHeif(const QString& path, const ImageLimits& limits, QString* error) {
    HeifContext heif;
    if (!heif.open(path, error)) return std::nullopt;
    SourceInfo info;
    info.container = Container::heif;
    info.typeIdentifier = QStringLiteral("public.heic");
    info.imageCount = std::max(1, heif_context_get_number_of_top_level_images(heif.ctx));
    info.width = heif_image_handle_get_width(heif.handle);
    info.height = heif_image_handle_get_height(heif.handle);
    info.hasAlpha = heif_image_handle_has_alpha_channel(heif.handle) != 0;
    if (!withinLimits(info.width, info.height, limits, error)) return std::nullopt;
    info.tiled = heifLayout(path).primaryIsGrid;
    return info;
}

// A decoded HEIF picture, held by libheif; viewed in place.
struct HeifPicture {
    heif_image* image = nullptr;
    ImageView view;
    HeifPicture() = default;
    HeifPicture(const HeifPicture&) = delete;
    HeifPicture& operator=(const HeifPicture&) = delete;
    ~HeifPicture() {
        if (image) heif_image_release(image);
    }
};

// Decodes `handle` upright (its rotation, mirroring and crop applied) to 8-bit RGBA, or RGB
// when `withAlpha` is false.
bool decodeHeifHandle(heif_image_handle* handle, bool withAlpha, const Deadline& deadline, HeifPicture& out,
                      QString* error, bool native = false, heif_chroma nativeChroma = heif_chroma_undefined) {
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->ignore_transformations = 0;
    if (options->version >= 2) options->convert_hdr_to_8bit = 1;
    // Damage is an error, not a best effort painted with whatever the decoder made of it.
    if (options->version >= 3) options->strict_decoding = 1;
    // Native: YCbCr in the stream's own sampling (`nativeChroma`), which libheif hands over as
    // decoded, without a conversion.
    const heif_error e =
        native ? heif_decode_image(handle, &out.image, heif_colorspace_YCbCr, nativeChroma, options)
               : heif_decode_image(handle, &out.image, heif_colorspace_RGB,
                                   withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options);
    heif_decoding_options_free(options);
    if (e.code != heif_error_Ok) {
        setError(error, QString::fromUtf8(e.message));
        return false;
    }
    if (deadline.expired()) {
        setError(error, media::timeLimitText());
        return false;
    }
    if (heif_image_get_decoding_warnings(out.image, 0, nullptr, 0) > 0) {
        heif_error warning{};
        heif_image_get_decoding_warnings(out.image, 0, &warning, 1);
        setError(error, damageText(QString::fromUtf8(warning.message)));
        return false;
    }
    if (native) return true;
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(out.image, heif_channel_interleaved, &stride);
    out.view.width = heif_image_get_width(out.image, heif_channel_interleaved);
    out.view.height = heif_image_get_height(out.image, heif_channel_interleaved);
    out.view.channels = withAlpha ? 4 : 3;
    out.view.stride = size_t(stride);
    out.view.data = plane;
    if (!plane || out.view.width <= 0 || out.view.height <= 0 || stride < out.view.width * out.view.channels) {
        setError(error, QStringLiteral("the decoder gave no picture"));
        return false;
    }
    return true;
}

// Opens the file again and checks its header once more: it may have changed since it was
// opened as a source.
bool reopenHeif(const QString& path, const ImageLimits& limits, HeifContext& heif, QString* error) {
    return heif.open(path, error) && withinLimits(heif_image_handle_get_width(heif.handle),
                                                  heif_image_handle_get_height(heif.handle), limits, error);
}

// The primary image as RGBA rasters for the frame walk (a copy; the one-image paths view it).
int decodeHeif(const QString& path, const ImageLimits& limits, const Deadline& deadline,
               const std::function<bool(int, Raster&)>& sink, QString* error) {
    HeifContext heif;
    if (!reopenHeif(path, limits, heif, error)) return -1;
    HeifPicture picture;
    if (!decodeHeifHandle(heif.handle, true, deadline, picture, error)) return -1;
    Raster raster;
    raster.width = picture.view.width;
    raster.height = picture.view.height;
    raster.channels = 4;
    raster.pixels.resize(size_t(raster.width) * raster.height * 4);
    for (int y = 0; y < raster.height; ++y)
        std::memcpy(raster.pixels.data() + size_t(y) * raster.width * 4, picture.view.row(y), size_t(raster.width) * 4);
    sink(0, raster);
    return 1;
}

// --- FFmpeg images ------------------------------------------------------------------------

int frameOrientation(const AVFrame* frame) {
    if (const AVDictionaryEntry* e = av_dict_get(frame->metadata, "Orientation", nullptr, 0)) {
        bool ok = false;
        const int v = QString::fromUtf8(e->value).trimmed().toInt(&ok);  // stored padded: "    6"
        if (ok) return v;
    }
    return 1;
}

class FrameConverter {
public:
    bool convert(const AVFrame* frame, Raster& out, QString* error) {
        const auto format = static_cast<AVPixelFormat>(frame->format);
        m_sws.reset(sws_getCachedContext(
            m_sws.release(), frame->width, frame->height, format, frame->width, frame->height, AV_PIX_FMT_RGBA,
            SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
        if (!m_sws) {
            setError(error,
                     QStringLiteral("cannot convert pixel format ") + QString::fromUtf8(av_get_pix_fmt_name(format)));
            return false;
        }
        out.width = frame->width;
        out.height = frame->height;
        out.channels = 4;
        out.pixels.resize(size_t(out.width) * out.height * 4 + kScalerSlack);
        uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {out.width * 4, 0, 0, 0};
        sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        out.pixels.resize(size_t(out.width) * out.height * 4);
        return true;
    }

private:
    media::SwsPtr m_sws;
};

std::optional<SourceInfo> openWithFFmpeg(const QString& path, const ImageLimits& limits, const Deadline& deadline,
                                         QString* error) {
    media::InputPtr input = media::openInput(path, media::InputKind::image, deadline, probePixelLimit(limits), error);
    if (!input) return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        setError(error, QStringLiteral("no image in the file"));
        return std::nullopt;
    }
    const AVCodecParameters* par = input->streams[index]->codecpar;
    SourceInfo info;
    info.typeIdentifier = typeForCodec(par->codec_id);
    if (info.typeIdentifier.isEmpty()) {
        setError(error, QStringLiteral("not an image format: ") + QString::fromUtf8(avcodec_get_name(par->codec_id)));
        return std::nullopt;
    }
    info.width = par->width;
    info.height = par->height;
    if (!withinLimits(info.width, info.height, limits, error)) return std::nullopt;
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format))) {
        info.hasAlpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        info.decodedBitsPerPixel = av_get_padded_bits_per_pixel(d);
    }
    if (par->codec_id == AV_CODEC_ID_GIF) {
        info.alphaFromPixels = info.hasAlpha;  // BGRA for every GIF, transparent or not
        // Frames of an animated GIF: count the packets, decoding none of them.
        int count = 0;
        media::PacketPtr packet(av_packet_alloc());
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == index) ++count;
            av_packet_unref(packet.get());
            if (deadline.expired()) {
                setError(error, media::timeLimitText());
                return std::nullopt;
            }
        }
        info.imageCount = std::max(1, count);
    }
    return info;
}

// Decoded frames as the decoder gives them: false from the sink stops the walk, a failure text
// it sets ends it as failed.
using RawFrameSink = std::function<bool(int index, const AVFrame* frame, QString* failure)>;

int decodeWithFFmpeg(const QString& path, bool applyOrientation, const ImageLimits& limits, const Deadline& deadline,
                     const std::function<bool(int, Raster&)>& sink, QString* error,
                     const RawFrameSink* rawSink = nullptr) {
    media::InputPtr input = media::openInput(path, media::InputKind::image, deadline, probePixelLimit(limits), error);
    if (!input) return -1;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        setError(error, QStringLiteral("no image in the file"));
        return -1;
    }
    const AVCodecParameters* par = input->streams[index]->codecpar;
    if (!withinLimits(par->width, par->height, limits, error)) return -1;
    // Damage is an error here, not something to paint over: a picture with missing or garbled
    // parts is refused rather than converted.
    media::CodecPtr decoder = media::openDecoder(input.get(), index, paddedPixels(par->width, par->height), error,
                                                 AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER);
    if (!decoder) return -1;

    media::PacketPtr packet(av_packet_alloc());
    media::FramePtr frame(av_frame_alloc());
    FrameConverter converter;
    int decoded = 0;
    bool stopped = false;
    QString failure;

    auto drain = [&]() -> bool {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                failure = damageText(media::avErrorText(rc));
                return false;
            }
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                failure = damageText(QStringLiteral("frame %1").arg(decoded));
                return false;
            }
            if (rawSink) {
                const bool more = (*rawSink)(decoded++, frame.get(), &failure);
                av_frame_unref(frame.get());
                if (!failure.isEmpty()) return false;
                if (!more) {
                    stopped = true;
                    return true;
                }
                continue;
            }
            Raster raster;
            if (!converter.convert(frame.get(), raster, &failure)) return false;
            raster.orientation = frameOrientation(frame.get());
            if (applyOrientation) raster = upright(std::move(raster));
            av_frame_unref(frame.get());
            if (!sink(decoded++, raster)) {
                stopped = true;
                return true;
            }
            if (deadline.expired()) {
                failure = media::timeLimitText();
                return false;
            }
        }
    };

    bool ok = true;
    for (;;) {
        if (deadline.expired()) {
            failure = media::timeLimitText();
            ok = false;
            break;
        }
        const int rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            failure = media::avErrorText(rc);
            ok = false;
            break;
        }
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {  // cut short by the end of the file
            av_packet_unref(packet.get());
            failure = damageText(QStringLiteral("frame %1 is cut short").arg(decoded));
            ok = false;
            break;
        }
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            failure = damageText(media::avErrorText(sent));
            ok = false;
            break;
        }
        if (!drain()) {
            ok = false;
            break;
        }
        if (stopped) return decoded;
    }
    if (ok) {
        avcodec_send_packet(decoder.get(), nullptr);
        ok = drain();
        if (stopped) return decoded;
    }
    if (!ok) {
        setError(error, failure);
        return -1;
    }
    if (decoded == 0) {
        setError(error, QStringLiteral("the file holds no decodable image"));
        return -1;
    }
    return decoded;
}

// --- writers --------------------------------------------------------------------------------

int openForRewrite(const QString& path, QString* error) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) setError(error, QString::fromLocal8Bit(std::strerror(errno)));
    return fd;
}

// The same as a buffered stream, for the libraries that write through one.
FILE* openStreamForRewrite(const QString& path, QString* error) {
    const int fd = openForRewrite(path, error);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        ::close(fd);
        setError(error, QStringLiteral("cannot open the output"));
    }
    return fp;
}

struct PngErrorState {
    jmp_buf jump;
    char message[200] = {};
};

void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    longjmp(state->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}

struct JpegErrorState {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool warned = false;
};

void jpegError(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, state->message);
    longjmp(state->jump, 1);
}

// libjpeg carries on past damage with a warning (a file cut short ends in grey rows, bad
// entropy data gives garbage blocks): the first warning is kept, and the decode fails with it.
void jpegWarning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    // Stray bytes between segments (some cameras write them) leave every row intact.
    if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
    auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
    if (state->warned) return;
    state->warned = true;
    (*cinfo->err->format_message)(cinfo, state->message);
}

// What a JPEG's own complaint says, as the reason of a failed decode.
QString jpegDamageText(const char* message) { return damageText(QString::fromLocal8Bit(message)); }

// --- JPEG through libjpeg ------------------------------------------------------------------

bool isJpegFile(const QString& path, const SourceInfo& info) {
    if (info.container != Container::other || info.typeIdentifier != QLatin1String("public.jpeg")) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(3);
    return head.size() == 3 && uchar(head[0]) == 0xff && uchar(head[1]) == 0xd8 && uchar(head[2]) == 0xff;
}

// Whether the JPEG's frame header is a progressive one (SOF2, SOF6, SOF10, SOF14), read from
// its segment headers alone.
bool jpegIsProgressive(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray marker = file.read(2);
    if (marker.size() < 2 || uchar(marker[0]) != 0xff || uchar(marker[1]) != 0xd8) return false;
    for (int segments = 0; segments < 4096; ++segments) {
        const QByteArray head = file.read(4);
        if (head.size() < 4 || uchar(head[0]) != 0xff) return false;
        const int type = uchar(head[1]);
        if (type == 0xff) {  // fill byte
            file.seek(file.pos() - 3);
            continue;
        }
        if (type >= 0xc0 && type <= 0xcf && type != 0xc4 && type != 0xc8 && type != 0xcc)
            return type == 0xc2 || type == 0xc6 || type == 0xca || type == 0xce;
        if (type == 0xda || type == 0xd9) return false;
        const int length = uchar(head[2]) << 8 | uchar(head[3]);
        if (length < 2 || !file.seek(file.pos() + length - 2)) return false;
    }
    return false;
}

// The orientation recorded in an APP1 block: 0 when the block is not Exif, 1 when it records
// none (or a broken one).
int exifOrientation(const uint8_t* data, size_t size) {
    if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) return 0;
    const uint8_t* t = data + 6;
    const size_t n = size - 6;
    if (n < 8) return 1;
    bool little = false;
    if (t[0] == 'I' && t[1] == 'I') little = true;
    else if (!(t[0] == 'M' && t[1] == 'M')) return 1;
    const auto u16 = [&](size_t o) -> uint32_t {
        return little ? uint32_t(t[o]) | uint32_t(t[o + 1]) << 8 : uint32_t(t[o]) << 8 | uint32_t(t[o + 1]);
    };
    const auto u32 = [&](size_t o) -> uint32_t {
        return little ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2);
    };
    if (u16(2) != 42) return 1;
    const uint32_t ifd = u32(4);
    if (ifd < 8 || ifd > n - 2) return 1;
    const uint32_t entries = u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t e = size_t(ifd) + 2 + size_t(i) * 12;
        if (e + 12 > n) break;
        if (u16(e) != 0x0112) continue;
        if (u16(e + 2) != 3 || u32(e + 4) < 1) return 1;  // one SHORT
        const uint32_t v = u16(e + 8);
        return v >= 1 && v <= 8 ? int(v) : 1;
    }
    return 1;
}

enum class JpegRead { decoded, unsupported, failed };

// What the decode keeps beyond libjpeg's own state; on the heap, so that a jump back from
// libjpeg's error handler leaves it intact.
struct JpegWork {
    std::optional<ThumbnailBuilder> builder;
    std::vector<uint8_t> rows;
    std::vector<JSAMPROW> pointers;
    bool timedOut = false;
    bool refused = false;
    bool started = false;  // past the header: a failure now is damage, not another format
};

// Decodes a JPEG with libjpeg, upright, fitted within `maxDimension` (0: at full size). The
// picture is decoded by the DCT at the smallest scale (n/8) that still gives at least the
// output size, and streamed through the resampler, so only rows of it are ever held.
// `unsupported`: libjpeg cannot read this file (another decoder may).
JpegRead readJpeg(const QString& path, int maxDimension, const ImageLimits& limits, const Deadline& deadline,
                  Raster& out, QString* error) {
    FILE* fp = std::fopen(QFile::encodeName(path).constData(), "rbe");
    if (!fp) return JpegRead::unsupported;
    auto work = std::make_unique<JpegWork>();
    jpeg_decompress_struct cinfo;
    JpegErrorState state;
    cinfo.err = jpeg_std_error(&state.base);
    state.base.error_exit = jpegError;
    state.base.emit_message = jpegWarning;
    if (setjmp(state.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        // A header libjpeg could not read may suit another decoder; damage past it may not.
        if (!work->started) return JpegRead::unsupported;
        setError(error, jpegDamageText(state.message));
        return JpegRead::failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    const bool readable =
        cinfo.data_precision == 8 && (cinfo.jpeg_color_space == JCS_GRAYSCALE || cinfo.jpeg_color_space == JCS_YCbCr ||
                                      cinfo.jpeg_color_space == JCS_RGB);
    if (!readable || !withinLimits(cinfo.image_width, cinfo.image_height, limits, error)) {
        work->refused = readable;
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        return work->refused ? JpegRead::failed : JpegRead::unsupported;
    }
    int orientation = 1;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        if (const int o = exifOrientation(m->data, m->data_length)) {
            orientation = o;
            break;
        }
    }
    const bool swap = orientation >= 5;
    const int storedW = int(cinfo.image_width), storedH = int(cinfo.image_height);
    int uprightW = 0, uprightH = 0;
    thumbnailSize(swap ? storedH : storedW, swap ? storedW : storedH, maxDimension, &uprightW, &uprightH);
    const int needW = swap ? uprightH : uprightW, needH = swap ? uprightW : uprightH;
    cinfo.out_color_space = JCS_RGB;
    for (unsigned n = 1; n <= 8; ++n) {
        cinfo.scale_num = n;
        cinfo.scale_denom = 8;
        jpeg_calc_output_dimensions(&cinfo);
        if (int(cinfo.output_width) >= needW && int(cinfo.output_height) >= needH) break;
    }
    work->started = true;
    jpeg_start_decompress(&cinfo);
    const int width = int(cinfo.output_width);
    const int height = int(cinfo.output_height);
    const int batch = std::max(1, cinfo.rec_outbuf_height);
    const size_t rowBytes = size_t(width) * 3;
    work->builder.emplace(width, int(cinfo.output_height), 3, needW, needH, orientation);
    work->rows.resize(rowBytes * size_t(batch));
    for (int i = 0; i < batch; ++i) work->pointers.push_back(work->rows.data() + rowBytes * size_t(i));
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, work->pointers.data(), JDIMENSION(batch));
        if (got == 0) break;
        for (JDIMENSION i = 0; i < got; ++i) work->builder->addRow(work->pointers[i]);
        if ((cinfo.output_scanline & 63) < got && deadline.expired()) {
            work->timedOut = true;
            break;
        }
    }
    jpeg_destroy_decompress(&cinfo);
    std::fclose(fp);
    if (work->timedOut) {
        setError(error, media::timeLimitText());
        return JpegRead::failed;
    }
    if (state.warned || work->builder->rowsAdded() < height) {
        setError(error, jpegDamageText(state.warned ? state.message : "rows missing"));
        return JpegRead::failed;
    }
    out = work->builder->take();
    return JpegRead::decoded;
}

// --- rows ----------------------------------------------------------------------------------

// Where streamed rows go: told the picture's size first (false stops the read), then each row
// top to bottom, `channels` bytes a pixel (3: RGB, 4: RGBA).
struct RowSink {
    std::function<bool(int width, int height, int channels)> begin;
    std::function<void(const uint8_t* row)> row;
};

// --- still PNG through libpng --------------------------------------------------------------

// What the read keeps beyond libpng's state; on the heap, so a jump back from libpng's error
// handler leaves it intact.
struct PngReadWork {
    std::vector<uint8_t> row;
    std::vector<uint8_t> image;  // interlaced only: the picture is whole after the last pass
    std::vector<png_bytep> rows;
    bool timedOut = false;
    bool refused = false;
    bool stopped = false;
    int orientation = 1;
};

// Reads a still PNG row by row as 8-bit RGB or RGBA (palettes, grey, tRNS and 16-bit samples
// expanded or scaled). A non-interlaced picture is never held whole. The EXIF orientation of an
// eXIf chunk ahead of the image data goes to *orientation. Every chunk's CRC and the compressed
// stream are checked, up to IEND: a file cut short or garbled fails.
bool readPngRows(const QString& path, const ImageLimits& limits, const Deadline& deadline, const RowSink& sink,
                 int* orientation, QString* error) {
    FILE* fp = std::fopen(QFile::encodeName(path).constData(), "rbe");
    if (!fp) {
        setError(error, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    auto work = std::make_unique<PngReadWork>();
    PngErrorState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(fp);
        setError(error, QStringLiteral("out of memory"));
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        if (work->stopped) return false;
        setError(error, work->timedOut ? media::timeLimitText() : damageText(QString::fromUtf8(state.message)));
        return false;
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    const int width = int(png_get_image_width(png, info));
    const int height = int(png_get_image_height(png, info));
    if (!withinLimits(width, height, limits, error)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif && exifLength > 0) {
        // The chunk holds the TIFF structure without the "Exif" marker of a JPEG's APP1.
        std::vector<uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
        block.insert(block.end(), exif, exif + exifLength);
        work->orientation = std::max(1, exifOrientation(block.data(), block.size()));
    }
    *orientation = work->orientation;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = int(png_get_channels(png, info));
    const size_t rowBytes = png_get_rowbytes(png, info);
    if ((channels != 3 && channels != 4) || rowBytes != size_t(width) * size_t(channels))
        png_error(png, "unexpected layout");
    if (!sink.begin(width, height, channels)) {
        work->stopped = true;
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    if (passes > 1) {
        work->image.resize(rowBytes * size_t(height));
        for (int y = 0; y < height; ++y) work->rows.push_back(work->image.data() + rowBytes * size_t(y));
        for (int pass = 0; pass < passes; ++pass) {
            png_read_rows(png, work->rows.data(), nullptr, png_uint_32(height));
            if (deadline.expired()) {
                work->timedOut = true;
                png_error(png, "time limit");
            }
        }
        for (int y = 0; y < height; ++y) sink.row(work->rows[size_t(y)]);
    } else {
        work->row.resize(rowBytes);
        for (int y = 0; y < height; ++y) {
            png_read_row(png, work->row.data(), nullptr);
            sink.row(work->row.data());
            if ((y & 63) == 63 && deadline.expired()) {
                work->timedOut = true;
                png_error(png, "time limit");
            }
        }
    }
    png_read_end(png, nullptr);  // the rest of the stream and every CRC up to IEND
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return true;
}

// --- HEIF rows -------------------------------------------------------------------------------

// YCbCr to RGB in 16.16 fixed point through tables, for one matrix and range.
class YCbCrTables {
public:
    YCbCrTables(double kr, double kb, bool fullRange) {
        const double kg = 1.0 - kr - kb;
        for (int v = 0; v < 256; ++v) {
            const double y = fullRange ? v : (v - 16) * 255.0 / 219.0;
            const double c = fullRange ? v - 128.0 : (v - 128) * 255.0 / 224.0;
            m_y[v] = int32_t(std::lround(y * 65536.0)) + 32768;  // rounding folded in
            m_crR[v] = int32_t(std::lround(2.0 * (1.0 - kr) * c * 65536.0));
            m_cbB[v] = int32_t(std::lround(2.0 * (1.0 - kb) * c * 65536.0));
            m_cbG[v] = int32_t(std::lround(-2.0 * kb * (1.0 - kb) / kg * c * 65536.0));
            m_crG[v] = int32_t(std::lround(-2.0 * kr * (1.0 - kr) / kg * c * 65536.0));
        }
    }
    void pixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* out) const {
        const int32_t l = m_y[y];
        out[0] = clip(l + m_crR[cr]);
        out[1] = clip(l + m_cbG[cb] + m_crG[cr]);
        out[2] = clip(l + m_cbB[cb]);
    }

private:
    static uint8_t clip(int32_t v) { return uint8_t(std::clamp(v >> 16, 0, 255)); }
    int32_t m_y[256], m_crR[256], m_cbB[256], m_cbG[256], m_crG[256];
};

// The matrix's luma weights (Kr, Kb); false for a matrix these rows do not convert (identity,
// the chromaticity-derived and ICtCp forms), which libheif then converts itself.
bool lumaWeights(int matrix, double* kr, double* kb) {
    switch (matrix) {
    case 1: *kr = 0.2126, *kb = 0.0722; return true;  // BT.709
    case 2:                                           // unspecified: as BT.601
    case 5:
    case 6: *kr = 0.299, *kb = 0.114; return true;  // BT.601
    case 4: *kr = 0.30, *kb = 0.11; return true;    // FCC
    case 7: *kr = 0.212, *kb = 0.087; return true;  // SMPTE 240M
    case 9:
    case 10: *kr = 0.2627, *kb = 0.0593; return true;  // BT.2020
    default: return false;
    }
}

// The primary image as upright RGB(A) rows. An 8-bit YCbCr picture (what cameras write) is
// decoded in its own form and converted a row at a time, so the full-size RGB picture is never
// held; other forms are converted by libheif.
bool heifRows(const QString& path, const ImageLimits& limits, const Deadline& deadline, const RowSink& sink,
              bool* hasAlpha, QString* error) {
    HeifContext heif;
    if (!reopenHeif(path, limits, heif, error)) return false;
    const bool alpha = heif_image_handle_has_alpha_channel(heif.handle) != 0;
    *hasAlpha = alpha;
    {
        // 8-bit streams only: a deeper one is converted (and brought to 8 bits) by libheif.
        const int streamChroma =
            heif_image_handle_get_luma_bits_per_pixel(heif.handle) == 8 ? heifLayout(path).chroma : -1;
        const heif_chroma nativeChroma = streamChroma == 1   ? heif_chroma_420
                                         : streamChroma == 2 ? heif_chroma_422
                                         : streamChroma == 3 ? heif_chroma_444
                                                             : heif_chroma_undefined;
        HeifPicture native;
        if (nativeChroma != heif_chroma_undefined &&
            !decodeHeifHandle(heif.handle, alpha, deadline, native, error, /*native=*/true, nativeChroma))
            return false;
        heif_image* img = native.image;
        const heif_chroma chroma = img ? heif_image_get_chroma_format(img) : heif_chroma_undefined;
        const bool ycbcr = img && heif_image_get_colorspace(img) == heif_colorspace_YCbCr &&
                           (chroma == heif_chroma_420 || chroma == heif_chroma_422 || chroma == heif_chroma_444);
        const bool grey = false;  // grey streams are left to libheif's conversion
        int matrix = 6;
        bool fullRange = true;
        heif_color_profile_nclx* nclx = nullptr;
        if (img && heif_image_get_nclx_color_profile(img, &nclx).code == heif_error_Ok && nclx) {
            matrix = int(nclx->matrix_coefficients);
            fullRange = nclx->full_range_flag != 0;
            heif_nclx_color_profile_free(nclx);
        }
        double kr = 0, kb = 0;
        const bool eightBit = ycbcr && heif_image_get_bits_per_pixel_range(img, heif_channel_Y) == 8 &&
                              (grey || (heif_image_get_bits_per_pixel_range(img, heif_channel_Cb) == 8 &&
                                        heif_image_get_bits_per_pixel_range(img, heif_channel_Cr) == 8)) &&
                              (!alpha || heif_image_get_bits_per_pixel_range(img, heif_channel_Alpha) == 8);

        if ((ycbcr || grey) && eightBit && (grey || lumaWeights(matrix, &kr, &kb))) {
            int yStride = 0, cbStride = 0, crStride = 0, aStride = 0;
            const uint8_t* yp = heif_image_get_plane_readonly(img, heif_channel_Y, &yStride);
            const uint8_t* cbp = grey ? nullptr : heif_image_get_plane_readonly(img, heif_channel_Cb, &cbStride);
            const uint8_t* crp = grey ? nullptr : heif_image_get_plane_readonly(img, heif_channel_Cr, &crStride);
            const uint8_t* ap = alpha ? heif_image_get_plane_readonly(img, heif_channel_Alpha, &aStride) : nullptr;
            const int w = heif_image_get_width(img, heif_channel_Y), h = heif_image_get_height(img, heif_channel_Y);
            if (yp && w > 0 && h > 0 && (grey || (cbp && crp)) && (!alpha || ap)) {
                const int sx = chroma == heif_chroma_444 ? 0 : 1;  // chroma sample shifts
                const int sy = chroma == heif_chroma_420 ? 1 : 0;
                const int channels = alpha ? 4 : 3;
                if (!sink.begin(w, h, channels)) return false;
                const YCbCrTables tables(grey ? 0.299 : kr, grey ? 0.114 : kb, fullRange);
                std::vector<uint8_t> row(size_t(w) * size_t(channels));
                for (int y = 0; y < h; ++y) {
                    const uint8_t* Y = yp + size_t(y) * size_t(yStride);
                    const uint8_t* Cb = grey ? nullptr : cbp + size_t(y >> sy) * size_t(cbStride);
                    const uint8_t* Cr = grey ? nullptr : crp + size_t(y >> sy) * size_t(crStride);
                    const uint8_t* A = alpha ? ap + size_t(y) * size_t(aStride) : nullptr;
                    uint8_t* out = row.data();
                    for (int x = 0; x < w; ++x, out += channels) {
                        if (grey) tables.pixel(Y[x], 128, 128, out);
                        else tables.pixel(Y[x], Cb[x >> sx], Cr[x >> sx], out);
                        if (alpha) out[3] = A[x];
                    }
                    sink.row(row.data());
                    if ((y & 63) == 63 && deadline.expired()) {
                        setError(error, media::timeLimitText());
                        return false;
                    }
                }
                return true;
            }
        }
    }
    HeifPicture picture;
    if (!decodeHeifHandle(heif.handle, alpha, deadline, picture, error)) return false;
    if (!sink.begin(picture.view.width, picture.view.height, picture.view.channels)) return false;
    for (int y = 0; y < picture.view.height; ++y) {
        sink.row(picture.view.row(y));
        if ((y & 63) == 63 && deadline.expired()) {
            setError(error, media::timeLimitText());
            return false;
        }
    }
    return true;
}

bool isStillPng(const SourceInfo& info) { return info.container == Container::png && info.imageCount == 1; }

// Rows into a thumbnail builder that fits them within `maxDimension`, turned by `orientation`.
struct ThumbnailRows {
    int maxDimension = 0;
    int orientation = 1;
    std::optional<ThumbnailBuilder> builder;
    RowSink sink() {
        return {[this](int w, int h, int channels) {
                    const bool swap = orientation >= 5 && orientation <= 8;
                    int tw = 0, th = 0;
                    thumbnailSize(swap ? h : w, swap ? w : h, maxDimension, &tw, &th);
                    builder.emplace(w, h, channels, swap ? th : tw, swap ? tw : th, orientation);
                    return true;
                },
                [this](const uint8_t* row) { builder->addRow(row); }};
    }
};

// --- thumbnails ----------------------------------------------------------------------------

// A HEIF downscale is always made from the primary image itself: a preview stored in the file
// may show another picture (an editor that changed the image and kept the old preview), so it is
// never used.
std::optional<Raster> heifThumbnail(const QString& path, int maxDimension, const ImageLimits& limits,
                                    const Deadline& deadline, bool* hasAlpha, QString* error) {
    ThumbnailRows rows{maxDimension, 1, {}};
    if (!heifRows(path, limits, deadline, rows.sink(), hasAlpha, error)) return std::nullopt;
    return rows.builder->take();
}

// A decoded frame as rows of RGB or RGBA (by whether its format has alpha), converted a strip at a
// time: the frame itself is the only full-size picture held.
bool frameRows(const AVFrame* f, const RowSink& sink, QString* failure) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || f->width <= 0 || f->height <= 0) {
        *failure = QStringLiteral("the decoder gave no picture");
        return false;
    }
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const int channels = alpha ? 4 : 3;
    if (!sink.begin(f->width, f->height, channels)) return false;
    constexpr int kStrip = 64;  // a multiple of every chroma subsampling
    const size_t rowBytes = size_t(f->width) * size_t(channels);
    std::vector<uint8_t> strip(rowBytes * kStrip + kScalerSlack);
    media::SwsPtr sws;
    for (int y0 = 0; y0 < f->height; y0 += kStrip) {
        const int rows = std::min(kStrip, f->height - y0);
        sws.reset(sws_getCachedContext(sws.release(), f->width, rows, format, f->width, rows,
                                       alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24,
                                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
        if (!sws) {
            *failure = QStringLiteral("cannot convert pixel format ") + QString::fromUtf8(desc->name);
            return false;
        }
        const uint8_t* src[4] = {};
        for (int i = 0; i < 4 && f->data[i]; ++i) {
            if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && i == 1) {
                src[i] = f->data[i];  // the palette
                continue;
            }
            const int shift = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
            src[i] = f->data[i] + std::ptrdiff_t(y0 >> shift) * f->linesize[i];
        }
        uint8_t* dst[4] = {strip.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(rowBytes), 0, 0, 0};
        sws_scale(sws.get(), src, f->linesize, 0, rows, dst, dstStride);
        for (int r = 0; r < rows; ++r) sink.row(strip.data() + rowBytes * size_t(r));
    }
    return true;
}

// The first image of a format FFmpeg decodes as rows (see frameRows); its EXIF orientation goes
// to *orientation before the first row.
bool firstFFmpegRows(const QString& path, const ImageLimits& limits, const Deadline& deadline, const RowSink& sink,
                     int* orientation, QString* error) {
    bool delivered = false;
    const RawFrameSink raw = [&](int, const AVFrame* frame, QString* failure) {
        *orientation = frameOrientation(frame);
        delivered = frameRows(frame, sink, failure);
        if (!delivered && failure->isEmpty()) *failure = QStringLiteral("stopped");
        return false;
    };
    const int n = decodeWithFFmpeg(
        path, false, limits, deadline, [](int, Raster&) { return false; }, error, &raw);
    return n > 0 && delivered;
}

// The first image of a format FFmpeg decodes, with its orientation still to apply.
std::optional<Raster> firstFFmpegImage(const QString& path, const ImageLimits& limits, const Deadline& deadline,
                                       QString* error) {
    std::optional<Raster> first;
    const int n = decodeWithFFmpeg(
        path, false, limits, deadline,
        [&](int, Raster& r) {
            first = std::move(r);
            return false;
        },
        error);
    if (n <= 0 || !first) return std::nullopt;
    return first;
}

}  // namespace

std::optional<SourceInfo> openSource(const QString& path, const ImageLimits& limits, const Deadline& deadline,
                                     QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, file.errorString());
        return std::nullopt;
    }
    const QByteArray head = file.read(8);
    file.close();
    if (png_chunks::matchesSignature(png_chunks::signature(), head)) {
        auto layout = png_chunks::readLayout(path, false);
        if (!layout) {
            setError(error, QStringLiteral("broken PNG chunk structure"));
            return std::nullopt;
        }
        if (!withinLimits(layout->width, layout->height, limits, error)) return std::nullopt;
        SourceInfo info;
        info.container = Container::png;
        info.typeIdentifier = QStringLiteral("public.png");
        info.width = int(layout->width);
        info.height = int(layout->height);
        info.hasAlpha = layout->hasAlphaChannel;
        info.imageCount = layout->animated ? int(std::min<std::uint32_t>(layout->frameCount, INT32_MAX)) : 1;
        info.png = std::move(layout);
        return info;
    }
    if (looksLikeHeif(path)) return openHeif(path, limits, error);
    auto info = openWithFFmpeg(path, limits, deadline, error);
    if (info && info->typeIdentifier == QLatin1String("public.jpeg")) info->progressive = jpegIsProgressive(path);
    return info;
}

int decodeImages(const QString& path, const SourceInfo& info, bool applyOrientation, const ImageLimits& limits,
                 const Deadline& deadline, const std::function<bool(int, Raster&)>& sink, QString* error) {
    if (info.container == Container::heif) return decodeHeif(path, limits, deadline, sink, error);
    return decodeWithFFmpeg(path, applyOrientation, limits, deadline, sink, error);
}

bool withFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits, const Deadline& deadline,
                    const std::function<void(const ImageView&, bool)>& use, QString* error) {
    if (info.container == Container::heif) {
        HeifContext heif;
        if (!reopenHeif(path, limits, heif, error)) return false;
        const bool alpha = heif_image_handle_has_alpha_channel(heif.handle) != 0;
        HeifPicture picture;
        if (!decodeHeifHandle(heif.handle, alpha, deadline, picture, error)) return false;
        use(picture.view, alpha);
        return true;
    }
    if (isJpegFile(path, info)) {
        Raster raster;
        switch (readJpeg(path, 0, limits, deadline, raster, error)) {
        case JpegRead::decoded: use(raster, false); return true;
        case JpegRead::failed: return false;
        case JpegRead::unsupported: break;
        }
    }
    auto first = firstFFmpegImage(path, limits, deadline, error);
    if (!first) return false;
    const Raster image = upright(std::move(*first));
    use(image, imageHasAlpha(info, image));
    return true;
}

bool streamFirstImage(const QString& path, const SourceInfo& info, const ImageLimits& limits, const Deadline& deadline,
                      const std::function<bool(int, int, int, bool)>& begin,
                      const std::function<void(const std::uint8_t*)>& row, QString* error) {
    if (info.container == Container::heif) {
        bool alpha = false;
        const RowSink sink{[&](int w, int h, int channels) { return begin(w, h, channels, alpha); }, row};
        return heifRows(path, limits, deadline, sink, &alpha, error);
    }
    // Row readers that tell an orientation: rows go straight through when it is upright, else
    // are turned in full first.
    const auto turnedRows = [&](const std::function<bool(const RowSink&, int*)>& read) {
        int orientation = 1;
        ThumbnailRows turned{0, 1, {}};
        RowSink turning = turned.sink();
        bool turn = false;
        const RowSink sink{[&](int w, int h, int channels) {
                               turn = orientation != 1;
                               if (!turn) return begin(w, h, channels, channels == 4);
                               turned.orientation = orientation;
                               return turning.begin(w, h, channels);
                           },
                           [&](const uint8_t* r) {
                               if (turn) turning.row(r);
                               else row(r);
                           }};
        if (!read(sink, &orientation)) return false;
        if (!turn) return true;
        const Raster upright = turned.builder->take();
        if (!begin(upright.width, upright.height, upright.channels, upright.channels == 4)) return false;
        const ImageView view(upright);
        for (int y = 0; y < view.height; ++y) row(view.row(y));
        return true;
    };
    if (isStillPng(info))
        return turnedRows(
            [&](const RowSink& sink, int* o) { return readPngRows(path, limits, deadline, sink, o, error); });
    // FFmpeg's formats, but a GIF (whose alpha is told by its pixels, known only at the end).
    if (info.container == Container::other && !info.alphaFromPixels && !isJpegFile(path, info))
        return turnedRows(
            [&](const RowSink& sink, int* o) { return firstFFmpegRows(path, limits, deadline, sink, o, error); });
    bool stopped = false;
    const bool decoded = withFirstImage(
        path, info, limits, deadline,
        [&](const ImageView& image, bool alpha) {
            if (!begin(image.width, image.height, image.channels, alpha)) {
                stopped = true;
                return;
            }
            for (int y = 0; y < image.height; ++y) row(image.row(y));
        },
        error);
    return decoded && !stopped;
}

std::int64_t decodeMemoryEstimate(const SourceInfo& info, DecodeUse use) {
    const std::int64_t pixels = std::int64_t(info.width) * info.height;
    constexpr std::int64_t fixed = 16 << 20;  // decoder state, rows, the output's encoder
    std::int64_t perPixelTenths = 0;          // bytes a source pixel costs, in tenths
    switch (info.container) {
    case Container::heif:
        // Measured with libheif 1.15 and libde265: a picture coded whole costs the decoder about
        // 5 bytes a pixel (its own picture and per-block state, and the copy handed over); a grid
        // is decoded a tile at a time into the picture handed over (4:2:0: 1.5 bytes a pixel).
        perPixelTenths = (info.tiled ? 20 : 52) + (info.hasAlpha ? 10 : 0);
        break;
    case Container::png:
        if (info.imageCount > 1) perPixelTenths = use == DecodeUse::everyFrame ? 160 : 120;  // FFmpeg's APNG
        else if (info.png && info.png->interlaced) perPixelTenths = 40;  // whole before its last pass
        else perPixelTenths = 0;                                         // row by row
        break;
    case Container::other:
        if (info.typeIdentifier == QLatin1String("public.jpeg")) {
            // libjpeg: rows only, but a progressive file keeps every coefficient (2 bytes a
            // sample, 4:2:0); the full-size picture is held when it is the output.
            perPixelTenths = (info.progressive ? 30 : 0) + (use == DecodeUse::thumbnail ? 0 : 30);
        } else {
            // FFmpeg: the decoded frame in the decoder's form, converted a strip at a time, and
            // the frame the stream probe decoded before it (kept until the input closes); a GIF's
            // first image whole as RGBA too, and for every frame the GIF writer's palette work.
            const std::int64_t frame = info.decodedBitsPerPixel > 0 ? info.decodedBitsPerPixel * 10 / 8 : 80;
            perPixelTenths = 2 * frame + (use == DecodeUse::everyFrame ? 80 : info.alphaFromPixels ? 40 : 0);
        }
        break;
    }
    return fixed + pixels * perPixelTenths / 10;
}

std::optional<Raster> makeThumbnail(const QString& path, const SourceInfo& info, int maxDimension,
                                    const ImageLimits& limits, const Deadline& deadline, bool* hasAlpha,
                                    QString* error) {
    bool alpha = false;
    if (!hasAlpha) hasAlpha = &alpha;
    if (info.container == Container::heif) return heifThumbnail(path, maxDimension, limits, deadline, hasAlpha, error);
    // Rows read into the thumbnail, turned upright by the orientation the reader finds in the
    // header (known before the first row).
    auto thumbnailFromRows = [&](const auto& read) -> std::optional<Raster> {
        ThumbnailRows rows{maxDimension, 1, {}};
        int orientation = 1;
        RowSink sink = rows.sink();
        auto begin = sink.begin;
        sink.begin = [&](int w, int h, int channels) {
            rows.orientation = orientation;
            return begin(w, h, channels);
        };
        if (!read(sink, &orientation)) return std::nullopt;
        return rows.builder->take();
    };
    if (isStillPng(info)) {
        std::optional<Raster> out = thumbnailFromRows([&](const RowSink& sink, int* orientation) {
            return readPngRows(path, limits, deadline, sink, orientation, error);
        });
        if (out) *hasAlpha = out->channels == 4;
        return out;
    }
    if (isJpegFile(path, info)) {
        Raster raster;
        switch (readJpeg(path, maxDimension, limits, deadline, raster, error)) {
        case JpegRead::decoded: *hasAlpha = false; return raster;
        case JpegRead::failed: return std::nullopt;
        case JpegRead::unsupported: break;
        }
    }
    std::optional<Raster> out = thumbnailFromRows([&](const RowSink& sink, int* orientation) {
        return firstFFmpegRows(path, limits, deadline, sink, orientation, error);
    });
    if (out) *hasAlpha = imageHasAlpha(info, *out);
    return out;
}

void thumbnailSize(int width, int height, int maxDimension, int* outWidth, int* outHeight) {
    const int longer = std::max(width, height);
    if (maxDimension <= 0 || longer <= maxDimension) {
        *outWidth = width;
        *outHeight = height;
        return;
    }
    const double scale = double(maxDimension) / double(longer);
    *outWidth = std::clamp(int(std::lround(width * scale)), 1, maxDimension);
    *outHeight = std::clamp(int(std::lround(height * scale)), 1, maxDimension);
}

bool imageHasAlpha(const SourceInfo& info, const ImageView& image) {
    if (!info.hasAlpha || image.channels != 4) return false;
    if (!info.alphaFromPixels) return true;
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = image.row(y);
        for (int x = 0; x < image.width; ++x)
            if (row[size_t(x) * 4 + 3] != 0xff) return true;
    }
    return false;
}

struct PngRowWriter::Impl {
    FILE* fp = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorState state;
    int width = 0;
    int channels = 0;
    int outChannels = 0;
    std::vector<uint8_t> repacked;
    bool failed = false;
    QString failure;
    ~Impl() {
        if (png) png_destroy_write_struct(&png, &info);
        if (fp) std::fclose(fp);
    }
    void fail() {
        failed = true;
        failure = QString::fromUtf8(state.message);
    }
};

PngRowWriter::PngRowWriter() : m(new Impl) {}
PngRowWriter::~PngRowWriter() { delete m; }

bool PngRowWriter::open(const QString& path, int width, int height, int channels, bool withAlpha, QString* error) {
    m->fp = openStreamForRewrite(path, error);
    if (!m->fp) return false;
    m->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &m->state, pngError, pngWarning);
    m->info = m->png ? png_create_info_struct(m->png) : nullptr;
    if (!m->png || !m->info) {
        setError(error, QStringLiteral("out of memory"));
        return false;
    }
    m->width = width;
    m->channels = channels;
    m->outChannels = withAlpha ? 4 : 3;
    if (channels != m->outChannels) m->repacked.resize(size_t(width) * size_t(m->outChannels));
    if (setjmp(m->state.jump)) {
        m->fail();
        setError(error, m->failure);
        return false;
    }
    png_init_io(m->png, m->fp);
    // Fast settings: one filter that suits photographs and a moderate zlib level keep the
    // encode from dominating a conversion; the file is a little larger than at the defaults.
    png_set_filter(m->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_compression_level(m->png, 3);
    png_set_IHDR(m->png, m->info, png_uint_32(width), png_uint_32(height), 8,
                 withAlpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(m->png, m->info);
    return true;
}

// One row to libpng; a failure jumps back here.
bool writePngRow(png_structp png, PngErrorState& state, const uint8_t* row) {
    if (setjmp(state.jump)) return false;
    png_write_row(png, row);
    return true;
}

bool PngRowWriter::writeRow(const std::uint8_t* row) {
    if (m->failed || !m->png) return false;
    const uint8_t* out = row;
    if (m->channels != m->outChannels) {
        uint8_t* dst = m->repacked.data();
        const uint8_t* src = row;
        for (int x = 0; x < m->width; ++x, src += m->channels, dst += m->outChannels) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            if (m->outChannels == 4) dst[3] = 0xff;
        }
        out = m->repacked.data();
    }
    if (!writePngRow(m->png, m->state, out)) {
        m->fail();
        return false;
    }
    return true;
}

bool PngRowWriter::finish(QString* error) {
    if (!m->png || m->failed) {
        setError(error, m->failed ? m->failure : QStringLiteral("not open"));
        return false;
    }
    if (setjmp(m->state.jump)) {
        m->fail();
        setError(error, m->failure);
        return false;
    }
    png_write_end(m->png, m->info);
    png_destroy_write_struct(&m->png, &m->info);
    m->png = nullptr;
    FILE* fp = m->fp;
    m->fp = nullptr;
    if (std::fclose(fp) != 0) {
        setError(error, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool writePNG(const QString& path, const ImageView& image, bool withAlpha, const Deadline& deadline, QString* error) {
    PngRowWriter writer;
    if (!writer.open(path, image.width, image.height, image.channels, withAlpha, error)) return false;
    for (int y = 0; y < image.height; ++y) {
        if (!writer.writeRow(image.row(y))) break;
        if ((y & 63) == 63 && deadline.expired()) {
            setError(error, media::timeLimitText());
            return false;
        }
    }
    return writer.finish(error);
}

bool writeJPEG(const QString& path, const ImageView& image, double quality, const Deadline& deadline, QString* error) {
    FILE* fp = openStreamForRewrite(path, error);
    if (!fp) return false;
    jpeg_compress_struct cinfo;
    JpegErrorState state;
    cinfo.err = jpeg_std_error(&state.base);
    state.base.error_exit = jpegError;
    volatile bool timedOut = false;  // read after longjmp
    if (setjmp(state.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(fp);
        setError(error, timedOut ? media::timeLimitText() : QString::fromUtf8(state.message));
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, fp);
    cinfo.image_width = JDIMENSION(image.width);
    cinfo.image_height = JDIMENSION(image.height);
    // RGBA rows are read as they are, the fourth byte skipped.
    cinfo.input_components = image.channels == 4 ? 4 : 3;
    cinfo.in_color_space = image.channels == 4 ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(int(std::lround(quality * 100.0)), 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const size_t y = cinfo.next_scanline;
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(image.row(int(y)))};
        jpeg_write_scanlines(&cinfo, rows, 1);
        if ((y & 63) == 63 && deadline.expired()) {
            timedOut = true;
            std::snprintf(state.message, sizeof state.message, "time limit");
            longjmp(state.jump, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (std::fclose(fp) != 0) {
        setError(error, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

GifWriter::~GifWriter() {
    if (m_gif) {
        int err = 0;
        EGifCloseFile(static_cast<GifFileType*>(m_gif), &err);
    }
}

bool GifWriter::open(const QString& path, int width, int height, int loopCount, QString* error) {
    const int fd = openForRewrite(path, error);
    if (fd < 0) return false;
    int err = 0;
    GifFileType* gif = EGifOpenFileHandle(fd, &err);
    if (!gif) {
        ::close(fd);
        setError(error, QString::fromUtf8(GifErrorString(err)));
        return false;
    }
    m_gif = gif;
    m_width = width;
    m_height = height;
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_ERROR) {
        setError(error, QString::fromUtf8(GifErrorString(gif->Error)));
        return false;
    }
    // The application extension that carries the loop count.
    const unsigned loops = unsigned(std::clamp(loopCount, 0, 65535));
    unsigned char loopBlock[3] = {1, static_cast<unsigned char>(loops & 0xff), static_cast<unsigned char>(loops >> 8)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 3, loopBlock) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR) {
        setError(error, QString::fromUtf8(GifErrorString(gif->Error)));
        return false;
    }
    return true;
}

bool GifWriter::addFrame(const Raster& frame, double delaySeconds, const Deadline& deadline, QString* error) {
    auto* gif = static_cast<GifFileType*>(m_gif);
    if (!gif) return setError(error, QStringLiteral("not open")), false;
    if (frame.width != m_width || frame.height != m_height || frame.channels != 4)
        return setError(error, QStringLiteral("frame size differs from the canvas")), false;
    const size_t n = size_t(m_width) * m_height;
    std::vector<GifByteType> r(n), g(n), b(n), indices(n);
    bool transparent = false;
    for (size_t i = 0; i < n; ++i) {
        r[i] = frame.pixels[i * 4];
        g[i] = frame.pixels[i * 4 + 1];
        b[i] = frame.pixels[i * 4 + 2];
        if (frame.pixels[i * 4 + 3] < 128) transparent = true;
    }
    GifColorType palette[256] = {};
    int colours = transparent ? 255 : 256;
    if (GifQuantizeBuffer(unsigned(m_width), unsigned(m_height), &colours, r.data(), g.data(), b.data(), indices.data(),
                          palette) == GIF_ERROR)
        return setError(error, QStringLiteral("colour quantisation failed")), false;
    const int transparentIndex = 255;
    if (transparent)
        for (size_t i = 0; i < n; ++i)
            if (frame.pixels[i * 4 + 3] < 128) indices[i] = transparentIndex;

    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_BACKGROUND;  // every frame paints the whole canvas
    gcb.UserInputFlag = false;
    gcb.DelayTime = int(std::lround(std::max(0.0, delaySeconds) * 100.0));
    gcb.TransparentColor = transparent ? transparentIndex : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&gcb, extension);
    ColorMapObject* map = GifMakeMapObject(256, palette);
    if (!map) return setError(error, QStringLiteral("out of memory")), false;
    bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_ERROR &&
              EGifPutImageDesc(gif, 0, 0, m_width, m_height, false, map) != GIF_ERROR;
    GifFreeMapObject(map);
    for (int y = 0; ok && y < m_height; ++y) {
        ok = EGifPutLine(gif, indices.data() + size_t(y) * m_width, m_width) != GIF_ERROR;
        if (ok && (y & 63) == 63 && deadline.expired()) return setError(error, media::timeLimitText()), false;
    }
    if (!ok) return setError(error, QString::fromUtf8(GifErrorString(gif->Error))), false;
    return true;
}

bool GifWriter::finish(QString* error) {
    auto* gif = static_cast<GifFileType*>(m_gif);
    m_gif = nullptr;
    if (!gif) return setError(error, QStringLiteral("not open")), false;
    int err = 0;
    if (EGifCloseFile(gif, &err) == GIF_ERROR) return setError(error, QString::fromUtf8(GifErrorString(err))), false;
    return true;
}

}  // namespace image_codec
