#include "attachments/media_converters.h"

#include "attachments/audio_helpers.h"
#include "attachments/video_helpers.h"

#include <QtConcurrent/QtConcurrent>

#include <QCoroFuture>

namespace {

// Runs `work` on the pool and resumes the awaiting coroutine on its own thread.
template <typename Work>
auto onPool(Work work) -> QCoro::Task<decltype(work())> {
    QFuture<decltype(work())> future = QtConcurrent::run(std::move(work));
    auto result = co_await future;
    co_return result;
}

}  // namespace

MediaConverters MediaConverters::standard(const MediaTuning& tuning) {
    MediaConverters c;
    c.cafToWAV = [tuning](QString source) { return onPool([=] { return AudioHelpers::cafToWAV(source, tuning); }); };
    c.heicToPNG = [tuning](QString source) { return onPool([=] { return ImageHelpers::heicToPNG(source, tuning); }); };
    c.isAnimatedPNG = [](QString source) { return onPool([=] { return ImageHelpers::isAnimatedPNG(source); }); };
    c.apngToAnimatedGIF = [tuning](QString source) {
        return onPool([=] { return ImageHelpers::apngToAnimatedGIF(source, tuning); });
    };
    c.apngFirstFrameToPNG = [tuning](QString source) {
        return onPool([=] { return ImageHelpers::apngFirstFrameToPNG(source, tuning); });
    };
    c.transcodeVideo = [tuning](QString source, std::int64_t targetBytes, int maxDimension) {
        return onPool([=] { return VideoHelpers::transcode(source, targetBytes, maxDimension, tuning); });
    };
    c.downscaleAndReencode = [tuning](QString source, int maxDimension, double quality) {
        return onPool([=] { return ImageHelpers::downscaleAndReencode(source, maxDimension, quality, tuning); });
    };
    c.cafToCompressedM4A = [tuning](QString source, int bitrateKbps, int sampleRateHz, int channels) {
        return onPool(
            [=] { return AudioHelpers::cafToCompressedM4A(source, bitrateKbps, sampleRateHz, channels, tuning); });
    };
    return c;
}
