#include "platform/media/audio_pipeline.h"

#include <QFile>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace audio_pipeline {

Converter::~Converter() = default;

void Converter::failReader(const QString& text) {
    if (m_readerStatus != 3) m_readerError = text;
    m_readerStatus = 3;
}

void Converter::failWriter(const QString& text) {
    if (m_writerStatus != 3) m_writerError = text;
    m_writerStatus = 3;
}

bool Converter::openSource(const QString& path, QString* error) {
    m_in = media::openInput(path, media::InputKind::audio, m_deadline, 0, error);
    if (!m_in) return false;
    for (unsigned i = 0; i < m_in->nb_streams; ++i) {
        if (m_in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m_audioIndex = int(i);
            break;
        }
    }
    return true;
}

bool Converter::openDecoder(QString* error) {
    if (m_audioIndex < 0) {
        if (error) *error = QStringLiteral("no audio stream");
        return false;
    }
    m_dec = media::openDecoder(m_in.get(), m_audioIndex, 0, error);
    if (!m_dec) return false;
    if (m_dec->sample_rate <= 0 || m_dec->ch_layout.nb_channels <= 0) {
        if (error) *error = QStringLiteral("the audio stream has no sample rate or channels");
        return false;
    }
    if (m_dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int n = m_dec->ch_layout.nb_channels;
        av_channel_layout_uninit(&m_dec->ch_layout);
        av_channel_layout_default(&m_dec->ch_layout, n);
    }
    return true;
}

int Converter::sourceSampleRate() const { return m_dec ? m_dec->sample_rate : 0; }
int Converter::sourceChannels() const { return m_dec ? m_dec->ch_layout.nb_channels : 0; }

QByteArray Converter::pcmEncoderForDecodedFormat() const {
    switch (av_get_packed_sample_fmt(m_dec->sample_fmt)) {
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
    m_enc.reset(avcodec_alloc_context3(codec));
    if (!m_enc) return false;
    m_enc->sample_rate = settings.sampleRate > 0 ? settings.sampleRate : m_dec->sample_rate;
    if (settings.channels > 0) av_channel_layout_default(&m_enc->ch_layout, settings.channels);
    else av_channel_layout_copy(&m_enc->ch_layout, &m_dec->ch_layout);
    // The encoder's preferred sample format; PCM keeps the decoder's (packed).
    AVSampleFormat fmt = codec->sample_fmts ? codec->sample_fmts[0] : av_get_packed_sample_fmt(m_dec->sample_fmt);
    if (codec->sample_fmts) {
        const AVSampleFormat packed = av_get_packed_sample_fmt(m_dec->sample_fmt);
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == packed) fmt = packed;
    }
    m_enc->sample_fmt = fmt;
    m_enc->time_base = {1, m_enc->sample_rate};
    if (settings.bitRate > 0) m_enc->bit_rate = settings.bitRate;
    AVDictionary* opts = nullptr;
    for (const auto& [key, value] : settings.options) av_dict_set(&opts, key.constData(), value.constData(), 0);
    const int rc = avcodec_open2(m_enc.get(), codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    return buildGraph(error);
}

bool Converter::buildGraph(QString* error) {
    char inLayout[128] = {}, outLayout[128] = {};
    av_channel_layout_describe(&m_dec->ch_layout, inLayout, sizeof inLayout);
    av_channel_layout_describe(&m_enc->ch_layout, outLayout, sizeof outLayout);
    const QByteArray args = QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                                .arg(m_dec->sample_rate)
                                .arg(QString::fromUtf8(av_get_sample_fmt_name(m_dec->sample_fmt)))
                                .arg(QString::fromUtf8(inLayout))
                                .toUtf8();
    m_graph.reset(avfilter_graph_alloc());
    if (!m_graph ||
        avfilter_graph_create_filter(&m_src, avfilter_get_by_name("abuffer"), "in", args.constData(), nullptr,
                                     m_graph.get()) < 0 ||
        avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     m_graph.get()) < 0) {
        if (error) *error = QStringLiteral("cannot build the audio pipeline");
        return false;
    }
    const QByteArray chain = QStringLiteral("aresample=%1,aformat=sample_fmts=%2:channel_layouts=%3")
                                 .arg(m_enc->sample_rate)
                                 .arg(QString::fromUtf8(av_get_sample_fmt_name(m_enc->sample_fmt)))
                                 .arg(QString::fromUtf8(outLayout))
                                 .toUtf8();
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = m_src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = m_sink;
    int rc = avfilter_graph_parse_ptr(m_graph.get(), chain.constData(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (rc >= 0) rc = avfilter_graph_config(m_graph.get(), nullptr);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    if (m_enc->frame_size > 0 && !(m_enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av_buffersink_set_frame_size(m_sink, unsigned(m_enc->frame_size));
    return true;
}

bool Converter::openOutput(const QString& path, const char* muxer, QString* error) {
    const QByteArray url = "file:" + QFile::encodeName(path);
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, muxer, url.constData());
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
    m_stream = avformat_new_stream(m_out.get(), nullptr);
    if (!m_stream) return false;
    if (m_out->oformat->flags & AVFMT_GLOBALHEADER) m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_parameters_from_context(m_stream->codecpar, m_enc.get());
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    m_stream->time_base = m_enc->time_base;
    return true;
}

bool Converter::writeHeader(QString* error) {
    const int rc = avformat_write_header(m_out.get(), nullptr);
    if (rc < 0) {
        if (error) *error = media::avErrorText(rc);
        return false;
    }
    m_writerStatus = 1;
    return true;
}

bool Converter::drainEncoder() {
    for (;;) {
        const int rc = avcodec_receive_packet(m_enc.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            failWriter(media::avErrorText(rc));
            return false;
        }
        av_packet_rescale_ts(m_packet.get(), m_enc->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        const int w = av_interleaved_write_frame(m_out.get(), m_packet.get());
        if (w < 0) {
            failWriter(media::avErrorText(w));
            return false;
        }
    }
}

bool Converter::drainGraph(bool flush) {
    if (flush && av_buffersrc_add_frame_flags(m_src, nullptr, 0) < 0) {
        failReader(QStringLiteral("cannot flush the audio pipeline"));
        return false;
    }
    for (;;) {
        const int rc = av_buffersink_get_frame(m_sink, m_filtered.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            failReader(media::avErrorText(rc));
            return false;
        }
        m_filtered->pts = m_nextPts;
        m_nextPts += m_filtered->nb_samples;
        m_framesWritten += m_filtered->nb_samples;
        const int s = avcodec_send_frame(m_enc.get(), m_filtered.get());
        av_frame_unref(m_filtered.get());
        if (s < 0) {
            failWriter(media::avErrorText(s));
            return false;
        }
        if (!drainEncoder()) return false;
    }
    if (flush) {
        avcodec_send_frame(m_enc.get(), nullptr);
        return drainEncoder();
    }
    return true;
}

bool Converter::run() {
    m_readerStatus = 1;
    auto receive = [&]() -> bool {
        for (;;) {
            const int rc = avcodec_receive_frame(m_dec.get(), m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                failReader(media::avErrorText(rc));
                return false;
            }
            m_framesRead += m_frame->nb_samples;
            const int a = av_buffersrc_add_frame_flags(m_src, m_frame.get(), 0);
            av_frame_unref(m_frame.get());
            if (a < 0) {
                failReader(media::avErrorText(a));
                return false;
            }
            if (!drainGraph(false)) return false;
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
        if (m_packet->stream_index != m_audioIndex) {
            av_packet_unref(m_packet.get());
            continue;
        }
        if (m_packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(m_packet.get());
            failReader(QStringLiteral("The source file is damaged or incomplete"));
            return false;
        }
        const int s = avcodec_send_packet(m_dec.get(), m_packet.get());
        av_packet_unref(m_packet.get());
        if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
            failReader(media::avErrorText(s));
            return false;
        }
        if (!receive()) return false;
    }
    avcodec_send_packet(m_dec.get(), nullptr);
    if (!receive() || !drainGraph(true)) return false;
    m_readerStatus = 2;
    const int t = av_write_trailer(m_out.get());
    if (t < 0) {
        failWriter(media::avErrorText(t));
        return false;
    }
    m_writerStatus = 2;
    return true;
}

void Converter::closeOutput() {
    if (m_writerStatus == 1) m_writerStatus = 4;
    m_out.reset();
}

}  // namespace audio_pipeline
