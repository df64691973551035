// Media conversion speed against the reference command-line tools, on the same input with the
// same settings, measured in one run:
//   1. VideoHelpers::transcode of a 10 s 1080p clip to 4,500,000 bytes at 1280 against one
//      `ffmpeg` pass at the bit rate our first pass chose (target: at most 1.2x).
//   2. ImageHelpers::heicToPNG of a 12-megapixel HEIC against `heif-convert` (target: at most 1.2x).
// And, first (before anything large is in memory), how much the peak resident memory grows while
// AudioHelpers::cafToWAV converts a 50 MB CAF (the audio is streamed, never held whole).
// Usage: bench_media [runs]   (default 3; the median of the runs is reported)

#include "attachments/audio_helpers.h"
#include "attachments/image_helpers.h"
#include "attachments/media_tuning.h"
#include "attachments/video_helpers.h"
#include "platform/process.h"
#include "support/media_fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace media_fixtures;

namespace {

double medianSeconds(int runs, const std::function<bool()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!work()) {
            std::fprintf(stderr, "run failed\n");
            return -1;
        }
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool runTool(const QString& program, const QStringList& args) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    const auto r = platform::runProcess(program, args, options);
    if (!r.succeeded()) std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), r.standardError.constData());
    return r.succeeded();
}

void report(const char* name, double ours, double theirs, const char* tool) {
    std::printf("%-34s ours %7.3f s   %-13s %7.3f s   ratio %.2fx\n", name, ours, tool, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const MediaTuning& tuning = MediaTuning::defaults();

    // --- streaming audio --------------------------------------------------------------------
    auto peakMB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_maxrss) / 1024.0;
    };
    AudioSpec voice;
    voice.codec = "pcm_s16le";
    voice.sampleRate = 48000;
    voice.channels = 2;
    voice.seconds = 275;
    const QString bigCaf = dir.filePath("long.caf");
    if (!writeAudio(bigCaf, voice)) return 1;
    const double peakBefore = peakMB();
    const auto wav = AudioHelpers::cafToWAV(bigCaf);
    const double peakAfter = peakMB();
    if (!wav) return 1;
    std::printf("cafToWAV of a %.1f MB CAF: peak resident memory %.1f MB -> %.1f MB (+%.1f MB)\n",
                double(QFileInfo(bigCaf).size()) / 1e6, peakBefore, peakAfter, peakAfter - peakBefore);
    QFile::remove(*wav);

    // --- video ----------------------------------------------------------------------------
    VideoSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.seconds = 10;
    spec.withAudio = true;
    const QString clip = dir.filePath("clip.mov");
    std::printf("making a 10 s 1080p clip...\n");
    if (!writeVideo(clip, spec)) return 1;
    const auto probed = probe(clip);
    if (!probed) return 1;
    const double duration = probed->duration;
    const std::int64_t target = 4'500'000;
    // The rate of our first pass (the same formula as the pass loop).
    const std::int64_t firstRate =
        std::max<std::int64_t>(std::int64_t(double(target) * 8.0 * tuning.videoBudgetFactor / duration) -
                                   tuning.videoAudioBitrate,
                               tuning.videoBitrateFloor);
    const QString ffmpegOut = dir.filePath("ffmpeg.mp4");
    const QStringList ffmpegArgs = {
        "-nostdin", "-loglevel", "error", "-y", "-i", clip, "-vf", "fps=30,scale=1280:720:flags=bicubic,setsar=1",
        "-c:v", "libx264", "-preset", tuning.videoEncoderPreset, "-profile:v", "high", "-pix_fmt", "yuv420p",
        "-b:v", QString::number(firstRate), "-g", QString::number(tuning.videoMaxKeyFrameInterval), "-c:a", "aac",
        "-ac", "1", "-ar", "44100", "-b:a", "64000", "-movflags", "+faststart", ffmpegOut};
    QString lastOutput;
    const double ours = medianSeconds(runs, [&] {
        if (!lastOutput.isEmpty()) QFile::remove(lastOutput);
        const auto out = VideoHelpers::transcode(clip, target, 1280);
        if (out) lastOutput = *out;
        return bool(out);
    });
    const double theirs = medianSeconds(runs, [&] { return runTool("ffmpeg", ffmpegArgs); });
    std::printf("first-pass video rate %lld bps; our output %lld bytes, ffmpeg's %lld bytes\n",
                static_cast<long long>(firstRate), static_cast<long long>(QFileInfo(lastOutput).size()),
                static_cast<long long>(QFileInfo(ffmpegOut).size()));
    std::printf("ffmpeg %s\n", qPrintable(ffmpegArgs.join(' ')));
    QFile::remove(lastOutput);

    // --- HEIC -----------------------------------------------------------------------------
    const QString heic = dir.filePath("photo.heic");
    std::printf("making a 12-megapixel HEIC...\n");
    Picture photo = Picture::filled(4032, 3024, 0);
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            photo.set(x, y, (std::uint32_t((x * 255) / photo.width) << 24) | (std::uint32_t((y * 255) / photo.height) << 16) |
                                (std::uint32_t(((x ^ y) >> 3) & 0xff) << 8) | 0xff);
    if (!writeHEIC(heic, photo)) return 1;
    QString lastPng;
    const double oursHeic = medianSeconds(runs, [&] {
        if (!lastPng.isEmpty()) QFile::remove(lastPng);
        const auto out = ImageHelpers::heicToPNG(heic);
        if (out) lastPng = *out;
        return bool(out);
    });
    const QString toolPng = dir.filePath("heif-convert.png");
    const double theirsHeic = medianSeconds(runs, [&] { return runTool("heif-convert", {heic, toolPng}); });
    std::printf("our PNG %lld bytes, heif-convert's %lld bytes\n", static_cast<long long>(QFileInfo(lastPng).size()),
                static_cast<long long>(QFileInfo(toolPng).size()));
    QFile::remove(lastPng);

    std::printf("\nmedian of %d runs\n", runs);
    report("transcode 10 s 1080p -> 1280", ours, theirs, "ffmpeg");
    report("heicToPNG 4032x3024", oursHeic, theirsHeic, "heif-convert");
    return 0;
}
