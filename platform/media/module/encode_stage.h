#pragma once
// The tail every converter of this folder shares: decoded frames go through a filter graph
// (buffer source, filter chain, buffer sink), the filtered frames through an encoder, and the
// encoded packets into a muxer. Private to the media code (it names FFmpeg).

#include "platform/media/module/ffmpeg_support.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace media {

// Reader and writer states, numbered as the platform numbers them.
enum RunStatus : int {
    statusUnknown = 0,
    statusRunning = 1,
    statusCompleted = 2,
    statusFailed = 3,
    statusCancelled = 4
};

// How one conversion's reading and writing went: each side's status and its first error.
struct RunState {
    int readerStatus = statusUnknown;
    int writerStatus = statusUnknown;
    QString readerError;
    QString writerError;
    void failReader(const QString& text);
    void failWriter(const QString& text);
};

class EncodeStage {
public:
    // Where the encoder's frame times come from: the filter graph's output, or a count of the
    // samples encoded so far (an audio timeline that starts at zero).
    enum class Timing { graph, sampleCount };

    // `what` names the stream in error texts ("picture", "audio").
    EncodeStage(RunState& state, const char* what) : m_state(state), m_what(what) {}
    EncodeStage(const EncodeStage&) = delete;
    EncodeStage& operator=(const EncodeStage&) = delete;

    // Builds the graph: a "buffer" (video) or "abuffer" (audio) source with `sourceArgs`, then
    // `chain`, then the matching sink.
    // `graphThreads`: the graph's slice threads (0: as many as useful).
    bool buildGraph(bool video, const QByteArray& sourceArgs, const QString& chain, QString* error,
                    int graphThreads = 1);
    AVFilterContext* sink() const { return m_sink; }

    // Takes the opened encoder and adds its stream to `out`, where its packets go.
    bool attach(CodecPtr encoder, AVFormatContext* out, QString* error);
    AVCodecContext* encoder() const { return m_enc.get(); }
    AVStream* stream() const { return m_stream; }
    void setTiming(Timing timing) { m_timing = timing; }

    // Hands one decoded frame to the graph (the frame is left empty) and moves through
    // everything the graph gives back.
    bool push(AVFrame* frame);
    // Ends the input, at `endPts` in the source's time base when given (the end of the last
    // frame), else at the last frame's time; then drains the graph and the encoder.
    bool finish(std::int64_t endPts = AV_NOPTS_VALUE);

    std::int64_t samplesEncoded() const { return m_samples; }

private:
    bool drainGraph(bool flush);
    bool drainEncoder();

    RunState& m_state;
    const char* m_what;
    Timing m_timing = Timing::graph;
    GraphPtr m_graph;
    AVFilterContext* m_src = nullptr;
    AVFilterContext* m_sink = nullptr;
    CodecPtr m_enc;
    AVFormatContext* m_out = nullptr;
    AVStream* m_stream = nullptr;
    std::int64_t m_nextPts = 0;
    std::int64_t m_samples = 0;
    PacketPtr m_packet{av_packet_alloc()};
    FramePtr m_filtered{av_frame_alloc()};
};

}  // namespace media
