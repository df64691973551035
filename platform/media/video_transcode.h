#pragma once
// One encode pass of a video re-encode on FFmpeg's libraries: demux and decode the source, pace,
// scale and turn the picture upright through a filter graph, resample the audio, encode H.264
// and AAC, and mux an MP4 laid out for progressive download (index ahead of the media data).
// The reader and writer report their state as the platform numbers it (0 unknown, 1 running,
// 2 completed, 3 failed, 4 cancelled). Used by VideoHelpers, which owns the pass loop.

#include "platform/media/deadline.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace video_transcode {

// A track's preferred transform (the container's display matrix): x' = a·x + c·y + tx,
// y' = b·x + d·y + ty.
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    static Transform rotation(int degreesClockwise) {
        switch (((degreesClockwise / 90) % 4 + 4) % 4) {
        case 1: return {0, 1, -1, 0, 0, 0};
        case 2: return {-1, 0, 0, -1, 0, 0};
        case 3: return {0, -1, 1, 0, 0, 0};
        default: return {};
        }
    }
};

// What a pass needs to know of its source, read once per re-encode.
struct SourceInfo {
    int videoIndex = -1;  // first video track (cover pictures skipped)
    int audioIndex = -1;  // first audio track, -1 for none
    double naturalWidth = 0;
    double naturalHeight = 0;
    Transform transform;
    int quarterTurns = 0;  // clockwise quarter turns that make the picture upright
    double nominalFrameRate = 0;
    double duration = std::numeric_limits<double>::quiet_NaN();  // seconds, NaN when unknown
    double bytesPerPixel = 1.5;                                  // of a decoded picture (4:2:0 8-bit: 1.5; 10-bit: 3)

    // About how many bytes a pass holds at its peak: the pictures the decoder keeps for
    // reference and reordering plus one per decoder thread and the filters' few, and the encoder
    // and the rest (measured on a 4K HEVC clip: about 270 MB with two threads each).
    std::int64_t decodeMemoryEstimate(int decoderThreads) const {
        const double picture = naturalWidth * naturalHeight * bytesPerPixel;
        return std::int64_t(picture * (10 + std::max(decoderThreads, 1))) + (std::int64_t(64) << 20);
    }
};

// Opens the source and reads its tracks. Nothing when it cannot be opened as a video or has no
// video track.
std::optional<SourceInfo> probeSource(const QString& path, const media::Deadline& deadline);

struct PassSettings {
    int width = 0;  // output picture, upright
    int height = 0;
    int frameRate = 30;
    std::int64_t videoBitrate = 0;
    std::int64_t audioBitrate = 0;  // 0: no audio
    QString encoderPreset;
    int maxKeyFrameInterval = 60;
    int audioChannels = 1;
    int audioSampleRate = 44'100;
    // Codec threads (0: as many as useful). Every decoder thread holds pictures of its own.
    int decoderThreads = 0;
    int encoderThreads = 0;
};

class EncodePass {
public:
    // The setup step that failed.
    enum class Setup { ok, reader, videoReaderOutput, writer, videoWriterInput, startWriting };

    EncodePass(const QString& source, const SourceInfo& info, const PassSettings& settings,
               const media::Deadline& deadline);
    ~EncodePass();
    EncodePass(const EncodePass&) = delete;
    EncodePass& operator=(const EncodePass&) = delete;

    // Sets up reading the source and writing `output` (an existing empty file, created
    // exclusively by the caller) and writes the file header. *error tells why a step failed.
    Setup open(const QString& output, QString* error);
    // Moves every frame through, finishes and closes the file. The statuses tell how it went.
    void run();

    int readerStatus() const;
    int writerStatus() const;
    QString readerError() const;
    QString writerError() const;

private:
    struct Impl;
    Impl* m = nullptr;  // made and ended by the media module
};

}  // namespace video_transcode
