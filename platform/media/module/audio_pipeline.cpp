/*
 * Converts the first audio stream of a source file: packets are read, decoded, resampled and
 * reformatted by a filter graph, encoded and written to a new container. Each step builds on the
 * one before, so the calls go openSource, openDecoder, openEncoder, openOutput, writeHeader, run,
 * closeOutput. openEncoder also builds the graph, because only then are the formats at both of its
 * ends known. openOutput hands the encoder to the EncodeStage, which carries frames from the graph
 * to the muxer. Converter and stage record failures in one shared RunState, read through the
 * status and error getters.
 */
#include "platform/media/audio_pipeline.h"

#include "platform/media/media_support.h"
#include "platform/media/module/encode_stage.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
}

namespace audio_pipeline {

struct Converter::Impl {
    explicit Impl(const media::Deadline& d) : deadline(d) {}

    // A reference whose address also goes to FFmpeg's interrupt callbacks, so the caller's
    // deadline must outlive the converter.
    const media::Deadline& deadline;
    media::InputPtr in;
    // Stays -1 when openSource finds no audio stream.
    int audioIndex = -1;
    // Indexed by stream number, as the container header declared them; 0 means none was declared.
    std::vector<int> headerRates;
    media::CodecPtr dec;
    // Null again after openOutput, so whatever needs the encoder here, such as buildGraph, has to
    // run earlier.
    media::CodecPtr enc;  // until the output takes it
    media::RunState state;
    // Holds a reference to `state`, which is declared first so that it outlives the stage.
    media::EncodeStage stage{state, "audio"};
    media::OutputPtr out;
    // Counted at the decoder's rate; the public framesRead() converts it.
    std::int64_t framesRead = 0;
    media::PacketPtr packet{av_packet_alloc()};
    media::FramePtr frame{av_frame_alloc()};

    bool buildGraph(QString* error);
    bool receive();
};

Converter::Converter(const media::Deadline& deadline) : m(new Impl(deadline)) {
    // Output times count samples from zero, so a late start or a gap in the source's timestamps
    // does not carry over.
    m->stage.setTiming(media::EncodeStage::Timing::sampleCount);
}

Converter::~Converter() { delete m; }

bool Converter::hasAudioStream() const { return m->audioIndex >= 0; }
int Converter::readerStatus() const { return m->state.readerStatus; }
int Converter::writerStatus() const { return m->state.writerStatus; }
QString Converter::readerError() const { return m->state.readerError; }
QString Converter::writerError() const { return m->state.writerError; }
// Counted on the source's clock.
std::int64_t Converter::framesRead() const {
    // Opus decoded at 48000 Hz from a note declared as 16000 Hz: 96000 decoded samples are
    // reported as 96000 * 16000 / 48000 = 32000.
    const int decodedRate = m->dec ? m->dec->sample_rate : 0;
    const int rate = sourceSampleRate();
    return decodedRate > 0 && rate != decodedRate ? av_rescale(m->framesRead, rate, decodedRate) : m->framesRead;
}
// Counted behind the graph, so at the encoder's rate, which settings may set apart from the
// source's.
std::int64_t Converter::framesWritten() const { return m->stage.samplesEncoded(); }

// Succeeds for a file without audio too; hasAudioStream tells the caller, and openDecoder then
// refuses.
bool Converter::openSource(const QString& path, QString* error) {
    m->in = media::openInput(path, media::InputKind::audio, m->deadline, 0, error, &m->headerRates);
    if (!m->in) return false;
    // The first audio stream wins; run drops the packets of all others.
    for (unsigned i = 0; i < m->in->nb_streams; ++i) {
        if (m->in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m->audioIndex = int(i);
            break;
        }
    }
    return true;
}

bool Converter::openDecoder(QString* error) {
    if (m->audioIndex < 0) {
        if (error) *error = QStringLiteral("no audio stream");
        return false;
    }
    m->dec = media::openDecoder(m->in.get(), m->audioIndex, 0, error);
    if (!m->dec) return false;
    AVCodecContext* dec = m->dec.get();
    // Both values go into the graph's description and, unless settings replace them, into the
    // encoder, so zero must stop here.
    if (dec->sample_rate <= 0 || dec->ch_layout.nb_channels <= 0) {
        if (error) *error = QStringLiteral("the audio stream has no sample rate or channels");
        return false;
    }
    // Some sources give only a channel count, no speaker order. The graph and the encoder get a
    // named layout instead, for example stereo for 2 channels. The count is saved first because
    // uninit clears it.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int n = dec->ch_layout.nb_channels;
        av_channel_layout_uninit(&dec->ch_layout);
        av_channel_layout_default(&dec->ch_layout, n);
    }
    return true;
}

// The rate the source declares for its stream. Opus always decodes at 48 kHz whatever rate the
// note was made at; its container (a CAF) records that rate, and the conversion keeps it.
int Converter::sourceSampleRate() const {
    if (!m->dec) return 0;
    // Without a positive header rate the decoder's own rate is used.
    if (m->dec->codec_id == AV_CODEC_ID_OPUS && size_t(m->audioIndex) < m->headerRates.size() &&
        m->headerRates[size_t(m->audioIndex)] > 0)
        return m->headerRates[size_t(m->audioIndex)];
    return m->dec->sample_rate;
}
int Converter::sourceChannels() const { return m->dec ? m->dec->ch_layout.nb_channels : 0; }

// Needs an open decoder. Planar formats are reduced to their packed twin first, so planar and
// interleaved 16-bit samples both give pcm_s16le; a format not listed becomes 32-bit float.
QByteArray Converter::pcmEncoderForDecodedFormat() const {
    switch (av_get_packed_sample_fmt(m->dec->sample_fmt)) {
    case AV_SAMPLE_FMT_U8: return "pcm_u8";
    case AV_SAMPLE_FMT_S16: return "pcm_s16le";
    case AV_SAMPLE_FMT_S32: return "pcm_s32le";
    case AV_SAMPLE_FMT_S64: return "pcm_s64le";
    case AV_SAMPLE_FMT_DBL: return "pcm_f64le";
    case AV_SAMPLE_FMT_FLT:
    default: return "pcm_f32le";
    }
}

bool Converter::openEncoder(const EncoderSettings& settings, QString* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codecName.constData());
    if (!codec) {
        if (error) *error = QStringLiteral("no encoder ") + QString::fromUtf8(settings.codecName);
        return false;
    }
    m->enc.reset(avcodec_alloc_context3(codec));
    if (!m->enc) return false;
    AVCodecContext* enc = m->enc.get();
    const AVCodecContext* dec = m->dec.get();
    // Zero in the settings keeps the source's value. For an Opus note declared as 16000 Hz the
    // encoder then runs at 16000 and the graph resamples from 48000.
    enc->sample_rate = settings.sampleRate > 0 ? settings.sampleRate : sourceSampleRate();
    if (settings.channels > 0) av_channel_layout_default(&enc->ch_layout, settings.channels);
    else av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout);
    // The encoder's preferred sample format; PCM keeps the decoder's (packed).
    AVSampleFormat fmt = codec->sample_fmts ? codec->sample_fmts[0] : av_get_packed_sample_fmt(dec->sample_fmt);
    // The decoder's packed format wins if the encoder lists it, which spares a conversion. With
    // decoded planar float and an encoder listing only planar float, packed float finds no match
    // and the first entry stays.
    if (codec->sample_fmts) {
        const AVSampleFormat packed = av_get_packed_sample_fmt(dec->sample_fmt);
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == packed) fmt = packed;
    }
    enc->sample_fmt = fmt;
    // One tick per sample, which lets the stage use its running sample count directly as the
    // timestamp.
    enc->time_base = {1, enc->sample_rate};
    if (settings.bitRate > 0) enc->bit_rate = settings.bitRate;
    AVDictionary* opts = nullptr;
    for (const auto& [key, value] : settings.options) av_dict_set(&opts, key.constData(), value.constData(), 0);
    // Takes the options it knows out of `opts` and leaves the rest, so an unknown option is no
    // error and the dictionary needs freeing on either result.
    const int rc = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    // Comes after opening, since the encoder's frame size is known only then.
    return m->buildGraph(error);
}

// Describes the decoder's format to the graph's source and the encoder's to its chain. Stereo
// planar float at 48000 Hz into 16-bit mono at 16000 Hz gives the chain
// "aresample=16000,aformat=sample_fmts=s16:channel_layouts=mono".
bool Converter::Impl::buildGraph(QString* error) {
    char inLayout[128] = {}, outLayout[128] = {};
    av_channel_layout_describe(&dec->ch_layout, inLayout, sizeof inLayout);
    av_channel_layout_describe(&enc->ch_layout, outLayout, sizeof outLayout);
    const QByteArray args = QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                                .arg(dec->sample_rate)
                                .arg(QString::fromUtf8(av_get_sample_fmt_name(dec->sample_fmt)))
                                .arg(QString::fromUtf8(inLayout))
                                .toUtf8();
    const QString chain = QStringLiteral("aresample=%1,aformat=sample_fmts=%2:channel_layouts=%3")
                              .arg(enc->sample_rate)
                              .arg(QString::fromUtf8(av_get_sample_fmt_name(enc->sample_fmt)))
                              .arg(QString::fromUtf8(outLayout));
    if (!stage.buildGraph(false, args, chain, error)) return false;
    // Encoders with a fixed frame size, such as AAC with 1024 samples, refuse longer frames and
    // accept a shorter one only at the end; the sink regroups the samples to fit. PCM reports size
    // 0 and takes frames as they come.
    if (enc->frame_size > 0 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av_buffersink_set_frame_size(stage.sink(), unsigned(enc->frame_size));
    return true;
}

bool Converter::openOutput(const QString& path, const char* muxer, QString* error) {
    m->out = media::openOutput(path, muxer, m->deadline, error);
    if (!m->out) return false;
    if (m->out->oformat->flags & AVFMT_GLOBALHEADER) m->enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The stage keeps a plain pointer to the output, while `out` here remains its owner.
    return m->stage.attach(std::move(m->enc), m->out.get(), error);
}

// Must come after openOutput, which adds the stream, and before run. The writer counts as running
// only once the header is written.
bool Converter::writeHeader(QString* error) {
    const int rc = avformat_write_header(m->out.get(), nullptr);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    m->state.writerStatus = media::statusRunning;
    return true;
}

// Passes on every frame the decoder has ready; one packet may give none or several. Needing more
// input and the end of the stream both count as success.
bool Converter::Impl::receive() {
    for (;;) {
        const int rc = avcodec_receive_frame(dec.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            state.failReader(media::avErrorText(rc));
            return false;
        }
        // Read before the push, which leaves the frame empty.
        framesRead += frame->nb_samples;
        const bool pushed = stage.push(frame.get());
        av_frame_unref(frame.get());
        if (!pushed) return false;
    }
}

// Returns true only when both sides have completed; otherwise the reason is in `state`.
bool Converter::run() {
    m->state.readerStatus = media::statusRunning;
    for (;;) {
        // The interrupt callback covers only blocking input and output, so time spent decoding and
        // encoding is checked here, once per packet.
        if (m->deadline.expired()) {
            m->state.failReader(media::timeLimitText());
            return false;
        }
        const int rc = av_read_frame(m->in.get(), m->packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            m->state.failReader(media::avErrorText(rc));
            return false;
        }
        if (m->packet->stream_index != m->audioIndex) {
            av_packet_unref(m->packet.get());
            continue;
        }
        if (m->packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(m->packet.get());
            m->state.failReader(QStringLiteral("The source file is damaged or incomplete"));
            return false;
        }
        const int s = avcodec_send_packet(m->dec.get(), m->packet.get());
        av_packet_unref(m->packet.get());
        // Invalid data reported by the send alone does not end the run, but receive still fails on
        // errors of its own.
        if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
            m->state.failReader(media::avErrorText(s));
            return false;
        }
        if (!m->receive()) return false;
    }
    // The null packet makes the decoder release the frames it still holds. They must pass through
    // the stage before finish flushes the graph and encoder, and all packets must be out before
    // the trailer.
    avcodec_send_packet(m->dec.get(), nullptr);
    if (!m->receive() || !m->stage.finish()) return false;
    // Set ahead of the trailer, so a failure there is charged to the writer alone.
    m->state.readerStatus = media::statusCompleted;
    const int t = av_write_trailer(m->out.get());
    if (t < 0) {
        m->state.failWriter(media::avErrorText(t));
        return false;
    }
    m->state.writerStatus = media::statusCompleted;
    return true;
}

// A writer still running here was stopped by the other side: after a timeout the reader is failed
// and the writer cancelled. Resetting `out` closes the file the stage points to, so run must not
// follow.
void Converter::closeOutput() {
    if (m->state.writerStatus == media::statusRunning) m->state.writerStatus = media::statusCancelled;
    m->out.reset();
}

}  // namespace audio_pipeline
