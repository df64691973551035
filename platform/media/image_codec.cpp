#include "platform/media/image_codec.h"

#include "platform/media/ffmpeg_support.h"
#include "platform/media/media_support.h"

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
    return info;
}

int decodeHeif(const QString& path, const ImageLimits& limits, const Deadline& deadline,
               const std::function<bool(int, Raster&)>& sink, QString* error) {
    HeifContext heif;
    if (!heif.open(path, error)) return -1;
    // The header is checked again: the file may have changed since it was opened as a source.
    if (!withinLimits(heif_image_handle_get_width(heif.handle), heif_image_handle_get_height(heif.handle), limits,
                      error))
        return -1;
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->ignore_transformations = 0;  // rotation, mirroring and crop make the picture upright
    if (options->version >= 2) options->convert_hdr_to_8bit = 1;
    heif_image* image = nullptr;
    const heif_error e =
        heif_decode_image(heif.handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options);
    heif_decoding_options_free(options);
    if (e.code != heif_error_Ok) {
        setError(error, QString::fromUtf8(e.message));
        return -1;
    }
    if (deadline.expired()) {
        heif_image_release(image);
        setError(error, media::timeLimitText());
        return -1;
    }
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    Raster raster;
    raster.width = heif_image_get_width(image, heif_channel_interleaved);
    raster.height = heif_image_get_height(image, heif_channel_interleaved);
    if (!plane || raster.width <= 0 || raster.height <= 0) {
        heif_image_release(image);
        setError(error, QStringLiteral("the decoder gave no picture"));
        return -1;
    }
    raster.rgba.resize(size_t(raster.width) * raster.height * 4);
    for (int y = 0; y < raster.height; ++y)
        std::memcpy(raster.rgba.data() + size_t(y) * raster.width * 4, plane + size_t(y) * stride,
                    size_t(raster.width) * 4);
    heif_image_release(image);
    sink(0, raster);
    return 1;
}

// --- FFmpeg images ------------------------------------------------------------------------

// EXIF orientation 1..8 applied to the pixels.
Raster orient(const Raster& src, int orientation) {
    if (orientation < 2 || orientation > 8) return src;
    const int W = src.width, H = src.height;
    const bool swap = orientation >= 5;
    Raster out;
    out.width = swap ? H : W;
    out.height = swap ? W : H;
    out.rgba.resize(src.rgba.size());
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2:
                sx = W - 1 - x;
                sy = y;
                break;
            case 3:
                sx = W - 1 - x;
                sy = H - 1 - y;
                break;
            case 4:
                sx = x;
                sy = H - 1 - y;
                break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = H - 1 - x;
                break;
            case 7:
                sx = W - 1 - y;
                sy = H - 1 - x;
                break;
            case 8:
                sx = W - 1 - y;
                sy = x;
                break;
            }
            std::memcpy(&out.rgba[(size_t(y) * out.width + x) * 4], &src.rgba[(size_t(sy) * W + sx) * 4], 4);
        }
    }
    return out;
}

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
        out.rgba.resize(size_t(out.width) * out.height * 4 + kScalerSlack);
        uint8_t* dst[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {out.width * 4, 0, 0, 0};
        sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        out.rgba.resize(size_t(out.width) * out.height * 4);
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
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format)))
        info.hasAlpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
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

int decodeWithFFmpeg(const QString& path, bool applyOrientation, const ImageLimits& limits, const Deadline& deadline,
                     const std::function<bool(int, Raster&)>& sink, QString* error) {
    media::InputPtr input = media::openInput(path, media::InputKind::image, deadline, probePixelLimit(limits), error);
    if (!input) return -1;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        setError(error, QStringLiteral("no image in the file"));
        return -1;
    }
    const AVCodecParameters* par = input->streams[index]->codecpar;
    if (!withinLimits(par->width, par->height, limits, error)) return -1;
    media::CodecPtr decoder = media::openDecoder(input.get(), index, paddedPixels(par->width, par->height), error);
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
                failure = media::avErrorText(rc);
                return false;
            }
            Raster raster;
            if (!converter.convert(frame.get(), raster, &failure)) return false;
            if (applyOrientation) {
                const int o = frameOrientation(frame.get());
                if (o != 1) raster = orient(raster, o);
            }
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
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            failure = media::avErrorText(sent);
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
};

void jpegError(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, state->message);
    longjmp(state->jump, 1);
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
    return openWithFFmpeg(path, limits, deadline, error);
}

int decodeImages(const QString& path, const SourceInfo& info, bool applyOrientation, const ImageLimits& limits,
                 const Deadline& deadline, const std::function<bool(int, Raster&)>& sink, QString* error) {
    if (info.container == Container::heif) return decodeHeif(path, limits, deadline, sink, error);
    return decodeWithFFmpeg(path, applyOrientation, limits, deadline, sink, error);
}

std::optional<Raster> decodeFirstImage(const QString& path, const SourceInfo& info, bool applyOrientation,
                                       const ImageLimits& limits, const Deadline& deadline, QString* error) {
    std::optional<Raster> first;
    const int n = decodeImages(
        path, info, applyOrientation, limits, deadline,
        [&](int, Raster& r) {
            first = std::move(r);
            return false;
        },
        error);
    if (n <= 0 || !first) return std::nullopt;
    return first;
}

bool imageHasAlpha(const SourceInfo& info, const Raster& image) {
    if (!info.hasAlpha) return false;
    if (!info.alphaFromPixels) return true;
    const size_t pixels = size_t(image.width) * size_t(image.height);
    for (size_t i = 0; i < pixels; ++i)
        if (image.rgba[i * 4 + 3] != 0xff) return true;
    return false;
}

std::optional<Raster> fitWithin(const Raster& source, int maxDimension, QString* error) {
    const int longer = std::max(source.width, source.height);
    if (maxDimension <= 0 || longer <= maxDimension) return source;
    const double scale = double(maxDimension) / double(longer);
    Raster out;
    out.width = std::clamp(int(std::lround(source.width * scale)), 1, maxDimension);
    out.height = std::clamp(int(std::lround(source.height * scale)), 1, maxDimension);
    media::SwsPtr sws(sws_getContext(source.width, source.height, AV_PIX_FMT_RGBA, out.width, out.height,
                                     AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws) {
        setError(error, QStringLiteral("cannot set up the scaler"));
        return std::nullopt;
    }
    out.rgba.resize(size_t(out.width) * out.height * 4 + kScalerSlack);
    const uint8_t* src[4] = {source.rgba.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {source.width * 4, 0, 0, 0};
    uint8_t* dst[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {out.width * 4, 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, source.height, dst, dstStride);
    out.rgba.resize(size_t(out.width) * out.height * 4);
    return out;
}

bool writePNG(const QString& path, const Raster& image, bool withAlpha, const Deadline& deadline, QString* error) {
    FILE* fp = openStreamForRewrite(path, error);
    if (!fp) return false;
    PngErrorState state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> row;
    volatile bool timedOut = false;  // read after longjmp
    if (!png || !info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        std::fclose(fp);
        setError(error, QStringLiteral("out of memory"));
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        setError(error, timedOut ? media::timeLimitText() : QString::fromUtf8(state.message));
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 withAlpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    row.resize(size_t(image.width) * 3);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* src = image.rgba.data() + size_t(y) * image.width * 4;
        if (withAlpha) {
            png_write_row(png, src);
        } else {
            for (int x = 0; x < image.width; ++x) std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
            png_write_row(png, row.data());
        }
        if ((y & 63) == 63 && deadline.expired()) {
            timedOut = true;
            png_error(png, "time limit");
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(fp) != 0) {
        setError(error, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool writeJPEG(const QString& path, const Raster& image, double quality, const Deadline& deadline, QString* error) {
    FILE* fp = openStreamForRewrite(path, error);
    if (!fp) return false;
    jpeg_compress_struct cinfo;
    JpegErrorState state;
    cinfo.err = jpeg_std_error(&state.base);
    state.base.error_exit = jpegError;
    std::vector<uint8_t> row(size_t(image.width) * 3);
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
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(int(std::lround(quality * 100.0)), 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const size_t y = cinfo.next_scanline;
        const uint8_t* src = image.rgba.data() + y * size_t(image.width) * 4;
        for (int x = 0; x < image.width; ++x) std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
        JSAMPROW rows[1] = {row.data()};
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
    if (frame.width != m_width || frame.height != m_height)
        return setError(error, QStringLiteral("frame size differs from the canvas")), false;
    const size_t n = size_t(m_width) * m_height;
    std::vector<GifByteType> r(n), g(n), b(n), indices(n);
    bool transparent = false;
    for (size_t i = 0; i < n; ++i) {
        r[i] = frame.rgba[i * 4];
        g[i] = frame.rgba[i * 4 + 1];
        b[i] = frame.rgba[i * 4 + 2];
        if (frame.rgba[i * 4 + 3] < 128) transparent = true;
    }
    GifColorType palette[256] = {};
    int colours = transparent ? 255 : 256;
    if (GifQuantizeBuffer(unsigned(m_width), unsigned(m_height), &colours, r.data(), g.data(), b.data(), indices.data(),
                          palette) == GIF_ERROR)
        return setError(error, QStringLiteral("colour quantisation failed")), false;
    const int transparentIndex = 255;
    if (transparent)
        for (size_t i = 0; i < n; ++i)
            if (frame.rgba[i * 4 + 3] < 128) indices[i] = transparentIndex;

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
