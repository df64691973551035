/*
 * Moves decoded frames through a filter graph, an encoder and a muxer, for audio and video. A
 * converter builds the graph, attaches an opened encoder, writes the container header itself, then
 * pushes frames and calls finish once. Each push drains the graph and the encoder as far as they
 * will go, so no finished output waits between calls. Failures in the graph are recorded as the
 * reader's, those of the encoder and muxer as the writer's, in the RunState the converter owns.
 */
#include "platform/media/module/encode_stage.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace media {

// The first error text is kept, so a follow-up failure cannot hide the cause.
void RunState::failReader(const QString& text) {
    if (readerStatus != statusFailed) readerError = text;
    readerStatus = statusFailed;
}

void RunState::failWriter(const QString& text) {
    if (writerStatus != statusFailed) writerError = text;
    writerStatus = statusFailed;
}

bool EncodeStage::buildGraph(bool video, const QByteArray& sourceArgs, const QString& chain, QString* error,
                             int graphThreads) {
    // Replacing the graph frees its filters too, so m_src and m_sink are valid only as long as
    // this graph.
    m_graph.reset(avfilter_graph_alloc());
    // The graph's filters work a frame at a time on the converter's own thread: a pool of
    // slice threads per graph costs memory (every thread its own buffers) for little here.
    if (m_graph) m_graph->nb_threads = graphThreads;
    if (!m_graph ||
        avfilter_graph_create_filter(&m_src, avfilter_get_by_name(video ? "buffer" : "abuffer"), "in",
                                     sourceArgs.constData(), nullptr, m_graph.get()) < 0 ||
        avfilter_graph_create_filter(&m_sink, avfilter_get_by_name(video ? "buffersink" : "abuffersink"), "out",
                                     nullptr, nullptr, m_graph.get()) < 0) {
        if (error) *error = QStringLiteral("cannot build the %1 pipeline").arg(QLatin1String(m_what));
        return false;
    }
    // Named from the view of the existing ends: the source has an open output that feeds the
    // chain's "in", and the sink an open input that takes the chain's "out".
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = m_src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = m_sink;
    int rc = avfilter_graph_parse_ptr(m_graph.get(), chain.toUtf8().constData(), &inputs, &outputs, nullptr);
    // Parsing updates both lists, so what is left of them is freed whether it succeeded or not.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    // Links are checked and formats negotiated here; before this the graph cannot take frames.
    if (rc >= 0) rc = avfilter_graph_config(m_graph.get(), nullptr);
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return false;
    }
    return true;
}

// Owns the encoder from here on, even on failure, but only borrows `out`, which must stay open
// until finish returns. The encoder must already be open, as its parameters are copied into the
// stream.
bool EncodeStage::attach(CodecPtr encoder, AVFormatContext* out, QString* error) {
    m_enc = std::move(encoder);
    m_out = out;
    m_stream = avformat_new_stream(out, nullptr);
    if (!m_stream) {
        if (error) *error = avErrorText(AVERROR(ENOMEM));
        return false;
    }
    const int rc = avcodec_parameters_from_context(m_stream->codecpar, m_enc.get());
    if (rc < 0) {
        if (error) *error = avErrorText(rc);
        return false;
    }
    // Only a proposal: the muxer may choose another time base when the header is written.
    m_stream->time_base = m_enc->time_base;
    return true;
}

bool EncodeStage::drainEncoder() {
    for (;;) {
        const int rc = avcodec_receive_packet(m_enc.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            m_state.failWriter(avErrorText(rc));
            return false;
        }
        // A picture lasts one frame: the encoder leaves packet durations unset, and the muxer
        // would give the last sample no time at all (its table entry 0, the edit a frame short).
        if (m_packet->duration <= 0 && m_enc->codec_type == AVMEDIA_TYPE_VIDEO && m_enc->framerate.num > 0 &&
            m_enc->framerate.den > 0)
            m_packet->duration = av_rescale_q(1, av_inv_q(m_enc->framerate), m_enc->time_base);
        // A packet at 1024 in 1/48000 units becomes 21 for a muxer that counts milliseconds.
        av_packet_rescale_ts(m_packet.get(), m_enc->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        // Takes over the packet's data even when it fails, so m_packet is empty for the next round
        // without an unref.
        const int w = av_interleaved_write_frame(m_out, m_packet.get());
        if (w < 0) {
            m_state.failWriter(avErrorText(w));
            return false;
        }
    }
}

// Pulls until the graph wants more input or has ended; `flush` then ends the encoder as well.
bool EncodeStage::drainGraph(bool flush) {
    for (;;) {
        const int rc = av_buffersink_get_frame(m_sink, m_filtered.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            m_state.failReader(avErrorText(rc));
            return false;
        }
        if (m_timing == Timing::sampleCount) {
            // Frames of 1024 samples get 0, 1024, 2048; this relies on an encoder time base of one
            // tick per sample.
            m_filtered->pts = m_nextPts;
            m_nextPts += m_filtered->nb_samples;
        }
        // Video frames carry no samples, so the count stays 0 for them.
        m_samples += m_filtered->nb_samples;
        m_filtered->pict_type = AV_PICTURE_TYPE_NONE;  // the encoder chooses its own frame types
        const int s = avcodec_send_frame(m_enc.get(), m_filtered.get());
        av_frame_unref(m_filtered.get());
        if (s < 0) {
            m_state.failWriter(avErrorText(s));
            return false;
        }
        // Emptying the encoder after each frame keeps it from refusing the next one as full, which
        // would count as a failure above.
        if (!drainEncoder()) return false;
    }
    if (flush) {
        // The null frame makes the encoder release its delayed packets; it accepts no frame
        // afterwards.
        avcodec_send_frame(m_enc.get(), nullptr);
        return drainEncoder();
    }
    return true;
}

// One frame in may give none out, for instance while the sink gathers samples for a fixed frame
// size.
bool EncodeStage::push(AVFrame* frame) {
    const int rc = av_buffersrc_add_frame_flags(m_src, frame, 0);
    if (rc < 0) {
        m_state.failReader(avErrorText(rc));
        return false;
    }
    return drainGraph(false);
}

// An explicit end time lets the last picture keep its duration, which a plain null frame would not
// convey.
bool EncodeStage::finish(std::int64_t endPts) {
    const int rc = endPts == AV_NOPTS_VALUE ? av_buffersrc_add_frame_flags(m_src, nullptr, 0)
                                            : av_buffersrc_close(m_src, endPts, 0);
    if (rc < 0) {
        m_state.failReader(QStringLiteral("cannot flush the %1 pipeline").arg(QLatin1String(m_what)));
        return false;
    }
    return drainGraph(true);
}

}  // namespace media
