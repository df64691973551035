#include "platform/media/module/ffmpeg_support.h"

#include "platform/media/media_support.h"

#include <QFile>
#include <QSet>

#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace media {
namespace {
// FFmpeg's own chatter goes to standard error; our log carries what matters.
[[maybe_unused]] const bool kQuietLibraries = (av_log_set_level(AV_LOG_FATAL), true);

int interruptCallback(void* opaque) { return static_cast<const Deadline*>(opaque)->expired() ? 1 : 0; }

}  // namespace

AVIOInterruptCB interruptFor(const Deadline& deadline) {
    return {&interruptCallback, const_cast<Deadline*>(&deadline)};
}

QString avErrorText(int code) {
    if (code == AVERROR_EXIT) return timeLimitText();
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

void FormatOutputDeleter::operator()(AVFormatContext* c) const {
    if (!c) return;
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
}

namespace {

const QSet<QString>& allowedReaders(InputKind kind) {
    // The MP4/QuickTime reader's name is "mov,mp4,m4a,3gp,3g2,mj2": any of its parts matches.
    static const QSet<QString> images = {"png_pipe", "apng", "jpeg_pipe", "gif", "tiff_pipe", "bmp_pipe", "webp_pipe"};
    static const QSet<QString> video = {"mov", "mpeg", "mpegts", "mpegvideo"};
    static const QSet<QString> audio = {"caf", "wav", "w64", "aiff", "mov", "mp3", "aac", "ogg", "flac", "amr"};
    switch (kind) {
    case InputKind::image: return images;
    case InputKind::video: return video;
    case InputKind::audio: break;
    }
    return audio;
}

bool readerAllowed(const AVInputFormat* format, InputKind kind) {
    const QSet<QString>& allowed = allowedReaders(kind);
    for (const QString& part : QString::fromUtf8(format->name).split(QLatin1Char(',')))
        if (allowed.contains(part)) return true;
    return false;
}

}  // namespace

InputPtr openInput(const QString& path, InputKind kind, const Deadline& deadline, std::int64_t maxPixels,
                   QString* error, std::vector<int>* headerSampleRates) {
    // Opening a pipe or a device for reading may block for good (a pipe waits for its writer).
    if (!isRegularFile(path)) {
        if (error) *error = QStringLiteral("not a regular file");
        return {};
    }
    // "file:" keeps a name such as "a:b.mov" from being read as a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    // Tell the format from the content: the probe is given no name, so no extension counts.
    const AVInputFormat* format = nullptr;
    {
        AVIOInterruptCB interrupt = interruptFor(deadline);
        AVIOContext* pb = nullptr;
        int rc = avio_open2(&pb, url.constData(), AVIO_FLAG_READ, &interrupt, nullptr);
        if (rc >= 0) {
            rc = av_probe_input_buffer2(pb, &format, "", nullptr, 0, 0);
            avio_closep(&pb);
        }
        if (rc < 0 || !format) {
            if (error) *error = avErrorText(rc < 0 ? rc : AVERROR_INVALIDDATA);
            return {};
        }
        if (!readerAllowed(format, kind)) {
            if (error) *error = QStringLiteral("unsupported format ") + QString::fromUtf8(format->name);
            return {};
        }
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        if (error) *error = avErrorText(AVERROR(ENOMEM));
        return {};
    }
    raw->interrupt_callback = interruptFor(deadline);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);  // nothing a file names is fetched
    int rc = avformat_open_input(&raw, url.constData(), format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};  // avformat_open_input frees the context on failure
    }
    InputPtr input(raw);
    if (headerSampleRates) {
        headerSampleRates->clear();
        for (unsigned i = 0; i < input->nb_streams; ++i)
            headerSampleRates->push_back(input->streams[i]->codecpar->sample_rate);
    }
    // Stream probing may decode a frame: keep huge pictures from being allocated there too.
    std::vector<AVDictionary*> streamOptions(input->nb_streams, nullptr);
    // One thread: the probe's decoder stays open with the input, and every frame thread of it
    // would hold pictures of its own until then.
    for (auto& o : streamOptions) {
        av_dict_set_int(&o, "max_pixels", maxPixels, 0);
        av_dict_set(&o, "threads", "1", 0);
    }
    rc = avformat_find_stream_info(input.get(), streamOptions.empty() ? nullptr : streamOptions.data());
    for (auto& o : streamOptions) av_dict_free(&o);
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};
    }
    if (deadline.expired()) {
        if (error) *error = timeLimitText();
        return {};
    }
    return input;
}

CodecPtr openDecoder(AVFormatContext* input, int index, std::int64_t maxPixels, QString* error, int errorRecognition,
                     int threads) {
    AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        if (error)
            *error =
                QStringLiteral("no decoder for ") + QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id));
        return {};
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        if (error) *error = avErrorText(AVERROR(ENOMEM));
        return {};
    }
    int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    if (rc >= 0) {
        ctx->pkt_timebase = stream->time_base;
        ctx->max_pixels = maxPixels;
        ctx->err_recognition |= errorRecognition;
        ctx->thread_count = threads;  // 0: as many as useful
        rc = avcodec_open2(ctx.get(), codec, nullptr);
    }
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};
    }
    return ctx;
}

OutputPtr openOutput(const QString& path, const char* muxer, const Deadline& deadline, QString* error) {
    const QByteArray url = "file:" + QFile::encodeName(path);
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, muxer, url.constData());
    if (rc < 0 || !raw) {
        if (error) *error = avErrorText(rc < 0 ? rc : AVERROR(ENOMEM));
        return {};
    }
    OutputPtr out(raw);
    out->interrupt_callback = interruptFor(deadline);
    rc = avio_open2(&out->pb, url.constData(), AVIO_FLAG_WRITE, &out->interrupt_callback, nullptr);
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};
    }
    return out;
}

}  // namespace media
