/*
 * Inspects a video file and encodes it anew as an MP4 with H.264 pictures and, where possible, AAC
 * sound. probeSource picks the streams and reads the rotation, and its SourceInfo goes into an
 * EncodePass. There open() has to return Setup::ok before run() is called: open() builds the
 * decoders, filter graphs, encoders and output, while run() drives packets through a decoder,
 * feedVideo or feedAudio, and the matching EncodeStage. Pass and stages share one RunState, from
 * which the reader's and the writer's outcome can be read afterwards.
 */
#include "platform/media/video_transcode.h"

#include "platform/media/media_support.h"
#include "platform/media/module/encode_stage.h"

#include <malloc.h>
#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace video_transcode {
namespace {

// The matrix is three by three, and the third column (m[2], m[5], m[8]) is left out because an
// affine transform does not need it. A stored 65536 becomes 1.0 and -65536 becomes -1.0. Without a
// matrix the result is a default Transform.
Transform transformFromDisplayMatrix(const int32_t* m) {
    if (!m) return {};
    // 16.16 fixed point for a, b, c, d, tx, ty.
    return {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
}

// Gives the clockwise quarter turns, 0 to 3, that bring the picture upright, with other angles
// rounded to the nearest turn. An angle of -90 gives 1; an angle of 90 gives -1, and as % keeps
// the sign, adding 4 makes that 3.
int quarterTurnsOf(const int32_t* m) {
    if (!m) return 0;
    const double ccw = av_display_rotation_get(m);  // counter-clockwise degrees
    // The angle is not a number when the matrix cannot be inverted; the picture is then left
    // unturned.
    if (std::isnan(ccw)) return 0;
    const int cw = int(std::lround(-ccw / 90.0)) % 4;
    return (cw + 4) % 4;
}

// The two HDR transfer curves, PQ and HLG.
bool isHdrTransfer(int trc) { return trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_ARIB_STD_B67; }

constexpr std::int64_t kNoPixelLimit = std::numeric_limits<int>::max();

}  // namespace

std::optional<SourceInfo> probeSource(const QString& path, const media::Deadline& deadline) {
    media::InputPtr in = media::openInput(path, media::InputKind::video, deadline, kNoPixelLimit, nullptr);
    if (!in) return std::nullopt;
    SourceInfo src;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        // Cover art is stored as a video stream too and could otherwise be taken for the picture
        // track.
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        // The first stream with a known size wins; later video streams are ignored.
        if (src.videoIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->codecpar->width > 0 &&
            st->codecpar->height > 0)
            src.videoIndex = int(i);
        if (src.audioIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) src.audioIndex = int(i);
    }
    // A source without pictures is refused, while one without sound is accepted and leaves
    // audioIndex below zero.
    if (src.videoIndex < 0) return std::nullopt;
    const AVStream* vs = in->streams[src.videoIndex];
    // This is the stored size, before any turning; quarterTurns tells whether width and height
    // change places.
    src.naturalWidth = vs->codecpar->width;
    src.naturalHeight = vs->codecpar->height;
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    src.transform = transformFromDisplayMatrix(matrix);
    src.quarterTurns = quarterTurnsOf(matrix);
    // An unknown rate has a denominator of 0 and is reported as 0.0 instead of being divided;
    // 30000/1001 gives about 29.97.
    src.nominalFrameRate = vs->avg_frame_rate.den > 0 ? av_q2d(vs->avg_frame_rate) : 0.0;
    // Planar 4:2:0 with 8 bits has 12 bits per pixel and gives 1.5; the result is at least 1. For
    // an unknown pixel format the field keeps its default.
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(vs->codecpar->format)))
        src.bytesPerPixel = std::max(1.0, av_get_padded_bits_per_pixel(d) / 8.0);
    // The container counts in microseconds: 12500000 gives 12.5 seconds.
    if (in->duration != AV_NOPTS_VALUE) src.duration = double(in->duration) / AV_TIME_BASE;
    return src;
}

struct EncodePass::Impl {
    Impl(const QString& path, const SourceInfo& info, const PassSettings& settings, const media::Deadline& d)
        : source(path), src(info), settings(settings), deadline(d) {}

    bool setUpVideo(QString* error);
    bool setUpAudio();
    bool openVideoEncoder();
    void openAudioEncoder();
    bool pump();
    bool receiveAll(AVCodecContext* dec, bool video);
    bool feedVideo(AVFrame* frame);
    bool feedAudio(AVFrame* frame);
    void startTimeline();
    std::int64_t sinceStart(std::int64_t pts, AVRational timeBase);

    QString source;
    // This and the next two members are references, so the objects given to the constructor must
    // live as long as the pass.
    const SourceInfo& src;
    const PassSettings& settings;
    const media::Deadline& deadline;

    // Declared ahead of the two stages because members are initialised in this order and both
    // stages are handed it.
    media::RunState state;
    media::InputPtr in;
    media::CodecPtr videoDec, audioDec;
    media::EncodeStage video{state, "picture"};
    media::EncodeStage audio{state, "audio"};
    media::OutputPtr out;
    // audioGraph says that the audio decoder and filters are ready, hasAudio that the encoder is
    // attached to the output as well. Audio packets are decoded only when hasAudio is set.
    bool audioGraph = false;
    bool hasAudio = false;
    // Both streams keep the source's common timeline: every time is taken relative to the
    // earlier of the two tracks' starts (in AV_TIME_BASE units), so an offset between them stays.
    std::int64_t timelineStart = AV_NOPTS_VALUE;
    std::int64_t videoEnd = AV_NOPTS_VALUE;  // end of the last picture, in the video stream's time base
    std::int64_t audioNext = 0;              // where audio without times of its own goes on
    media::PacketPtr packet{av_packet_alloc()};
    media::FramePtr frame{av_frame_alloc()};
};

EncodePass::EncodePass(const QString& source, const SourceInfo& info, const PassSettings& settings,
                       const media::Deadline& deadline)
    : m(new Impl(source, info, settings, deadline)) {}

EncodePass::~EncodePass() {
    // Has to come before the trim, which can give back only memory that is already free.
    delete m;
    // A pass frees hundreds of megabytes of pictures over many threads' heaps; the allocator
    // would keep them resident, and the next pass would add its own on top.
    malloc_trim(0);
}

int EncodePass::readerStatus() const { return m->state.readerStatus; }
int EncodePass::writerStatus() const { return m->state.writerStatus; }
QString EncodePass::readerError() const { return m->state.readerError; }
QString EncodePass::writerError() const { return m->state.writerError; }

bool EncodePass::Impl::setUpVideo(QString* error) {
    videoDec = media::openDecoder(in.get(), src.videoIndex, kNoPixelLimit, error, 0, settings.decoderThreads);
    if (!videoDec) return false;
    const AVStream* st = in->streams[src.videoIndex];
    // An unknown pixel shape is reported as 0 and treated as square.
    const AVRational sar = videoDec->sample_aspect_ratio.num > 0 ? videoDec->sample_aspect_ratio : AVRational{1, 1};
    // The graph's input must be described just as the decoder delivers its frames. The time base
    // is the stream's, because feedVideo leaves its times in that unit.
    const QByteArray args = QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=%4/%5:pixel_aspect=%6/%7")
                                .arg(videoDec->width)
                                .arg(videoDec->height)
                                .arg(int(videoDec->pix_fmt))
                                .arg(st->time_base.num)
                                .arg(st->time_base.den)
                                .arg(sar.num)
                                .arg(sar.den)
                                .toUtf8();
    // Pace first (drops frames before any pixel work), then scale to the pre-rotation size,
    // then turn upright; HDR is tone-mapped to SDR BT.709 at the output size.
    const bool sideways = src.quarterTurns % 2 == 1;
    // The settings give the upright size, but scaling comes before turning. For an output of 720 x
    // 1280 with one quarter turn, the picture is scaled to 1280 x 720 and the transpose then makes
    // it 720 x 1280.
    const int scaleW = sideways ? settings.height : settings.width;
    const int scaleH = sideways ? settings.width : settings.height;
    QString chain = QStringLiteral("fps=%1,scale=%2:%3:flags=bicubic").arg(settings.frameRate).arg(scaleW).arg(scaleH);
    // The turns are clockwise; flipping both ways equals half a turn.
    switch (src.quarterTurns) {
    case 1: chain += QStringLiteral(",transpose=clock"); break;
    case 2: chain += QStringLiteral(",hflip,vflip"); break;
    case 3: chain += QStringLiteral(",transpose=cclock"); break;
    default: break;
    }
    if (isHdrTransfer(videoDec->color_trc)) {
        // The tone mapper works on linear light in floating-point RGB, hence the first conversion
        // and the format before it. The last zscale returns to the BT.709 curve and matrix in
        // limited range, which is what openVideoEncoder declares.
        chain += QStringLiteral(
            ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
            "zscale=t=bt709:m=bt709:r=tv");
    }
    // Square pixels and yuv420p are what the encoder is set up for, so both places must change
    // together.
    chain += QStringLiteral(",setsar=1,format=yuv420p");
    return video.buildGraph(true, args, chain, error);
}

// A false result is not an error: the pass goes on without sound, which is why the messages are
// dropped.
bool EncodePass::Impl::setUpAudio() {
    if (src.audioIndex < 0 || settings.audioBitrate <= 0) return false;
    QString ignored;
    audioDec = media::openDecoder(in.get(), src.audioIndex, 0, &ignored, 0, 1);
    if (!audioDec) return false;
    // Some sources tell only how many channels they have. The graph needs a named layout, so the
    // usual one for that number is taken, stereo for two. The number is saved first because the
    // uninit clears it.
    if (audioDec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int n = audioDec->ch_layout.nb_channels;
        av_channel_layout_uninit(&audioDec->ch_layout);
        av_channel_layout_default(&audioDec->ch_layout, n);
    }
    char layout[128] = {};
    av_channel_layout_describe(&audioDec->ch_layout, layout, sizeof layout);
    // Time is counted in samples here, the same unit that feedAudio converts to.
    const QByteArray args = QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                                .arg(audioDec->sample_rate)
                                .arg(QString::fromUtf8(av_get_sample_fmt_name(audioDec->sample_fmt)))
                                .arg(QString::fromUtf8(layout))
                                .toUtf8();
    // The rate, sample format and layout must match what openAudioEncoder asks for. Any channel
    // number but 1 gives stereo here, so only 1 and 2 agree with the encoder's layout.
    const QString chain = QStringLiteral("aresample=%1,aformat=sample_fmts=fltp:channel_layouts=%2")
                              .arg(settings.audioSampleRate)
                              .arg(settings.audioChannels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"));
    return audio.buildGraph(false, args, chain, &ignored);
}

// Video writer input: H.264 High, average bit rate, a key frame at least every so many frames.
bool EncodePass::Impl::openVideoEncoder() {
    // libx264 is preferred; any other H.264 encoder is the second choice.
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    media::CodecPtr enc(h264 ? avcodec_alloc_context3(h264) : nullptr);
    if (!enc) return false;
    enc->width = settings.width;
    enc->height = settings.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->sample_aspect_ratio = {1, 1};
    // The sink's time base exists only once the graph is built, so setUpVideo has to run before
    // this method.
    enc->time_base = av_buffersink_get_time_base(video.sink());
    enc->framerate = {settings.frameRate, 1};
    // x264 takes its rate in kbit/s as an int: keep absurd budgets within that.
    enc->bit_rate = std::min<int64_t>(settings.videoBitrate, int64_t(2'000'000'000) * 1000);
    enc->gop_size = settings.maxKeyFrameInterval;
    enc->thread_count = settings.encoderThreads;
    // After tone mapping the pixels are BT.709 and must be labelled so, or players would apply the
    // HDR curve to them. For other sources the decoder's labels are passed on.
    const bool hdr = isHdrTransfer(videoDec->color_trc);
    enc->color_range = AVCOL_RANGE_MPEG;
    enc->color_primaries = hdr ? AVCOL_PRI_BT709 : videoDec->color_primaries;
    enc->color_trc = hdr ? AVCOL_TRC_BT709 : videoDec->color_trc;
    enc->colorspace = hdr ? AVCOL_SPC_BT709 : videoDec->colorspace;
    // MP4 keeps the codec headers in the file's header and not in the stream; the encoder must
    // know this before it is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "high", 0);
    av_dict_set(&opts, "preset", settings.encoderPreset.toUtf8().constData(), 0);
    const bool opened = avcodec_open2(enc.get(), h264, &opts) >= 0;
    // Options the encoder did not take remain in the dictionary, so it is freed whether or not the
    // open succeeded.
    av_dict_free(&opts);
    return opened && video.attach(std::move(enc), out.get(), nullptr);
}

// Audio writer input: AAC at the configured channels and rate; without it the pass has no audio.
void EncodePass::Impl::openAudioEncoder() {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    media::CodecPtr enc(aac ? avcodec_alloc_context3(aac) : nullptr);
    if (!enc) return;
    enc->sample_rate = settings.audioSampleRate;
    av_channel_layout_default(&enc->ch_layout, settings.audioChannels);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = settings.audioBitrate;
    enc->time_base = {1, settings.audioSampleRate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc.get(), aac, nullptr) < 0) return;
    // Read now, because the next line moves the encoder away.
    const unsigned frameSize = unsigned(enc->frame_size);
    if (!audio.attach(std::move(enc), out.get(), nullptr)) return;
    // AAC wants a fixed number of samples in each frame but the last, so the sink regroups the
    // samples to that size.
    av_buffersink_set_frame_size(audio.sink(), frameSize);
    hasAudio = true;
}

// The result names the step that failed. The order matters: the encoders take settings from the
// graphs and from the output's format, and both streams must be attached before the header is
// written.
EncodePass::Setup EncodePass::open(const QString& output, QString* error) {
    m->in = media::openInput(m->source, media::InputKind::video, m->deadline, kNoPixelLimit, error);
    if (!m->in) return Setup::reader;
    if (!m->setUpVideo(error)) return Setup::videoReaderOutput;
    m->audioGraph = m->setUpAudio();
    m->out = media::openOutput(output, "mp4", m->deadline, error);
    if (!m->out) return Setup::writer;
    if (!m->openVideoEncoder()) {
        // Closes the output at once instead of leaving it open until the pass is destroyed.
        m->out.reset();
        return Setup::videoWriterInput;
    }
    if (m->audioGraph) m->openAudioEncoder();
    AVDictionary* muxOpts = nullptr;
    av_dict_set(&muxOpts, "movflags", "+faststart", 0);  // the index ahead of the media data
    const int rc = avformat_write_header(m->out.get(), &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        m->out.reset();
        return Setup::startWriting;
    }
    return Setup::ok;
}

// Only tracks that will be written count. With sound starting at 0 and pictures at 500000
// microseconds, the timeline starts at 0 and the first picture stays half a second in.
void EncodePass::Impl::startTimeline() {
    for (const int index : {src.videoIndex, hasAudio ? src.audioIndex : -1}) {
        if (index < 0) continue;
        const AVStream* st = in->streams[index];
        if (st->start_time == AV_NOPTS_VALUE) continue;
        const std::int64_t start = av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
        if (timelineStart == AV_NOPTS_VALUE || start < timelineStart) timelineStart = start;
    }
}

// A time in `timeBase` made relative to the timeline's start; the first timed frame starts the
// timeline when the tracks declared no start.
std::int64_t EncodePass::Impl::sinceStart(std::int64_t pts, AVRational timeBase) {
    if (timelineStart == AV_NOPTS_VALUE) timelineStart = av_rescale_q(pts, timeBase, AV_TIME_BASE_Q);
    // With a start of 1000000 microseconds, a time of 180000 in units of 1/90000 becomes 180000 -
    // 90000 = 90000, which is one second.
    return pts - av_rescale_q(timelineStart, AV_TIME_BASE_Q, timeBase);
}

bool EncodePass::Impl::feedVideo(AVFrame* f) {
    const AVStream* st = in->streams[src.videoIndex];
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f->pts;
    if (pts == AV_NOPTS_VALUE) pts = 0;
    f->pts = sinceStart(pts, st->time_base);
    // The pipeline ends where the last picture ends, not where it starts, so the pacing keeps it.
    std::int64_t duration = f->pkt_duration;
    // A frame without a duration gets that of the average frame rate: 25 frames per second in
    // units of 1/90000 make 3600.
    if (duration <= 0 && st->avg_frame_rate.num > 0)
        duration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
    const std::int64_t end = f->pts + std::max<std::int64_t>(duration, 0);
    // Keeps the latest end seen; pump() passes it to the stage's finish().
    if (videoEnd == AV_NOPTS_VALUE || end > videoEnd) videoEnd = end;
    return video.push(f);
}

bool EncodePass::Impl::feedAudio(AVFrame* f) {
    // The frame's own rate goes first, with the decoder's as a fallback if the frame has none.
    const AVRational sampleBase{1, f->sample_rate > 0 ? f->sample_rate : audioDec->sample_rate};
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f->pts;
    if (pts != AV_NOPTS_VALUE) pts = sinceStart(av_rescale_q(pts, audioDec->pkt_timebase, sampleBase), sampleBase);
    else pts = audioNext;
    f->pts = pts;
    // The next frame without a time goes on from here: 1024 samples at 48000 lead to 49024.
    audioNext = pts + f->nb_samples;
    return audio.push(f);
}

// One packet may yield no frame, one or several, so the decoder is emptied until it wants more
// input or has reached its end; both count as success.
bool EncodePass::Impl::receiveAll(AVCodecContext* dec, bool isVideo) {
    for (;;) {
        const int rc = avcodec_receive_frame(dec, frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            state.failReader(media::avErrorText(rc));
            return false;
        }
        const bool ok = isVideo ? feedVideo(frame.get()) : feedAudio(frame.get());
        // The one frame object is reused for both decoders, so it is released before the result is
        // looked at.
        av_frame_unref(frame.get());
        if (!ok) return false;
    }
}

// Reads the source to its end, then flushes the decoders and stages. A false result makes run()
// leave out the trailer.
bool EncodePass::Impl::pump() {
    state.readerStatus = media::statusRunning;
    state.writerStatus = media::statusRunning;
    // Must come after open() has settled hasAudio and before the first frame asks for its time.
    startTimeline();
    for (;;) {
        // Checked once per packet, so a long source is stopped midway.
        if (deadline.expired()) {
            state.failReader(media::timeLimitText());
            return false;
        }
        const int rc = av_read_frame(in.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            state.failReader(media::avErrorText(rc));
            return false;
        }
        // A packet cut short by the end of the file means the source is truncated.
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(packet.get());
            state.failReader(QStringLiteral("The source file is damaged or incomplete"));
            return false;
        }
        AVCodecContext* dec = nullptr;
        bool isVideo = false;
        if (packet->stream_index == src.videoIndex) {
            dec = videoDec.get();
            isVideo = true;
        } else if (hasAudio && packet->stream_index == src.audioIndex) {
            dec = audioDec.get();
        }
        // Packets of other streams are dropped, and so is sound when the pass writes none.
        if (!dec) {
            av_packet_unref(packet.get());
            continue;
        }
        const int s = avcodec_send_packet(dec, packet.get());
        av_packet_unref(packet.get());
        // Data the decoder finds invalid does not end the pass; reading goes on with the next
        // packet.
        if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
            state.failReader(media::avErrorText(s));
            return false;
        }
        if (!receiveAll(dec, isVideo)) return false;
    }
    // The demuxer may report a read failure as a plain end of file, so the error kept by the I/O
    // layer is checked too. Otherwise a source read only in part would pass as complete.
    if (in->pb && in->pb->error < 0 && in->pb->error != AVERROR_EOF) {
        state.failReader(media::avErrorText(in->pb->error));
        return false;
    }
    // A null packet makes the decoder hand out the frames it still holds back; only after these
    // may the stage be finished.
    avcodec_send_packet(videoDec.get(), nullptr);
    if (!receiveAll(videoDec.get(), true) || !video.finish(videoEnd)) return false;
    if (hasAudio) {
        avcodec_send_packet(audioDec.get(), nullptr);
        if (!receiveAll(audioDec.get(), false) || !audio.finish()) return false;
    }
    // Only the reader is done at this point; run() sets the writer's status after the trailer.
    state.readerStatus = media::statusCompleted;
    return true;
}

// Works once for each successful open(), since the output is closed at the end.
void EncodePass::run() {
    const bool pumped = m->pump();
    if (pumped) {
        // The trailer writes the MP4's index, without which the file cannot be played, so the
        // writer counts as completed only after it.
        const int rc = av_write_trailer(m->out.get());
        if (rc < 0) m->state.failWriter(media::avErrorText(rc));
        else m->state.writerStatus = media::statusCompleted;
    } else if (m->state.writerStatus != media::statusFailed) {
        // The writer did not fail itself but was stopped from outside; a failure it recorded is
        // kept.
        m->state.writerStatus = media::statusCancelled;
    }
    m->out.reset();  // closes the file
}

}  // namespace video_transcode
