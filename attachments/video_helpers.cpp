#include "attachments/video_helpers.h"

#include "attachments/conversion_memory.h"
#include "logging/scribe_center.h"
#include "platform/media/media_support.h"
#include "platform/media/video_transcode.h"

#include <QFileInfo>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using media::Deadline;

const QString kTranscode = QStringLiteral("VideoHelpers.transcode() - ");
const QString kPass = QStringLiteral("VideoHelpers.encodePass() - ");

QString shortestNumber(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

// One encode pass at `videoBitrate` into a new output file; nothing when it failed.
std::optional<VideoHelpers::PassResult> encodePass(const QString& source, const video_transcode::SourceInfo& src,
                                                   double duration, std::int64_t videoBitrate,
                                                   std::int64_t audioBitrate, int maxDimension,
                                                   const MediaTuning& tuning) {
    QString why;
    const QString output = media::reserveOutputFile(
        [&] {
            return media::sourceStem(source) + QStringLiteral("-twv164-") + media::newUuidText() +
                   QStringLiteral(".mp4");
        },
        &why);
    if (output.isEmpty()) {
        logger.error(kPass + "Failed to build target URL: " + why);
        return std::nullopt;
    }
    video_transcode::PassSettings settings;
    const VideoHelpers::PictureSize size =
        VideoHelpers::outputSize(src.naturalWidth, src.naturalHeight, src.transform, maxDimension, tuning);
    settings.width = size.width;
    settings.height = size.height;
    settings.frameRate = VideoHelpers::frameRateFor(src.nominalFrameRate, tuning);
    settings.videoBitrate = videoBitrate;
    settings.audioBitrate = audioBitrate;
    settings.encoderPreset = tuning.videoEncoderPreset;
    settings.maxKeyFrameInterval = tuning.videoMaxKeyFrameInterval;
    settings.audioChannels = tuning.videoAudioChannels;
    settings.audioSampleRate = tuning.videoAudioSampleRate;
    settings.decoderThreads = VideoHelpers::decoderThreadsFor(src, tuning);
    settings.encoderThreads = settings.decoderThreads >= tuning.videoMaxThreads ? tuning.videoMaxThreads : 1;

    const Deadline deadline(tuning.videoPassTimeLimit);
    video_transcode::EncodePass pass(source, src, settings, deadline);
    QString error;
    using Setup = video_transcode::EncodePass::Setup;
    const Setup setup = pass.open(output, &error);
    if (setup != Setup::ok) {
        switch (setup) {
        case Setup::reader:
        case Setup::writer: logger.error(kPass + "Transcode failed: " + error); break;
        case Setup::videoReaderOutput: logger.error(kPass + "Cannot add video reader output"); break;
        case Setup::videoWriterInput: logger.error(kPass + "Cannot add video writer input"); break;
        case Setup::startWriting: logger.error(kPass + "writer.startWriting() failed: " + error); break;
        case Setup::ok: break;
        }
        media::removeQuietly(output);
        return std::nullopt;
    }

    logger.info(kPass + "encoding " + QString::number(size.width) + "x" + QString::number(size.height) + " @ " +
                QString::number(videoBitrate) + "bps video + " + QString::number(audioBitrate) + "bps audio over " +
                QString::asprintf("%.1f", duration) + "s");
    pass.run();
    if (pass.readerStatus() == 3 || pass.writerStatus() == 3) {
        const auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
        logger.error(kPass + "Failed (reader: " + QString::number(pass.readerStatus()) + " " +
                     orDash(pass.readerError()) + ", writer: " + QString::number(pass.writerStatus()) + " " +
                     orDash(pass.writerError()) + ")");
        media::removeQuietly(output);
        return std::nullopt;
    }
    if (!media::fileExists(output)) {
        logger.error(kPass + "Output file does not exist after transcode!");
        return std::nullopt;
    }
    return VideoHelpers::PassResult{output, media::fileSizeOrZero(output)};
}

}  // namespace

int VideoHelpers::decoderThreadsFor(const video_transcode::SourceInfo& src, const MediaTuning& tuning) {
    const double pixels = std::max(1.0, src.naturalWidth * src.naturalHeight);
    return std::clamp(int(double(tuning.videoThreadPixels) / pixels), 1, std::max(1, tuning.videoMaxThreads));
}

bool VideoHelpers::isVideoExtension(const QString& extension) {
    static const QSet<QString> table = {"mov", "mp4", "m4v", "qt", "3gp", "3gpp", "mpeg", "mpg"};
    return table.contains(extension.toLower());
}

VideoHelpers::PictureSize VideoHelpers::outputSize(double naturalWidth, double naturalHeight, const Transform& t,
                                                   int maxDimension, const MediaTuning& tuning) {
    const double aw = std::abs(naturalWidth * t.a + naturalHeight * t.c);
    const double ah = std::abs(naturalWidth * t.b + naturalHeight * t.d);
    const double m = std::max(aw, ah);
    const double scale = m > 0 ? std::min(double(maxDimension) / m, 1.0) : 1.0;
    auto side = [&](double v) {
        int s = int(v * scale);  // toward zero
        s -= s % 2;
        return std::max(s, tuning.videoSmallestSide);
    };
    return {side(aw), side(ah)};
}

int VideoHelpers::frameRateFor(double nominal, const MediaTuning& tuning) {
    const double rate = nominal > 0 ? std::min(nominal, tuning.videoFrameRateCap) : tuning.videoFrameRateCap;
    // A rate that rounds to 0 would give an endless frame: one frame per second at least.
    return std::max(1, int(std::lround(rate)));
}

std::optional<QString> VideoHelpers::runPasses(double duration, bool hasAudio, std::int64_t targetBytes,
                                               const EncodePass& encodePass, const MediaTuning& tuning) {
    const int64_t floor = tuning.videoBitrateFloor;
    const int64_t audioBitrate = hasAudio ? tuning.videoAudioBitrate : 0;
    const double initial = double(targetBytes) * 8.0 * tuning.videoBudgetFactor / duration;
    // A budget whose rate does not fit 64 bits is clamped to the largest rate.
    int64_t videoBitrate = initial >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(initial);
    videoBitrate -= audioBitrate;
    if (videoBitrate < floor) videoBitrate = floor;

    PassResult best;
    bool haveBest = false;
    for (int pass = 1;; ++pass) {
        const std::optional<PassResult> result = encodePass(videoBitrate);
        if (!result) {
            logger.error(kTranscode + "encode pass " + QString::number(pass) + " failed");
            return haveBest ? std::optional<QString>(best.url) : std::nullopt;
        }
        logger.info(kTranscode + "pass " + QString::number(pass) + ": " + QString::number(result->size) + "B @ " +
                    QString::number(videoBitrate) + "bps (target " + QString::number(targetBytes) + "B)");
        if (!haveBest) {
            best = *result;
            haveBest = true;
        } else if (result->size >= best.size) {
            media::removeQuietly(result->url);
        } else {
            media::removeQuietly(best.url);
            best = *result;
        }
        if (best.size <= targetBytes) {
            logger.info(kTranscode + "SUCCESS - converged " + QString::number(best.size) + "B " + QChar(0x2264) + " " +
                        QString::number(targetBytes) + "B in " + QString::number(pass) + " pass(es)");
            return best.url;
        }
        if (videoBitrate <= floor) {
            logger.warning(kTranscode + "at bitrate floor (" + QString::number(floor) + "bps), best " +
                           QString::number(best.size) + "B still > " + QString::number(targetBytes) +
                           "B; returning best-effort");
            return best.url;
        }
        int64_t next =
            int64_t(double(videoBitrate) * (double(targetBytes) / double(result->size)) * tuning.videoCorrectionMargin);
        if (next < floor) next = floor;
        if (next >= videoBitrate) {
            logger.warning(kTranscode + "correction not converging (" + QString::number(videoBitrate) + QChar(0x2192) +
                           QString::number(next) + "); returning best-effort " + QString::number(best.size) + "B");
            return best.url;
        }
        if (pass >= tuning.videoMaxPasses) {
            logger.warning(kTranscode + "exhausted " + QString::number(tuning.videoMaxPasses) +
                           " passes; returning best-effort " + QString::number(best.size) + "B");
            return best.url;
        }
        videoBitrate = next;
    }
}

std::optional<QString> VideoHelpers::transcode(const QString& source, std::int64_t targetBytes, int maxDimension,
                                               const MediaTuning& tuning) {
    logger.info(kTranscode + "START - Source: " + source + " targetBytes=" + QString::number(targetBytes) +
                " maxDim=" + QString::number(maxDimension));
    if (!media::isRegularFile(source)) {
        logger.error(kTranscode + media::sourceRefusalText(source));
        return std::nullopt;
    }
    const Deadline deadline(tuning.videoPassTimeLimit);
    const std::optional<video_transcode::SourceInfo> src = video_transcode::probeSource(source, deadline);
    if (!src) {
        logger.error(kTranscode + "No video track in source");
        return std::nullopt;
    }
    const double duration = src->duration;
    if (!std::isfinite(duration) || !(duration > tuning.videoMinimumDuration)) {
        logger.error(kTranscode + "Invalid duration " + shortestNumber(duration));
        return std::nullopt;
    }
    // The passes hold the decoder's pictures: out of the conversions' memory budget, waiting while
    // other conversions hold too much; a source too large to decode within it is refused.
    conversion_memory::Refusal refusal = conversion_memory::Refusal::none;
    const std::int64_t need = src->decodeMemoryEstimate(decoderThreadsFor(*src, tuning));
    const auto memory = conversion_memory::acquire(need, tuning.conversionMemoryBudget, deadline, &refusal);
    if (!memory) {
        const auto mb = [](std::int64_t bytes) { return QString::number((bytes + (1 << 20) - 1) >> 20); };
        logger.error(kTranscode +
                     (refusal == conversion_memory::Refusal::overBudget
                          ? QStringLiteral("Source too large to decode within %1 MB (%2x%3 needs about %4 MB)")
                                .arg(mb(tuning.conversionMemoryBudget))
                                .arg(src->naturalWidth)
                                .arg(src->naturalHeight)
                                .arg(mb(need))
                          : QStringLiteral("Timed out waiting for memory to decode: ") + media::timeLimitText()));
        return std::nullopt;
    }
    const bool hasAudio = src->audioIndex >= 0;
    const int64_t audioBitrate = hasAudio ? tuning.videoAudioBitrate : 0;
    return runPasses(
        duration, hasAudio, targetBytes,
        [&](int64_t videoBitrate) {
            return encodePass(source, *src, duration, videoBitrate, audioBitrate, maxDimension, tuning);
        },
        tuning);
}
