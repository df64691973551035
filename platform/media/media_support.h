#pragma once
// Internal plumbing shared by the media converters: output places and names in our private
// temporary folder, conversion deadlines that FFmpeg's blocking calls honour, error texts and
// small owners for the FFmpeg objects. Not part of the converters' interface.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace media {

// A point in time after which a conversion gives up.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_end(std::chrono::steady_clock::now() + limit) {}
    bool expired() const { return std::chrono::steady_clock::now() >= m_end; }
    // For AVIOInterruptCB: non-zero makes FFmpeg's blocking input and output give up.
    static int interruptCallback(void* opaque);
    AVIOInterruptCB interrupt() const { return {&Deadline::interruptCallback, const_cast<Deadline*>(this)}; }

private:
    std::chrono::steady_clock::time_point m_end;
};

// FFmpeg's text for an error code.
QString avErrorText(int code);
// The error text of a run that ran out of time.
QString timeLimitText();

// The canonical upper-case text of a fresh random UUID (36 characters).
QString newUuidText();
// The source's last path component without its extension ("IMG_0042" for ".../IMG_0042.HEIC").
QString sourceStem(const QString& sourcePath);
// The size of the file at `path` in bytes, 0 when it cannot be read.
qint64 fileSizeOrZero(const QString& path);
bool fileExists(const QString& path);
void removeQuietly(const QString& path);

// Our private per-user output folder for converted media (mode 0700, verified ours).
QString outputDirectory(QString* error = nullptr);
// Creates a new empty file exclusively (never through an existing name or symlink) in the
// output folder; `makeName` is asked for a name per attempt (its random part gives a new name
// after a collision). Empty on failure, with the reason in *error.
QString reserveOutputFile(const std::function<QString()>& makeName, QString* error = nullptr);
// A fresh private folder of its own below the output folder, for outputs that keep the source's
// own name (two voice notes named alike never meet). Empty on failure.
QString freshOutputSubfolder(QString* error = nullptr);

struct FormatInputDeleter { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct FormatOutputDeleter { void operator()(AVFormatContext* c) const; };
struct CodecDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct GraphDeleter { void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); } };
struct SwsDeleter { void operator()(SwsContext* s) const { sws_freeContext(s); } };
struct SwrDeleter { void operator()(SwrContext* s) const { swr_free(&s); } };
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
InputPtr openInput(const QString& path, InputKind kind, const Deadline& deadline, std::int64_t maxPixels,
                   QString* error);
// Opens a decoder for stream `index` of `input`. Empty with *error on failure.
CodecPtr openDecoder(AVFormatContext* input, int index, std::int64_t maxPixels, QString* error);

}  // namespace media
