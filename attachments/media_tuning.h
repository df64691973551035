#pragma once
// Every limit, constant and time limit of the media converters (ImageHelpers, VideoHelpers,
// AudioHelpers). Production values are the member defaults; tests pass shrunk copies.

#include "platform/stand_in_tools.h"

#include <QString>

#include <chrono>
#include <cstdint>

struct MediaTuning {
    // --- All conversions -----------------------------------------------------------------
    // Conversions that run at once on the conversion pool; more wait their turn there.
    int conversionThreads = 2;
    // Memory all conversions running at once may hold for decoding (estimated from each file's
    // header before any pixel is decoded): a conversion waits while others hold too much, and one
    // that needs more than this alone is refused. With the process's own footprint this keeps a
    // conversion's peak under about 300 MB on any input.
    std::int64_t conversionMemoryBudget = std::int64_t(224) << 20;

    // --- Images ---------------------------------------------------------------------------
    // Largest declared chunk length the default-image layout test accepts before it gives up.
    std::uint32_t apngMaxChunkLength = 0x1000000;  // 16,777,216 bytes
    // Delay given to an animation frame without a usable delay of its own, in seconds.
    double apngDefaultFrameDelay = 0.04;
    // Images larger than this are refused from their header, before any pixel is decoded.
    std::int64_t maxImagePixels = 120'000'000;
    int maxImageSide = 65'535;
    // Time limit of one image conversion (decode, scale, encode).
    std::chrono::milliseconds imageConversionTimeLimit{std::chrono::seconds(60)};

    // --- Video ----------------------------------------------------------------------------
    double videoBudgetFactor = 0.92;
    std::int64_t videoAudioBitrate = 64'000;
    std::int64_t videoBitrateFloor = 120'000;
    double videoCorrectionMargin = 0.95;
    int videoMaxPasses = 3;
    double videoMinimumDuration = 0.1;  // a duration must be greater than this, in seconds
    double videoFrameRateCap = 30.0;
    int videoSmallestSide = 2;
    int videoMaxKeyFrameInterval = 60;
    int videoAudioChannels = 1;
    int videoAudioSampleRate = 44'100;
    // Encoder speed/quality trade-off of the H.264 encoder.
    QString videoEncoderPreset = QStringLiteral("veryfast");
    // Codec threads of a pass. Every decoder thread holds pictures of the source's size (a 4K
    // frame is 12 MB) and every encoder thread frames of its own: with as many as the machine
    // has, a 4K transcode peaked near 1 GB. A pass gets one decoder thread per this many source
    // pixels, at least one and at most videoMaxThreads (4K: 2, 1080p: 4); the encoder gets
    // videoMaxThreads when the decoder does, else one. That keeps a 4K pass's process under
    // 300 MB (at about 2.3 times ffmpeg's wall time) and a 1080p one near 230 MB.
    std::int64_t videoThreadPixels = std::int64_t(2) * 3840 * 2160;
    int videoMaxThreads = 4;
    // Time limit of one encode pass; a pass that runs out is reported as a failed pass.
    std::chrono::milliseconds videoPassTimeLimit{std::chrono::minutes(5)};

    // --- Audio ----------------------------------------------------------------------------
    // Bit rate of the AAC track of the MPEG-4 export, per channel.
    std::int64_t mp4ExportBitratePerChannel = 96'000;
    // Time limit of one in-process audio conversion (cafToMP4, cafToWAV, cafToCompressedM4A).
    std::chrono::milliseconds audioConversionTimeLimit{std::chrono::minutes(2)};
    // The converter wavToCAF runs, and its time limit. On macOS this is /usr/bin/afconvert; the
    // Linux build runs our stand-in, found next to the running executable.
    QString afconvertPath = defaultAfconvertPath();
    std::chrono::milliseconds opusConverterTimeLimit{std::chrono::minutes(2)};
    // Output format the converter is asked for (afconvert's arguments).
    int opusSampleRate = 24'000;
    int opusChannels = 1;

    // The values the shared converters use.
    static const MediaTuning& defaults();

    static QString defaultAfconvertPath() {
#if defined(__APPLE__)
        return QStringLiteral("/usr/bin/afconvert");
#else
        return platform::standInToolPath(QStringLiteral("afconvert"));
#endif
    }
};
