#include "attachments/media_converters.h"

#include "attachments/audio_helpers.h"
#include "attachments/conversion_pool.h"
#include "attachments/video_helpers.h"

MediaConverters MediaConverters::standard(const MediaTuning& tuning) {
    MediaConverters c;
    c.cafToWAV = [tuning](QString source) {
        return conversion_pool::run([=] { return AudioHelpers::cafToWAV(source, tuning); });
    };
    c.heicToPNG = [tuning](QString source) {
        return conversion_pool::run([=] { return ImageHelpers::heicToPNG(source, tuning); });
    };
    c.isAnimatedPNG = [](QString source) {
        return conversion_pool::run([=] { return ImageHelpers::isAnimatedPNG(source); });
    };
    c.apngToAnimatedGIF = [tuning](QString source) {
        return conversion_pool::run([=] { return ImageHelpers::apngToAnimatedGIF(source, tuning); });
    };
    c.apngFirstFrameToPNG = [tuning](QString source) {
        return conversion_pool::run([=] { return ImageHelpers::apngFirstFrameToPNG(source, tuning); });
    };
    c.transcodeVideo = [tuning](QString source, std::int64_t targetBytes, int maxDimension) {
        return conversion_pool::run([=] { return VideoHelpers::transcode(source, targetBytes, maxDimension, tuning); });
    };
    c.downscaleAndReencode = [tuning](QString source, int maxDimension, double quality) {
        return conversion_pool::run(
            [=] { return ImageHelpers::downscaleAndReencode(source, maxDimension, quality, tuning); });
    };
    c.cafToCompressedM4A = [tuning](QString source, int bitrateKbps, int sampleRateHz, int channels) {
        return conversion_pool::run(
            [=] { return AudioHelpers::cafToCompressedM4A(source, bitrateKbps, sampleRateHz, channels, tuning); });
    };
    return c;
}
