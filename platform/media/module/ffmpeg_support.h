#pragma once
// FFmpeg plumbing of the media code: small owners for the libraries' objects, error texts,
// the deadline as interrupt callback, and opening sources, decoders and outputs. Included only
// by the sources of this folder; no header that others include names FFmpeg.

#include "platform/media/deadline.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace media {

// For AVIOInterruptCB: FFmpeg's blocking input and output give up once the deadline passed.
AVIOInterruptCB interruptFor(const Deadline& deadline);

// FFmpeg's text for an error code.
QString avErrorText(int code);

struct FormatInputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FormatOutputDeleter {
    void operator()(AVFormatContext* c) const;
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct GraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using OutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// Which container readers a conversion accepts. The format is told by the content alone (never
// the name), and only these readers may open it: playlist and concatenation readers, which would
// make a received file open other files or network addresses, never run on outside input.
enum class InputKind { image, video, audio };

// Opens a media file for reading with the deadline as interrupt callback and probes its
// streams. Decoders opened later should use `maxPixels` too. Empty with *error on failure.
// `headerSampleRates`, when given, receives each stream's sample rate as the container's header
// declares it (0 for none): probing replaces it with the decoder's, which may differ.
InputPtr openInput(const QString& path, InputKind kind, const Deadline& deadline, std::int64_t maxPixels,
                   QString* error, std::vector<int>* headerSampleRates = nullptr);
// Opens a decoder for stream `index` of `input`, with `errorRecognition` (AV_EF_* flags) added to
// what it checks, on `threads` threads (0: as many as useful). Empty with *error on failure.
CodecPtr openDecoder(AVFormatContext* input, int index, std::int64_t maxPixels, QString* error,
                     int errorRecognition = 0, int threads = 0);

// Opens the muxer `muxer` on an existing output file (created exclusively by the caller), with
// the deadline as interrupt callback. Empty with *error on failure.
OutputPtr openOutput(const QString& path, const char* muxer, const Deadline& deadline, QString* error);

}  // namespace media
