#include "support/media_fixtures.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <libheif/heif.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/crc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace media_fixtures {
namespace {

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct InputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        if (!c) return;
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Input = std::unique_ptr<AVFormatContext, InputFree>;
using Output = std::unique_ptr<AVFormatContext, OutputFree>;

QByteArray fileUrl(const QString& path) { return "file:" + QFile::encodeName(path); }

Frame toFrame(const Picture& p, AVPixelFormat format) {
    Frame frame(av_frame_alloc());
    frame->width = p.width;
    frame->height = p.height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    SwsContext* sws = sws_getContext(p.width, p.height, AV_PIX_FMT_RGBA, p.width, p.height, format, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
    if (!sws) return {};
    const uint8_t* src[4] = {p.rgba.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {p.width * 4, 0, 0, 0};
    sws_scale(sws, src, stride, 0, p.height, frame->data, frame->linesize);
    sws_freeContext(sws);
    return frame;
}

std::optional<QByteArray> encodeStill(const char* codecName, AVPixelFormat format, const Picture& p) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
    if (!codec) return std::nullopt;
    Codec enc(avcodec_alloc_context3(codec));
    enc->width = p.width;
    enc->height = p.height;
    enc->pix_fmt = format;
    enc->time_base = {1, 25};
    if (format == AV_PIX_FMT_YUVJ420P) enc->color_range = AVCOL_RANGE_JPEG;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return std::nullopt;
    Frame frame = toFrame(p, format);
    if (!frame) return std::nullopt;
    frame->pts = 0;
    Packet pkt(av_packet_alloc());
    QByteArray out;
    avcodec_send_frame(enc.get(), frame.get());
    avcodec_send_frame(enc.get(), nullptr);
    while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
        out.append(reinterpret_cast<const char*>(pkt->data), pkt->size);
        av_packet_unref(pkt.get());
    }
    if (out.isEmpty()) return std::nullopt;
    return out;
}

void putBE32(QByteArray& b, std::uint32_t v) {
    b.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}
void putBE16(QByteArray& b, std::uint16_t v) { b.append(char(v >> 8)).append(char(v)); }

// Writes a muxed stream of pictures with the given per-frame durations (time base 1/100).
bool writeAnimation(const QString& path, const char* muxer, const char* codecName, AVPixelFormat format,
                    const QList<Picture>& frames, const QList<int>& durations,
                    const std::function<void(AVFormatContext*, AVDictionary**)>& configure) {
    if (frames.isEmpty()) return false;
    AVFormatContext* raw = nullptr;
    const QByteArray url = fileUrl(path);
    if (avformat_alloc_output_context2(&raw, nullptr, muxer, url.constData()) < 0) return false;
    Output out(raw);
    const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
    if (!codec) return false;
    Codec enc(avcodec_alloc_context3(codec));
    enc->width = frames[0].width;
    enc->height = frames[0].height;
    enc->pix_fmt = format;
    enc->time_base = {1, 100};
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(out.get(), nullptr);
    avcodec_parameters_from_context(st->codecpar, enc.get());
    st->time_base = enc->time_base;
    if (avio_open(&out->pb, url.constData(), AVIO_FLAG_WRITE) < 0) return false;
    AVDictionary* opts = nullptr;
    if (configure) configure(out.get(), &opts);
    const int header = avformat_write_header(out.get(), &opts);
    av_dict_free(&opts);
    if (header < 0) return false;
    Packet pkt(av_packet_alloc());
    int64_t pts = 0;
    QList<int> pending = durations;
    auto drain = [&] {
        while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = 0;
            av_interleaved_write_frame(out.get(), pkt.get());
        }
    };
    for (int i = 0; i < frames.size(); ++i) {
        Frame f = toFrame(frames[i], format);
        if (!f) return false;
        f->pts = pts;
        f->pkt_duration = durations.value(i, 4);
        pts += durations.value(i, 4);
        if (avcodec_send_frame(enc.get(), f.get()) < 0) return false;
        drain();
    }
    avcodec_send_frame(enc.get(), nullptr);
    drain();
    return av_write_trailer(out.get()) >= 0;
}

}  // namespace

Picture Picture::filled(int width, int height, std::uint32_t rgba) {
    Picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.set(x, y, rgba);
    return p;
}

Picture Picture::split(int width, int height, std::uint32_t left, std::uint32_t right) {
    Picture p = filled(width, height, left);
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x) p.set(x, y, right);
    return p;
}

void Picture::set(int x, int y, std::uint32_t v) {
    uint8_t* px = &rgba[(size_t(y) * width + x) * 4];
    px[0] = uint8_t(v >> 24);
    px[1] = uint8_t(v >> 16);
    px[2] = uint8_t(v >> 8);
    px[3] = uint8_t(v);
}

std::uint32_t Picture::at(int x, int y) const {
    const uint8_t* px = &rgba[(size_t(y) * width + x) * 4];
    return (std::uint32_t(px[0]) << 24) | (std::uint32_t(px[1]) << 16) | (std::uint32_t(px[2]) << 8) | px[3];
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

bool writePNG(const QString& path, const Picture& picture, bool withAlpha) {
    const auto data = encodeStill("png", withAlpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, picture);
    return data && writeFile(path, *data);
}

bool writeJPEG(const QString& path, const Picture& picture) {
    const auto data = encodeStill("mjpeg", AV_PIX_FMT_YUVJ420P, picture);
    return data && writeFile(path, *data);
}

QByteArray withExifOrientation(const QByteArray& jpeg, int orientation) {
    // "Exif\0\0", a big-endian TIFF header and one IFD with the Orientation tag (0x0112, SHORT).
    QByteArray app1("Exif\0\0MM\0\x2a", 10);
    putBE32(app1, 8);
    putBE16(app1, 1);
    putBE16(app1, 0x0112);
    putBE16(app1, 3);
    putBE32(app1, 1);
    putBE16(app1, std::uint16_t(orientation));
    putBE16(app1, 0);
    putBE32(app1, 0);
    QByteArray segment("\xff\xe1", 2);
    putBE16(segment, std::uint16_t(app1.size() + 2));
    segment.append(app1);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

namespace {
heif_image* heifImageOf(const Picture& picture, bool withAlpha) {
    heif_image* image = nullptr;
    heif_image_create(picture.width, picture.height, heif_colorspace_RGB,
                      withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int bpp = withAlpha ? 4 : 3;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            std::memcpy(plane + size_t(y) * stride + size_t(x) * bpp,
                        &picture.rgba[(size_t(y) * picture.width + x) * 4], size_t(bpp));
    return image;
}
}  // namespace

bool writeHEIC(const QString& path, const Picture& picture, int orientation, bool withAlpha, const Picture* thumbnail,
               int thumbnailBox) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    // 4:2:0, as cameras write it (the encoder's default keeps full chroma).
    heif_encoder_set_parameter_string(encoder, "chroma", "420");
    heif_image* image = heifImageOf(picture, withAlpha);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* handle = nullptr;
    heif_error e = heif_context_encode_image(ctx, image, encoder, options, &handle);
    heif_image_release(image);
    if (e.code == heif_error_Ok && thumbnail) {
        heif_image* small = heifImageOf(*thumbnail, withAlpha);
        heif_image_handle* thumbHandle = nullptr;
        e = heif_context_encode_thumbnail(ctx, small, handle, encoder, options, thumbnailBox, &thumbHandle);
        if (e.code == heif_error_Ok && !thumbHandle) e.code = heif_error_Usage_error;  // none was made
        if (thumbHandle) heif_image_handle_release(thumbHandle);
        heif_image_release(small);
    }
    if (handle) heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    bool ok = e.code == heif_error_Ok &&
              heif_context_write_to_file(ctx, QFile::encodeName(path).constData()).code == heif_error_Ok;
    heif_context_free(ctx);
    return ok;
}

bool writeAPNG(const QString& path, const QList<Picture>& frames, const QList<int>& delays, int plays) {
    return writeAnimation(
        path, "apng", "apng", AV_PIX_FMT_RGBA, frames, delays,
        [plays](AVFormatContext* out, AVDictionary**) { av_opt_set_int(out->priv_data, "plays", plays, 0); });
}

bool writeAnimatedGIF(const QString& path, const QList<Picture>& frames, int delay) {
    QList<int> delays;
    for (int i = 0; i < frames.size(); ++i) delays << delay;
    return writeAnimation(path, "gif", "gif", AV_PIX_FMT_RGB8, frames, delays, nullptr);
}

bool writeStillGIF(const QString& path, const Picture& picture) {
    std::vector<std::uint32_t> colours;  // index 0: transparent
    std::vector<GifByteType> indices(size_t(picture.width) * picture.height);
    bool transparent = false;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const std::uint32_t v = picture.at(x, y);
            GifByteType index = 0;
            if ((v & 0xff) < 128) {
                transparent = true;
            } else {
                const std::uint32_t rgb = v >> 8;
                auto it = std::find(colours.begin(), colours.end(), rgb);
                if (it == colours.end()) {
                    if (colours.size() >= 255) return false;
                    colours.push_back(rgb);
                    it = colours.end() - 1;
                }
                index = GifByteType(1 + (it - colours.begin()));
            }
            indices[size_t(y) * picture.width + x] = index;
        }
    GifColorType palette[256] = {};
    for (size_t i = 0; i < colours.size(); ++i)
        palette[i + 1] = {GifByteType(colours[i] >> 16), GifByteType(colours[i] >> 8), GifByteType(colours[i])};
    ColorMapObject* map = GifMakeMapObject(256, palette);
    int err = 0;
    GifFileType* gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &err);
    if (!gif) {
        GifFreeMapObject(map);
        return false;
    }
    bool ok = EGifPutScreenDesc(gif, picture.width, picture.height, 8, 0, map) != GIF_ERROR;
    if (ok && transparent) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = 0;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, picture.width, picture.height, false, nullptr) != GIF_ERROR;
    for (int y = 0; ok && y < picture.height; ++y)
        ok = EGifPutLine(gif, indices.data() + size_t(y) * picture.width, picture.width) != GIF_ERROR;
    ok = EGifCloseFile(gif, &err) != GIF_ERROR && ok;
    GifFreeMapObject(map);
    return ok;
}

QByteArray pngFromChunks(const QList<Chunk>& chunks) {
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    for (const Chunk& c : chunks) {
        putBE32(out, c.declaredLength.value_or(std::uint32_t(c.data.size())));
        const QByteArray body = c.type + c.data;
        out.append(body);
        const std::uint32_t crc =
            av_crc(table, 0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(body.constData()), size_t(body.size())) ^
            0xFFFFFFFFu;
        putBE32(out, crc);
    }
    return out;
}

QByteArray ihdr(std::uint32_t width, std::uint32_t height, int colourType) {
    QByteArray d;
    putBE32(d, width);
    putBE32(d, height);
    d.append(char(8)).append(char(colourType)).append(char(0)).append(char(0)).append(char(0));
    return d;
}

QByteArray actl(std::uint32_t frames, std::uint32_t plays) {
    QByteArray d;
    putBE32(d, frames);
    putBE32(d, plays);
    return d;
}

QByteArray fctl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint16_t num,
                std::uint16_t den) {
    QByteArray d;
    putBE32(d, sequence);
    putBE32(d, width);
    putBE32(d, height);
    putBE32(d, 0);
    putBE32(d, 0);
    putBE16(d, num);
    putBE16(d, den);
    d.append(char(0)).append(char(0));
    return d;
}

bool writeVideo(const QString& path, const VideoSpec& spec) {
    AVFormatContext* raw = nullptr;
    const QByteArray url = fileUrl(path);
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, QFile::encodeName(path).constData()) < 0) return false;
    Output out(raw);
    const AVCodec* vcodec = avcodec_find_encoder_by_name(spec.hdr10 ? "libx265" : "libx264");
    if (!vcodec) return false;
    Codec venc(avcodec_alloc_context3(vcodec));
    venc->width = spec.width;
    venc->height = spec.height;
    venc->pix_fmt = spec.hdr10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    venc->time_base = {spec.fpsDen, spec.fpsNum};
    venc->framerate = {spec.fpsNum, spec.fpsDen};
    venc->gop_size = 30;
    if (spec.hdr10) {
        venc->color_primaries = AVCOL_PRI_BT2020;
        venc->color_trc = AVCOL_TRC_SMPTE2084;
        venc->colorspace = AVCOL_SPC_BT2020_NCL;
        venc->color_range = AVCOL_RANGE_MPEG;
    }
    if (out->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* vopts = nullptr;
    av_dict_set(&vopts, "preset", "ultrafast", 0);
    if (spec.hdr10) av_dict_set(&vopts, "x265-params", "log-level=none", 0);
    const int vrc = avcodec_open2(venc.get(), vcodec, &vopts);
    av_dict_free(&vopts);
    if (vrc < 0) return false;
    AVStream* vs = avformat_new_stream(out.get(), nullptr);
    avcodec_parameters_from_context(vs->codecpar, venc.get());
    vs->time_base = venc->time_base;
    if (spec.rotationClockwise % 360 != 0) {
        auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, 36));
        // This FFmpeg's MP4 writer stores the matrix mirrored (its reader, like players, reads a
        // matrix of -90 degrees as "turn clockwise"), so the angle is written with its sign flipped.
        av_display_rotation_set(matrix, double(spec.rotationClockwise));
    }

    Codec aenc;
    AVStream* as = nullptr;
    if (spec.withAudio) {
        const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        aenc.reset(avcodec_alloc_context3(acodec));
        aenc->sample_rate = 44100;
        av_channel_layout_default(&aenc->ch_layout, 2);
        aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc->bit_rate = 96000;
        aenc->time_base = {1, 44100};
        if (out->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(aenc.get(), acodec, nullptr) < 0) return false;
        as = avformat_new_stream(out.get(), nullptr);
        avcodec_parameters_from_context(as->codecpar, aenc.get());
        as->time_base = aenc->time_base;
    }
    if (avio_open(&out->pb, url.constData(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(out.get(), nullptr) < 0) return false;

    Packet pkt(av_packet_alloc());
    auto drain = [&](AVCodecContext* enc, AVStream* st) {
        while (avcodec_receive_packet(enc, pkt.get()) >= 0) {
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            av_interleaved_write_frame(out.get(), pkt.get());
        }
    };
    const int frameCount = int(std::lround(spec.seconds * spec.fpsNum / spec.fpsDen));
    const int audioFrames =
        spec.withAudio ? int(std::ceil((spec.seconds - spec.audioStartSeconds) * 44100 / 1024.0)) : 0;
    const int64_t audioOffset = std::llround(spec.audioStartSeconds * 44100);
    int a = 0;
    for (int i = 0; i < frameCount; ++i) {
        Picture p;
        if (spec.frame) {
            p = spec.frame(i);
        } else {
            p = Picture::filled(spec.width, spec.height, 0x204060ff);
            const int bar = (i * 7) % std::max(1, spec.width - 16);
            for (int y = 0; y < spec.height; ++y)
                for (int x = 0; x < spec.width; ++x) {
                    const uint8_t g = uint8_t((x * 255) / std::max(1, spec.width - 1));
                    p.set(x, y,
                          x >= bar && x < bar + 16 ? 0xf0f0f0ff
                                                   : (std::uint32_t(g) << 16) | 0x300000ff | (uint32_t(y & 0xff) << 8));
                }
        }
        Frame f = toFrame(p, venc->pix_fmt);
        if (!f) return false;
        f->pts = i;
        if (avcodec_send_frame(venc.get(), f.get()) < 0) return false;
        drain(venc.get(), vs);
        // Audio alongside, up to the same time.
        while (a < audioFrames &&
               (double(a) * 1024 + double(audioOffset)) / 44100 <= double(i + 1) * spec.fpsDen / spec.fpsNum) {
            Frame af(av_frame_alloc());
            af->nb_samples = aenc->frame_size;
            af->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&af->ch_layout, &aenc->ch_layout);
            af->sample_rate = 44100;
            av_frame_get_buffer(af.get(), 0);
            for (int c = 0; c < 2; ++c) {
                auto* s = reinterpret_cast<float*>(af->data[c]);
                for (int n = 0; n < af->nb_samples; ++n)
                    s[n] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(a * 1024 + n) / 44100.0));
            }
            af->pts = int64_t(a) * 1024 + audioOffset;
            avcodec_send_frame(aenc.get(), af.get());
            drain(aenc.get(), as);
            ++a;
        }
    }
    avcodec_send_frame(venc.get(), nullptr);
    drain(venc.get(), vs);
    if (aenc) {
        avcodec_send_frame(aenc.get(), nullptr);
        drain(aenc.get(), as);
    }
    return av_write_trailer(out.get()) >= 0;
}

bool writeAudio(const QString& path, const AudioSpec& spec) {
    AVFormatContext* raw = nullptr;
    const QByteArray url = fileUrl(path);
    if (avformat_alloc_output_context2(&raw, nullptr, spec.muxer.constData(), url.constData()) < 0) return false;
    Output out(raw);
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.codec.constData());
    if (!codec) return false;
    Codec enc(avcodec_alloc_context3(codec));
    enc->sample_rate = spec.sampleRate;
    av_channel_layout_default(&enc->ch_layout, spec.channels);
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    enc->time_base = {1, spec.sampleRate};
    if (spec.bitRate > 0) enc->bit_rate = spec.bitRate;
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(out.get(), nullptr);
    avcodec_parameters_from_context(st->codecpar, enc.get());
    st->time_base = enc->time_base;
    if (avio_open(&out->pb, url.constData(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(out.get(), nullptr) < 0) return false;
    Packet pkt(av_packet_alloc());
    auto drain = [&] {
        while (avcodec_receive_packet(enc.get(), pkt.get()) >= 0) {
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = 0;
            av_interleaved_write_frame(out.get(), pkt.get());
        }
    };
    const int frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
    const int64_t total = int64_t(std::llround(spec.seconds * spec.sampleRate));
    for (int64_t done = 0; done < total; done += frameSize) {
        Frame f(av_frame_alloc());
        f->nb_samples = int(std::min<int64_t>(frameSize, total - done));
        if (enc->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) f->nb_samples = frameSize;
        f->format = enc->sample_fmt;
        av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
        f->sample_rate = spec.sampleRate;
        av_frame_get_buffer(f.get(), 0);
        const bool planar = av_sample_fmt_is_planar(enc->sample_fmt);
        for (int n = 0; n < f->nb_samples; ++n) {
            const double v = 0.3 * std::sin(2 * M_PI * 440.0 * double(done + n) / spec.sampleRate);
            for (int c = 0; c < spec.channels; ++c) {
                const int plane = planar ? c : 0;
                const int idx = planar ? n : n * spec.channels + c;
                switch (enc->sample_fmt) {
                case AV_SAMPLE_FMT_S16:
                case AV_SAMPLE_FMT_S16P: reinterpret_cast<int16_t*>(f->data[plane])[idx] = int16_t(v * 32767); break;
                case AV_SAMPLE_FMT_FLT:
                case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(f->data[plane])[idx] = float(v); break;
                default: break;
                }
            }
        }
        f->pts = done;
        if (avcodec_send_frame(enc.get(), f.get()) < 0) return false;
        drain();
    }
    avcodec_send_frame(enc.get(), nullptr);
    drain();
    return av_write_trailer(out.get()) >= 0;
}

const StreamProbe* MediaProbe::first(const QString& type) const {
    for (const StreamProbe& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

std::optional<MediaProbe> probe(const QString& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, fileUrl(path).constData(), nullptr, nullptr) < 0) return std::nullopt;
    Input in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return std::nullopt;
    MediaProbe result;
    result.format = QString::fromUtf8(in->iformat->name);
    result.duration = in->duration != AV_NOPTS_VALUE ? double(in->duration) / AV_TIME_BASE : 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        const AVCodecParameters* par = st->codecpar;
        StreamProbe s;
        s.type = par->codec_type == AVMEDIA_TYPE_VIDEO   ? "video"
                 : par->codec_type == AVMEDIA_TYPE_AUDIO ? "audio"
                                                         : "other";
        s.codec = QString::fromUtf8(avcodec_get_name(par->codec_id));
        s.width = par->width;
        s.height = par->height;
        s.sampleRate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.bitRate = par->bit_rate;
        if (const char* p = avcodec_profile_name(par->codec_id, par->profile)) s.profile = QString::fromUtf8(p);
        if (const char* t = av_color_transfer_name(par->color_trc)) s.colorTransfer = QString::fromUtf8(t);
        if (st->start_time != AV_NOPTS_VALUE) s.startSeconds = double(st->start_time) * av_q2d(st->time_base);
        if (const auto* m =
                reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)))
            s.rotationClockwise = (int(std::lround(-av_display_rotation_get(m))) % 360 + 360) % 360;
        result.streams << s;
    }
    Packet pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        StreamProbe& s = result.streams[pkt->stream_index];
        ++s.packets;
        const double d = double(pkt->duration) * av_q2d(in->streams[pkt->stream_index]->time_base);
        s.seconds += d;
        s.packetDurations << d;
        s.packetSizes << pkt->size;
        s.packetFirstBytes << (pkt->size > 0 ? int(pkt->data[0]) : -1);
        av_packet_unref(pkt.get());
    }
    return result;
}

std::optional<Picture> decodeFirstPicture(const QString& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, fileUrl(path).constData(), nullptr, nullptr) < 0) return std::nullopt;
    Input in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return std::nullopt;
    const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(in->streams[index]->codecpar->codec_id);
    Codec dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), in->streams[index]->codecpar);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;
    Packet pkt(av_packet_alloc());
    Frame frame(av_frame_alloc());
    bool got = false;
    while (!got && av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(dec.get(), pkt.get());
            got = avcodec_receive_frame(dec.get(), frame.get()) >= 0;
        }
        av_packet_unref(pkt.get());
    }
    if (!got) {
        avcodec_send_packet(dec.get(), nullptr);
        got = avcodec_receive_frame(dec.get(), frame.get()) >= 0;
    }
    if (!got) return std::nullopt;
    Picture p;
    p.width = frame->width;
    p.height = frame->height;
    p.rgba.resize(size_t(p.width) * p.height * 4 + 256);  // the scaler may write past the end
    SwsContext* sws = sws_getContext(p.width, p.height, AVPixelFormat(frame->format), p.width, p.height,
                                     AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {p.rgba.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {p.width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, p.height, dst, stride);
    sws_freeContext(sws);
    p.rgba.resize(size_t(p.width) * p.height * 4);
    return p;
}

double cafDescriptionSampleRate(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // "caff", version and flags, then the "desc" chunk: type, 64-bit size, then the rate.
    const QByteArray head = f.read(28);
    if (head.size() < 28 || head.mid(0, 4) != "caff" || head.mid(8, 4) != "desc") return 0;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | std::uint8_t(head[20 + i]);
    double rate = 0;
    std::memcpy(&rate, &bits, 8);
    return rate;
}

namespace {
std::uint64_t readBig(const QByteArray& d, int at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | std::uint8_t(d[at + i]);
    return v;
}
void writeBig(QByteArray& d, int at, int bytes, std::uint64_t v) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) d[at + i] = char(v & 0xff);
}
}  // namespace

bool declareCafSampleRate(const QString& path, double rate) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray data = f.readAll();
    f.close();
    const double old = cafDescriptionSampleRate(path);
    if (old <= 0 || data.size() < 52) return false;
    const double scale = rate / old;
    auto scaled = [&](std::uint64_t v) { return std::uint64_t(std::llround(double(v) * scale)); };
    std::uint64_t bits = 0;
    std::memcpy(&bits, &rate, 8);
    writeBig(data, 20, 8, bits);
    writeBig(data, 40, 4, scaled(readBig(data, 40, 4)));  // frames per packet
    // The packet table: packets (64 bits), valid frames (64), priming (32), remainder (32).
    const int pakt = data.indexOf("pakt", 28);
    if (pakt > 0 && pakt + 12 + 24 <= data.size()) {
        const int at = pakt + 12;
        writeBig(data, at + 8, 8, scaled(readBig(data, at + 8, 8)));
        writeBig(data, at + 16, 4, scaled(readBig(data, at + 16, 4)));
        writeBig(data, at + 20, 4, scaled(readBig(data, at + 20, 4)));
    }
    return writeFile(path, data);
}

int gifLoopCount(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray data = f.readAll();
    const int at = data.indexOf("NETSCAPE2.0");
    if (at < 0 || at + 15 > data.size()) return -1;
    // NETSCAPE2.0, then a 3-byte sub-block: 0x03 0x01 lo hi
    return std::uint8_t(data[at + 13]) | (std::uint8_t(data[at + 14]) << 8);
}

double brightness(const Picture& p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t v = p.at(x, y);
            sum += ((v >> 24) & 0xff) * 0.299 + ((v >> 16) & 0xff) * 0.587 + ((v >> 8) & 0xff) * 0.114;
            ++n;
        }
    return n ? sum / n : 0;
}

}  // namespace media_fixtures

namespace media_fixtures {

bool patchFrameDelays(const QString& path, const QList<QPair<int, int>>& delays) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray data = f.readAll();
    f.close();
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    qsizetype p = 8;
    int frame = 0;
    while (p + 12 <= data.size()) {
        auto* b = reinterpret_cast<uint8_t*>(data.data());
        const std::uint32_t length = (std::uint32_t(b[p]) << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3];
        if (data.mid(p + 4, 4) == "fcTL" && frame < delays.size()) {
            const qsizetype d = p + 8;
            b[d + 20] = uint8_t(delays[frame].first >> 8);
            b[d + 21] = uint8_t(delays[frame].first);
            b[d + 22] = uint8_t(delays[frame].second >> 8);
            b[d + 23] = uint8_t(delays[frame].second);
            const std::uint32_t crc = av_crc(table, 0xFFFFFFFFu, b + p + 4, length + 4) ^ 0xFFFFFFFFu;
            b[d + length] = uint8_t(crc >> 24);
            b[d + length + 1] = uint8_t(crc >> 16);
            b[d + length + 2] = uint8_t(crc >> 8);
            b[d + length + 3] = uint8_t(crc);
            ++frame;
        }
        p += qsizetype(length) + 12;
    }
    return writeFile(path, data);
}

std::optional<Picture> decodeHEIC(const QString& path) {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    std::optional<Picture> out;
    if (heif_context_read_from_file(ctx, QFile::encodeName(path).constData(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
            heif_error_Ok) {
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        Picture p;
        p.width = heif_image_get_width(image, heif_channel_interleaved);
        p.height = heif_image_get_height(image, heif_channel_interleaved);
        p.rgba.resize(size_t(p.width) * p.height * 4);
        for (int y = 0; y < p.height; ++y)
            std::memcpy(p.rgba.data() + size_t(y) * p.width * 4, plane + size_t(y) * stride, size_t(p.width) * 4);
        out = std::move(p);
    }
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
}

}  // namespace media_fixtures
