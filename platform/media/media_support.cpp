#include "platform/media/media_support.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <functional>

#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace media {
namespace {
// FFmpeg's own chatter goes to standard error; our log carries what matters.
[[maybe_unused]] const bool kQuietLibraries = (av_log_set_level(AV_LOG_FATAL), true);
}  // namespace

int Deadline::interruptCallback(void* opaque) {
    return static_cast<const Deadline*>(opaque)->expired() ? 1 : 0;
}

QString avErrorText(int code) {
    if (code == AVERROR_EXIT) return timeLimitText();
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

QString timeLimitText() { return QStringLiteral("The conversion ran out of time"); }

QString newUuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString sourceStem(const QString& sourcePath) {
    const QString name = QFileInfo(sourcePath).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot (".profile") is a name, not an extension.
    return dot > 0 ? name.left(dot) : name;
}

qint64 fileSizeOrZero(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

bool fileExists(const QString& path) { return QFileInfo::exists(path); }

void removeQuietly(const QString& path) {
    if (!path.isEmpty()) QFile::remove(path);
}

QString outputDirectory(QString* error) {
    return platform::paths::privateTemporaryDirectory(QStringLiteral("media"), error);
}

QString reserveOutputFile(const std::function<QString()>& makeName, QString* error) {
    const QString dir = outputDirectory(error);
    if (dir.isEmpty()) return {};
    QString lastError;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(dir).filePath(makeName());
        const int fd = platform::files::openExclusive(path, &lastError);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    if (error) *error = lastError;
    return {};
}

QString freshOutputSubfolder(QString* error) {
    const QString dir = outputDirectory(error);
    if (dir.isEmpty()) return {};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(dir).filePath(newUuidText());
        if (QFileInfo::exists(path)) continue;
        // mkdir fails on an existing name, so the folder is new and ours.
        if (QDir().mkdir(path)) {
            if (platform::files::ensurePrivateDirectory(path, error)) return path;
            return {};
        }
    }
    if (error) *error = QStringLiteral("cannot create a private output folder");
    return {};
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
                   QString* error) {
    // "file:" keeps a name such as "a:b.mov" from being read as a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    // Tell the format from the content: the probe is given no name, so no extension counts.
    const AVInputFormat* format = nullptr;
    {
        AVIOInterruptCB interrupt = deadline.interrupt();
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
    raw->interrupt_callback = deadline.interrupt();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);  // nothing a file names is fetched
    int rc = avformat_open_input(&raw, url.constData(), format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};  // avformat_open_input frees the context on failure
    }
    InputPtr input(raw);
    // Stream probing may decode a frame: keep huge pictures from being allocated there too.
    std::vector<AVDictionary*> streamOptions(input->nb_streams, nullptr);
    for (auto& o : streamOptions) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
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

CodecPtr openDecoder(AVFormatContext* input, int index, std::int64_t maxPixels, QString* error) {
    AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        if (error) *error = QStringLiteral("no decoder for ") + QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id));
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
        ctx->thread_count = 0;  // as many as useful
        rc = avcodec_open2(ctx.get(), codec, nullptr);
    }
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return {};
    }
    return ctx;
}

}  // namespace media
