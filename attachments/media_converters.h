#pragma once
// The media conversions the upload pipeline routes files through, as awaitable operations. The
// standard set runs the converters of ImageHelpers, VideoHelpers and AudioHelpers on the thread
// pool; tests replace single operations.

#include "attachments/image_helpers.h"
#include "attachments/media_tuning.h"

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

struct MediaConverters {
    using PathResult = QCoro::Task<std::optional<QString>>;

    std::function<PathResult(QString source)> cafToWAV;
    std::function<PathResult(QString source)> heicToPNG;
    std::function<QCoro::Task<bool>(QString source)> isAnimatedPNG;
    std::function<PathResult(QString source)> apngToAnimatedGIF;
    std::function<PathResult(QString source)> apngFirstFrameToPNG;
    std::function<PathResult(QString source, std::int64_t targetBytes, int maxDimension)> transcodeVideo;
    std::function<QCoro::Task<std::optional<ImageHelpers::Reencoded>>(QString source, int maxDimension, double quality)>
        downscaleAndReencode;
    std::function<PathResult(QString source, int bitrateKbps, int sampleRateHz, int channels)> cafToCompressedM4A;

    // The real converters with `tuning`, each run as its own job on the thread pool.
    static MediaConverters standard(const MediaTuning& tuning = MediaTuning::defaults());
};
