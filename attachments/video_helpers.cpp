#include "attachments/video_helpers.h"

#include "platform/media/media_support.h"
#include "logging/scribe_center.h"

#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QtConcurrent/QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

using media::Deadline;

const QString kTranscode = QStringLiteral("VideoHelpers.transcode() - ");
const QString kPass = QStringLiteral("VideoHelpers.encodePass() - ");

// Reader and writer states, numbered as the platform numbers them.
enum Status { unknown = 0, running = 1, completed = 2, failed = 3, cancelled = 4 };

struct Source {
    QString path;
    int videoIndex = -1;
    int audioIndex = -1;
    double naturalWidth = 0;
    double naturalHeight = 0;
    VideoHelpers::Transform transform;
    int quarterTurns = 0;  // clockwise quarter turns that make the picture upright
    double nominalFrameRate = 0;
};

VideoHelpers::Transform transformFromDisplayMatrix(const int32_t* m) {
    if (!m) return {};
    // 16.16 fixed point for a, b, c, d, tx, ty.
    return {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
}

int quarterTurnsOf(const int32_t* m) {
    if (!m) return 0;
    const double ccw = av_display_rotation_get(m);  // counter-clockwise degrees
    if (std::isnan(ccw)) return 0;
    const int cw = int(std::lround(-ccw / 90.0)) % 4;
    return (cw + 4) % 4;
}

QString shortestNumber(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

bool isHdrTransfer(int trc) { return trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_ARIB_STD_B67; }

// One encode pass: demux and decode the source, turn, scale and pace the picture through a
// filter graph, encode H.264 and AAC, and mux an MP4 laid out for progressive download.
class EncodePass {
public:
    EncodePass(const Source& src, double duration, int64_t videoBitrate, int64_t audioBitrate, int maxDimension,
               const MediaTuning& tuning)
        : m_src(src), m_duration(duration), m_videoBitrate(videoBitrate), m_audioBitrate(audioBitrate),
          m_maxDimension(maxDimension), m_tuning(tuning), m_deadline(tuning.videoPassTimeLimit) {}

    std::optional<VideoHelpers::PassResult> run();

private:
    bool openReader(QString* error);
    bool setUpVideo(QString* error);
    bool setUpAudio();
    bool openWriter(QString* error);
    bool pump();
    bool feedVideo(AVFrame* frame);
    bool feedAudio(AVFrame* frame);
    bool drainVideoGraph(bool flush);
    bool drainAudioGraph(bool flush);
    bool writeEncoded(AVCodecContext* enc, AVStream* stream, AVRational sourceBase);
    void failReader(const QString& text) {
        if (m_readerStatus != failed) m_readerError = text;
        m_readerStatus = failed;
    }
    void failWriter(const QString& text) {
        if (m_writerStatus != failed) m_writerError = text;
        m_writerStatus = failed;
    }

    const Source& m_src;
    double m_duration;
    int64_t m_videoBitrate;
    int64_t m_audioBitrate;
    int m_maxDimension;
    const MediaTuning& m_tuning;
    Deadline m_deadline;

    QString m_output;
    media::InputPtr m_in;
    media::CodecPtr m_videoDec, m_audioDec, m_videoEnc, m_audioEnc;
    media::GraphPtr m_videoGraph, m_audioGraph;
    AVFilterContext* m_vsrc = nullptr;
    AVFilterContext* m_vsink = nullptr;
    AVFilterContext* m_asrc = nullptr;
    AVFilterContext* m_asink = nullptr;
    media::OutputPtr m_out;
    AVStream* m_videoOut = nullptr;
    AVStream* m_audioOut = nullptr;
    VideoHelpers::PictureSize m_size;
    int m_rate = 30;
    bool m_hasAudio = false;
    int64_t m_videoStart = AV_NOPTS_VALUE;
    int64_t m_audioStart = AV_NOPTS_VALUE;
    int64_t m_audioSamples = 0;
    Status m_readerStatus = unknown;
    Status m_writerStatus = unknown;
    QString m_readerError, m_writerError;
    media::PacketPtr m_packet{av_packet_alloc()};
    media::FramePtr m_frame{av_frame_alloc()};
    media::FramePtr m_filtered{av_frame_alloc()};
};

bool EncodePass::openReader(QString* error) {
    m_in = media::openInput(m_src.path, media::InputKind::video, m_deadline, std::numeric_limits<int>::max(), error);
    return bool(m_in);
}

bool EncodePass::setUpVideo(QString* error) {
    m_videoDec = media::openDecoder(m_in.get(), m_src.videoIndex, std::numeric_limits<int>::max(), error);
    if (!m_videoDec) return false;
    AVStream* st = m_in->streams[m_src.videoIndex];
    m_size = VideoHelpers::outputSize(m_src.naturalWidth, m_src.naturalHeight, m_src.transform, m_maxDimension,
                                      m_tuning);
    m_rate = VideoHelpers::frameRateFor(m_src.nominalFrameRate, m_tuning);

    m_videoGraph.reset(avfilter_graph_alloc());
    if (!m_videoGraph) return false;
    const AVRational sar = m_videoDec->sample_aspect_ratio.num > 0 ? m_videoDec->sample_aspect_ratio : AVRational{1, 1};
    const QByteArray args = QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=%4/%5:pixel_aspect=%6/%7")
                                .arg(m_videoDec->width)
                                .arg(m_videoDec->height)
                                .arg(int(m_videoDec->pix_fmt))
                                .arg(st->time_base.num)
                                .arg(st->time_base.den)
                                .arg(sar.num)
                                .arg(sar.den)
                                .toUtf8();
    if (avfilter_graph_create_filter(&m_vsrc, avfilter_get_by_name("buffer"), "in", args.constData(), nullptr,
                                     m_videoGraph.get()) < 0 ||
        avfilter_graph_create_filter(&m_vsink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     m_videoGraph.get()) < 0) {
        if (error) *error = QStringLiteral("cannot build the picture pipeline");
        return false;
    }
    // Pace first (drops frames before any pixel work), then scale to the pre-rotation size,
    // then turn upright; HDR is tone-mapped to SDR BT.709 at the output size.
    const bool sideways = m_src.quarterTurns % 2 == 1;
    const int scaleW = sideways ? m_size.height : m_size.width;
    const int scaleH = sideways ? m_size.width : m_size.height;
    QString chain = QStringLiteral("fps=%1,scale=%2:%3:flags=bicubic").arg(m_rate).arg(scaleW).arg(scaleH);
    switch (m_src.quarterTurns) {
    case 1: chain += QStringLiteral(",transpose=clock"); break;
    case 2: chain += QStringLiteral(",hflip,vflip"); break;
    case 3: chain += QStringLiteral(",transpose=cclock"); break;
    default: break;
    }
    if (isHdrTransfer(m_videoDec->color_trc)) {
        chain += QStringLiteral(
            ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
            "zscale=t=bt709:m=bt709:r=tv");
    }
    chain += QStringLiteral(",setsar=1,format=yuv420p");

    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = m_vsrc;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = m_vsink;
    int rc = avfilter_graph_parse_ptr(m_videoGraph.get(), chain.toUtf8().constData(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (rc >= 0) rc = avfilter_graph_config(m_videoGraph.get(), nullptr);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    return true;
}

bool EncodePass::setUpAudio() {
    if (m_src.audioIndex < 0 || m_audioBitrate <= 0) return false;
    QString ignored;
    m_audioDec = media::openDecoder(m_in.get(), m_src.audioIndex, 0, &ignored);
    if (!m_audioDec) return false;
    if (m_audioDec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int n = m_audioDec->ch_layout.nb_channels;
        av_channel_layout_uninit(&m_audioDec->ch_layout);
        av_channel_layout_default(&m_audioDec->ch_layout, n);
    }
    char layout[128] = {};
    av_channel_layout_describe(&m_audioDec->ch_layout, layout, sizeof layout);
    const QByteArray args = QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                                .arg(m_audioDec->sample_rate)
                                .arg(QString::fromUtf8(av_get_sample_fmt_name(m_audioDec->sample_fmt)))
                                .arg(QString::fromUtf8(layout))
                                .toUtf8();
    m_audioGraph.reset(avfilter_graph_alloc());
    if (avfilter_graph_create_filter(&m_asrc, avfilter_get_by_name("abuffer"), "in", args.constData(), nullptr,
                                     m_audioGraph.get()) < 0 ||
        avfilter_graph_create_filter(&m_asink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     m_audioGraph.get()) < 0)
        return false;
    const QString chain = QStringLiteral("aresample=%1,aformat=sample_fmts=fltp:channel_layouts=%2")
                              .arg(m_tuning.videoAudioSampleRate)
                              .arg(m_tuning.videoAudioChannels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"));
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = m_asrc;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = m_asink;
    int rc = avfilter_graph_parse_ptr(m_audioGraph.get(), chain.toUtf8().constData(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (rc >= 0) rc = avfilter_graph_config(m_audioGraph.get(), nullptr);
    return rc >= 0;
}

bool EncodePass::openWriter(QString* error) {
    const QByteArray url = "file:" + QFile::encodeName(m_output);
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", url.constData());
    if (rc < 0 || !raw) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    m_out.reset(raw);
    m_out->interrupt_callback = m_deadline.interrupt();
    rc = avio_open2(&m_out->pb, url.constData(), AVIO_FLAG_WRITE, &m_out->interrupt_callback, nullptr);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    return true;
}

bool EncodePass::writeEncoded(AVCodecContext* enc, AVStream* stream, AVRational sourceBase) {
    for (;;) {
        const int rc = avcodec_receive_packet(enc, m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            failWriter(media::avErrorText(rc));
            return false;
        }
        av_packet_rescale_ts(m_packet.get(), sourceBase, stream->time_base);
        m_packet->stream_index = stream->index;
        const int w = av_interleaved_write_frame(m_out.get(), m_packet.get());
        if (w < 0) {
            failWriter(media::avErrorText(w));
            return false;
        }
    }
}

bool EncodePass::drainVideoGraph(bool flush) {
    if (flush && av_buffersrc_add_frame_flags(m_vsrc, nullptr, 0) < 0) {
        failReader(QStringLiteral("cannot flush the picture pipeline"));
        return false;
    }
    for (;;) {
        const int rc = av_buffersink_get_frame(m_vsink, m_filtered.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            failReader(media::avErrorText(rc));
            return false;
        }
        m_filtered->pict_type = AV_PICTURE_TYPE_NONE;
        const int s = avcodec_send_frame(m_videoEnc.get(), m_filtered.get());
        av_frame_unref(m_filtered.get());
        if (s < 0) {
            failWriter(media::avErrorText(s));
            return false;
        }
        if (!writeEncoded(m_videoEnc.get(), m_videoOut, m_videoEnc->time_base)) return false;
    }
    if (flush) {
        avcodec_send_frame(m_videoEnc.get(), nullptr);
        return writeEncoded(m_videoEnc.get(), m_videoOut, m_videoEnc->time_base);
    }
    return true;
}

bool EncodePass::drainAudioGraph(bool flush) {
    if (flush && av_buffersrc_add_frame_flags(m_asrc, nullptr, 0) < 0) {
        failReader(QStringLiteral("cannot flush the audio pipeline"));
        return false;
    }
    for (;;) {
        const int rc = av_buffersink_get_frame(m_asink, m_filtered.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            failReader(media::avErrorText(rc));
            return false;
        }
        // Audio runs on its own sample clock from zero.
        m_filtered->pts = m_audioSamples;
        m_audioSamples += m_filtered->nb_samples;
        const int s = avcodec_send_frame(m_audioEnc.get(), m_filtered.get());
        av_frame_unref(m_filtered.get());
        if (s < 0) {
            failWriter(media::avErrorText(s));
            return false;
        }
        if (!writeEncoded(m_audioEnc.get(), m_audioOut, m_audioEnc->time_base)) return false;
    }
    if (flush) {
        avcodec_send_frame(m_audioEnc.get(), nullptr);
        return writeEncoded(m_audioEnc.get(), m_audioOut, m_audioEnc->time_base);
    }
    return true;
}

bool EncodePass::feedVideo(AVFrame* frame) {
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame->pts;
    if (pts == AV_NOPTS_VALUE) pts = 0;
    if (m_videoStart == AV_NOPTS_VALUE) m_videoStart = pts;
    frame->pts = pts - m_videoStart;  // the timeline starts at zero
    const int rc = av_buffersrc_add_frame_flags(m_vsrc, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (rc < 0) {
        failReader(media::avErrorText(rc));
        return false;
    }
    return drainVideoGraph(false);
}

bool EncodePass::feedAudio(AVFrame* frame) {
    const int rc = av_buffersrc_add_frame_flags(m_asrc, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (rc < 0) {
        failReader(media::avErrorText(rc));
        return false;
    }
    return drainAudioGraph(false);
}

bool EncodePass::pump() {
    m_readerStatus = running;
    m_writerStatus = running;
    auto receiveAll = [&](AVCodecContext* dec, bool video) -> bool {
        for (;;) {
            const int rc = avcodec_receive_frame(dec, m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                failReader(media::avErrorText(rc));
                return false;
            }
            const bool ok = video ? feedVideo(m_frame.get()) : feedAudio(m_frame.get());
            av_frame_unref(m_frame.get());
            if (!ok) return false;
        }
    };
    for (;;) {
        if (m_deadline.expired()) {
            failReader(media::timeLimitText());
            return false;
        }
        const int rc = av_read_frame(m_in.get(), m_packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            failReader(media::avErrorText(rc));
            return false;
        }
        // A packet cut short by the end of the file means the source is truncated.
        if (m_packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(m_packet.get());
            failReader(QStringLiteral("The source file is damaged or incomplete"));
            return false;
        }
        AVCodecContext* dec = nullptr;
        bool video = false;
        if (m_packet->stream_index == m_src.videoIndex) {
            dec = m_videoDec.get();
            video = true;
        } else if (m_hasAudio && m_packet->stream_index == m_src.audioIndex) {
            dec = m_audioDec.get();
        }
        if (!dec) {
            av_packet_unref(m_packet.get());
            continue;
        }
        const int s = avcodec_send_packet(dec, m_packet.get());
        av_packet_unref(m_packet.get());
        if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
            failReader(media::avErrorText(s));
            return false;
        }
        if (!receiveAll(dec, video)) return false;
    }
    if (m_in->pb && m_in->pb->error < 0 && m_in->pb->error != AVERROR_EOF) {
        failReader(media::avErrorText(m_in->pb->error));
        return false;
    }
    avcodec_send_packet(m_videoDec.get(), nullptr);
    if (!receiveAll(m_videoDec.get(), true) || !drainVideoGraph(true)) return false;
    if (m_hasAudio) {
        avcodec_send_packet(m_audioDec.get(), nullptr);
        if (!receiveAll(m_audioDec.get(), false) || !drainAudioGraph(true)) return false;
    }
    m_readerStatus = completed;
    return true;
}

std::optional<VideoHelpers::PassResult> EncodePass::run() {
    m_output = media::reserveOutputFile([&] {
        return media::sourceStem(m_src.path) + QStringLiteral("-twv164-") + media::newUuidText() +
               QStringLiteral(".mp4");
    });
    if (m_output.isEmpty()) {
        logger.error(kPass + "Failed to build target URL");
        return std::nullopt;
    }
    QString error;
    if (!openReader(&error)) {
        logger.error(kPass + "Transcode failed: " + error);
        media::removeQuietly(m_output);
        return std::nullopt;
    }
    if (!setUpVideo(&error)) {
        logger.error(kPass + "Cannot add video reader output");
        media::removeQuietly(m_output);
        return std::nullopt;
    }
    const bool audioOutput = setUpAudio();
    if (!openWriter(&error)) {
        logger.error(kPass + "Transcode failed: " + error);
        m_out.reset();
        media::removeQuietly(m_output);
        return std::nullopt;
    }

    // Video writer input: H.264 High, average bit rate, key frame at least every 60 frames.
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    m_videoEnc.reset(h264 ? avcodec_alloc_context3(h264) : nullptr);
    bool videoInput = false;
    if (m_videoEnc) {
        m_videoEnc->width = m_size.width;
        m_videoEnc->height = m_size.height;
        m_videoEnc->pix_fmt = AV_PIX_FMT_YUV420P;
        m_videoEnc->sample_aspect_ratio = {1, 1};
        m_videoEnc->time_base = av_buffersink_get_time_base(m_vsink);
        m_videoEnc->framerate = {m_rate, 1};
        // x264 takes its rate in kbit/s as an int: keep absurd budgets within that.
        m_videoEnc->bit_rate = std::min<int64_t>(m_videoBitrate, int64_t(2'000'000'000) * 1000);
        m_videoEnc->gop_size = m_tuning.videoMaxKeyFrameInterval;
        m_videoEnc->thread_count = 0;
        const bool hdr = isHdrTransfer(m_videoDec->color_trc);
        m_videoEnc->color_range = AVCOL_RANGE_MPEG;
        m_videoEnc->color_primaries = hdr ? AVCOL_PRI_BT709 : m_videoDec->color_primaries;
        m_videoEnc->color_trc = hdr ? AVCOL_TRC_BT709 : m_videoDec->color_trc;
        m_videoEnc->colorspace = hdr ? AVCOL_SPC_BT709 : m_videoDec->colorspace;
        if (m_out->oformat->flags & AVFMT_GLOBALHEADER) m_videoEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "profile", "high", 0);
        av_dict_set(&opts, "preset", m_tuning.videoEncoderPreset.toUtf8().constData(), 0);
        videoInput = avcodec_open2(m_videoEnc.get(), h264, &opts) >= 0;
        av_dict_free(&opts);
        if (videoInput) {
            m_videoOut = avformat_new_stream(m_out.get(), nullptr);
            videoInput = m_videoOut && avcodec_parameters_from_context(m_videoOut->codecpar, m_videoEnc.get()) >= 0;
            if (videoInput) m_videoOut->time_base = m_videoEnc->time_base;
        }
    }
    if (!videoInput) {
        logger.error(kPass + "Cannot add video writer input");
        m_out.reset();
        media::removeQuietly(m_output);
        return std::nullopt;
    }
    // Audio writer input: AAC, mono, 44.1 kHz.
    if (audioOutput) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        m_audioEnc.reset(aac ? avcodec_alloc_context3(aac) : nullptr);
        if (m_audioEnc) {
            m_audioEnc->sample_rate = m_tuning.videoAudioSampleRate;
            av_channel_layout_default(&m_audioEnc->ch_layout, m_tuning.videoAudioChannels);
            m_audioEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            m_audioEnc->bit_rate = m_audioBitrate;
            m_audioEnc->time_base = {1, m_tuning.videoAudioSampleRate};
            if (m_out->oformat->flags & AVFMT_GLOBALHEADER) m_audioEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (avcodec_open2(m_audioEnc.get(), aac, nullptr) >= 0) {
                m_audioOut = avformat_new_stream(m_out.get(), nullptr);
                if (m_audioOut && avcodec_parameters_from_context(m_audioOut->codecpar, m_audioEnc.get()) >= 0) {
                    m_audioOut->time_base = m_audioEnc->time_base;
                    av_buffersink_set_frame_size(m_asink, unsigned(m_audioEnc->frame_size));
                    m_hasAudio = true;
                }
            }
        }
    }

    AVDictionary* muxOpts = nullptr;
    av_dict_set(&muxOpts, "movflags", "+faststart", 0);  // the index ahead of the media data
    int rc = avformat_write_header(m_out.get(), &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) {
        logger.error(kPass + "writer.startWriting() failed: " + media::avErrorText(rc));
        m_out.reset();
        media::removeQuietly(m_output);
        return std::nullopt;
    }

    logger.info(kPass + "encoding " + QString::number(m_size.width) + "x" + QString::number(m_size.height) + " @ " +
                QString::number(m_videoBitrate) + "bps video + " + QString::number(m_audioBitrate) +
                "bps audio over " + QString::asprintf("%.1f", m_duration) + "s");

    const bool pumped = pump();
    if (pumped) {
        rc = av_write_trailer(m_out.get());
        if (rc < 0) failWriter(media::avErrorText(rc));
        else m_writerStatus = completed;
    } else if (m_writerStatus != failed) {
        m_writerStatus = cancelled;
    }
    m_out.reset();  // closes the file

    if (m_readerStatus == failed || m_writerStatus == failed) {
        logger.error(kPass + "Failed (reader: " + QString::number(m_readerStatus) + " " +
                     (m_readerError.isEmpty() ? QStringLiteral("-") : m_readerError) +
                     ", writer: " + QString::number(m_writerStatus) + " " +
                     (m_writerError.isEmpty() ? QStringLiteral("-") : m_writerError) + ")");
        media::removeQuietly(m_output);
        return std::nullopt;
    }
    if (!media::fileExists(m_output)) {
        logger.error(kPass + "Output file does not exist after transcode!");
        return std::nullopt;
    }
    return VideoHelpers::PassResult{m_output, media::fileSizeOrZero(m_output)};
}

}  // namespace

VideoHelpers::Transform VideoHelpers::Transform::rotation(int degreesClockwise) {
    const int q = ((degreesClockwise / 90) % 4 + 4) % 4;
    switch (q) {
    case 1: return {0, 1, -1, 0, 0, 0};
    case 2: return {-1, 0, 0, -1, 0, 0};
    case 3: return {0, -1, 1, 0, 0, 0};
    default: return {};
    }
}

bool VideoHelpers::isVideoExtension(const QString& extension) {
    static const QSet<QString> table = {"mov", "mp4", "m4v", "qt", "3gp", "3gpp", "mpeg", "mpg"};
    return table.contains(extension.toLower());
}

VideoHelpers::PictureSize VideoHelpers::outputSize(double naturalWidth, double naturalHeight, const Transform& t,
                                                   int maxDimension, const MediaTuning& tuning) {
    const double aw = std::abs(naturalWidth * t.a + naturalHeight * t.c);
    const double ah = std::abs(naturalWidth * t.b + naturalHeight * t.d);
    const double m = std::max(aw, ah);
    const double scale = m > 0 ? std::min(double(maxDimension) / m, 1.0) : 1.0;
    auto side = [&](double v) {
        int s = int(v * scale);  // toward zero
        s -= s % 2;
        return std::max(s, tuning.videoSmallestSide);
    };
    return {side(aw), side(ah)};
}

int VideoHelpers::frameRateFor(double nominal, const MediaTuning& tuning) {
    const double rate = nominal > 0 ? std::min(nominal, tuning.videoFrameRateCap) : tuning.videoFrameRateCap;
    // A rate that rounds to 0 would give an endless frame: one frame per second at least.
    return std::max(1, int(std::lround(rate)));
}

std::optional<QString> VideoHelpers::runPasses(double duration, bool hasAudio, std::int64_t targetBytes,
                                               const EncodePass& encodePass, const MediaTuning& tuning) {
    const int64_t floor = tuning.videoBitrateFloor;
    const int64_t audioBitrate = hasAudio ? tuning.videoAudioBitrate : 0;
    const double initial = double(targetBytes) * 8.0 * tuning.videoBudgetFactor / duration;
    // A budget whose rate does not fit 64 bits is clamped to the largest rate.
    int64_t videoBitrate = initial >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(initial);
    videoBitrate -= audioBitrate;
    if (videoBitrate < floor) videoBitrate = floor;

    PassResult best;
    bool haveBest = false;
    for (int pass = 1;; ++pass) {
        const std::optional<PassResult> result = encodePass(videoBitrate);
        if (!result) {
            logger.error(kTranscode + "encode pass " + QString::number(pass) + " failed");
            return haveBest ? std::optional<QString>(best.url) : std::nullopt;
        }
        logger.info(kTranscode + "pass " + QString::number(pass) + ": " + QString::number(result->size) + "B @ " +
                    QString::number(videoBitrate) + "bps (target " + QString::number(targetBytes) + "B)");
        if (!haveBest) {
            best = *result;
            haveBest = true;
        } else if (result->size >= best.size) {
            media::removeQuietly(result->url);
        } else {
            media::removeQuietly(best.url);
            best = *result;
        }
        if (best.size <= targetBytes) {
            logger.info(kTranscode + "SUCCESS - converged " + QString::number(best.size) + "B " + QChar(0x2264) + " " +
                        QString::number(targetBytes) + "B in " + QString::number(pass) + " pass(es)");
            return best.url;
        }
        if (videoBitrate <= floor) {
            logger.warning(kTranscode + "at bitrate floor (" + QString::number(floor) + "bps), best " +
                           QString::number(best.size) + "B still > " + QString::number(targetBytes) +
                           "B; returning best-effort");
            return best.url;
        }
        int64_t next = int64_t(double(videoBitrate) * (double(targetBytes) / double(result->size)) *
                               tuning.videoCorrectionMargin);
        if (next < floor) next = floor;
        if (next >= videoBitrate) {
            logger.warning(kTranscode + "correction not converging (" + QString::number(videoBitrate) + QChar(0x2192) +
                           QString::number(next) + "); returning best-effort " + QString::number(best.size) + "B");
            return best.url;
        }
        if (pass >= tuning.videoMaxPasses) {
            logger.warning(kTranscode + "exhausted " + QString::number(tuning.videoMaxPasses) +
                           " passes; returning best-effort " + QString::number(best.size) + "B");
            return best.url;
        }
        videoBitrate = next;
    }
}

std::optional<QString> VideoHelpers::transcode(const QString& source, std::int64_t targetBytes, int maxDimension,
                                               const MediaTuning& tuning) {
    logger.info(kTranscode + "START - Source: " + source + " targetBytes=" + QString::number(targetBytes) +
                " maxDim=" + QString::number(maxDimension));
    if (!QFileInfo(source).isFile()) {
        logger.error(kTranscode + "Source file does not exist: " + source);
        return std::nullopt;
    }
    Source src;
    src.path = source;
    double duration = std::numeric_limits<double>::quiet_NaN();
    {
        const Deadline deadline(tuning.videoPassTimeLimit);
        media::InputPtr in = media::openInput(source, media::InputKind::video, deadline, std::numeric_limits<int>::max(), nullptr);
        if (in) {
            for (unsigned i = 0; i < in->nb_streams; ++i) {
                const AVStream* st = in->streams[i];
                if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
                if (src.videoIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                    st->codecpar->width > 0 && st->codecpar->height > 0)
                    src.videoIndex = int(i);
                if (src.audioIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) src.audioIndex = int(i);
            }
        }
        if (!in || src.videoIndex < 0) {
            logger.error(kTranscode + "No video track in source");
            return std::nullopt;
        }
        const AVStream* vs = in->streams[src.videoIndex];
        src.naturalWidth = vs->codecpar->width;
        src.naturalHeight = vs->codecpar->height;
        const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        src.transform = transformFromDisplayMatrix(matrix);
        src.quarterTurns = quarterTurnsOf(matrix);
        src.nominalFrameRate = vs->avg_frame_rate.den > 0 ? av_q2d(vs->avg_frame_rate) : 0.0;
        if (in->duration != AV_NOPTS_VALUE) duration = double(in->duration) / AV_TIME_BASE;
    }
    if (!std::isfinite(duration) || !(duration > tuning.videoMinimumDuration)) {
        logger.error(kTranscode + "Invalid duration " + shortestNumber(duration));
        return std::nullopt;
    }
    const bool hasAudio = src.audioIndex >= 0;
    const int64_t audioBitrate = hasAudio ? tuning.videoAudioBitrate : 0;
    return runPasses(
        duration, hasAudio, targetBytes,
        [&](int64_t videoBitrate) {
            return ::EncodePass(src, duration, videoBitrate, audioBitrate, maxDimension, tuning).run();
        },
        tuning);
}

QCoro::Task<std::optional<QString>> VideoHelpers::transcodeAsync(QString source, std::int64_t targetBytes,
                                                                 int maxDimension, MediaTuning tuning) {
    // Awaiting a named future: g++ 12 mishandles a temporary awaited here.
    auto future = QtConcurrent::run(
        [source, targetBytes, maxDimension, tuning] { return transcode(source, targetBytes, maxDimension, tuning); });
    auto result = co_await future;
    co_return result;
}
