#pragma once
// Re-encodes a video attachment into an MP4 (H.264 video, AAC audio) that fits a byte budget at
// a bounded picture size: up to three encode passes, each correcting the video bit rate from the
// size the previous pass produced; the smallest result is kept and returned even when it misses
// the budget. Outputs go into our private temporary folder.
//
// `transcode` blocks (each pass within the tuning's time limit): call it from a worker thread,
// or await it through conversion_pool::run.

#include "attachments/media_tuning.h"
#include "platform/media/video_transcode.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class VideoHelpers {
public:
    VideoHelpers() = delete;

    struct PassResult {
        QString url;
        std::int64_t size = 0;
    };

    // A track's preferred transform (the container's display matrix).
    using Transform = video_transcode::Transform;

    struct PictureSize {
        int width = 0;
        int height = 0;
        bool operator==(const PictureSize&) const = default;
    };

    static std::optional<QString> transcode(const QString& source, std::int64_t targetBytes, int maxDimension,
                                            const MediaTuning& tuning = MediaTuning::defaults());

    static bool isVideoExtension(const QString& extension);

    // The output picture: the natural size turned by the transform, fitted (never enlarged)
    // within `maxDimension`, each side even and at least the smallest side.
    static PictureSize outputSize(double naturalWidth, double naturalHeight, const Transform& transform,
                                  int maxDimension, const MediaTuning& tuning = MediaTuning::defaults());
    // The output frame rate as a time scale: a frame lasts 1/frameRateFor(nominal) s.
    static int frameRateFor(double nominalFrameRate, const MediaTuning& tuning = MediaTuning::defaults());
    // Decoder threads of a pass for this source: fewer for larger pictures (every thread holds
    // pictures of the source's size); the encoder gets as many at the most, else one.
    static int decoderThreadsFor(const video_transcode::SourceInfo& src,
                                 const MediaTuning& tuning = MediaTuning::defaults());

    // One encode pass at the given video bit rate; nothing when it failed.
    using EncodePass = std::function<std::optional<PassResult>(std::int64_t videoBitrate)>;
    // The pass loop: the initial rate from budget and duration, up to the tuning's number of
    // passes, keeping the smallest output (deleting the others). Returns the best file or nothing.
    static std::optional<QString> runPasses(double durationSeconds, bool hasAudio, std::int64_t targetBytes,
                                            const EncodePass& encodePass,
                                            const MediaTuning& tuning = MediaTuning::defaults());
};
