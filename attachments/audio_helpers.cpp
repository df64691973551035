#include "attachments/audio_helpers.h"

#include "logging/scribe_center.h"
#include "platform/files.h"
#include "platform/media/audio_pipeline.h"
#include "platform/media/media_support.h"
#include "platform/process.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

#include <unistd.h>
#include <cmath>

namespace {

QString urlText(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

// A sample rate as a floating-point number with its fractional part ("24000.0").
QString rateText(double rate) {
    if (std::floor(rate) == rate) return QString::number(rate, 'f', 1);
    return QString::number(rate, 'g', QLocale::FloatingPointShortest);
}

// A target that keeps the source's name with a new extension, alone in a fresh private folder.
QString reserveNamedTarget(const QString& source, const QString& extension, QString* error) {
    const QString folder = media::freshOutputSubfolder(error);
    if (folder.isEmpty()) return {};
    return QDir(folder).filePath(media::sourceStem(source) + QLatin1Char('.') + extension);
}

// Removes a failed output and, when it was the only thing there, its private folder.
void discardNamedTarget(const QString& target) {
    media::removeQuietly(target);
    QDir().rmdir(QFileInfo(target).absolutePath());
}

bool createEmpty(const QString& path, QString* error) {
    const int fd = platform::files::openExclusive(path, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Something other than a regular file is there (a pipe, a device, a folder): refused before
// any output is reserved. A missing source takes the usual missing-source path.
bool isSpecialFile(const QString& path) { return QFileInfo::exists(path) && !media::isRegularFile(path); }

}  // namespace

std::optional<QString> AudioHelpers::cafToMP4(const QString& source, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("AudioHelpers.cafToMP4() - ");
    // Nothing is reserved for a source that is not a regular file (a pipe would block the reader).
    if (!media::isRegularFile(source)) {
        logger.warning(prefix + "Failed to create AVAssetExportSession for " + urlText(source));
        return std::nullopt;
    }
    const media::Deadline deadline(tuning.audioConversionTimeLimit);
    audio_pipeline::Converter converter(deadline);
    QString why;
    const QString output = media::reserveOutputFile(
        [&] { return media::sourceStem(source) + QLatin1Char('-') + media::newUuidText() + QStringLiteral(".mp4"); },
        &why);
    if (output.isEmpty()) {
        logger.warning(prefix + "Failed to create AVAssetExportSession for " + urlText(source) + ": " + why);
        return std::nullopt;
    }
    // The export "session": readable source with audio, an encoder and the output.
    bool ready = converter.openSource(source, nullptr) && converter.openDecoder(nullptr);
    if (ready) {
        audio_pipeline::EncoderSettings settings;
        settings.codecName = "aac";
        settings.bitRate = tuning.mp4ExportBitratePerChannel * converter.sourceChannels();
        ready = converter.openEncoder(settings, nullptr) && converter.openOutput(output, "mp4", nullptr);
    }
    if (!ready) {
        converter.closeOutput();
        media::removeQuietly(output);
        logger.warning(prefix + "Failed to create AVAssetExportSession for " + urlText(source));
        return std::nullopt;
    }
    const bool ok = converter.writeHeader(nullptr) && converter.run();
    converter.closeOutput();
    if (!ok) {
        media::removeQuietly(output);
        logger.warning(prefix + "Failed to convert " + urlText(source) + " to " + urlText(output));
        return std::nullopt;
    }
    return output;
}

std::optional<QString> AudioHelpers::cafToWAV(const QString& source, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("AudioHelpers.cafToWAV() - ");
    logger.info(prefix + "START - Source: " + source);
    if (isSpecialFile(source)) {
        logger.error(prefix + media::sourceRefusalText(source));
        return std::nullopt;
    }
    QString error;
    const QString target = reserveNamedTarget(source, QStringLiteral("wav"), &error);
    if (target.isEmpty()) {
        // A missing source is reported as such even when our output folder is unusable.
        if (!QFileInfo(source).isFile()) logger.error(prefix + "Source file does not exist: " + source);
        else logger.error(prefix + "Conversion failed: " + error);
        return std::nullopt;
    }
    logger.info(prefix + "Target URL: " + target);
    if (QFileInfo::exists(target)) {
        logger.info(prefix + "Removing existing target file");
        media::removeQuietly(target);
    }
    if (!QFileInfo(source).isFile()) {
        logger.error(prefix + "Source file does not exist: " + source);
        discardNamedTarget(target);
        return std::nullopt;
    }
    const media::Deadline deadline(tuning.audioConversionTimeLimit);
    audio_pipeline::Converter converter(deadline);
    auto fail = [&](const QString& why) {
        converter.closeOutput();
        discardNamedTarget(target);
        logger.error(prefix + "Conversion failed: " + why);
        return std::nullopt;
    };
    if (!converter.openSource(source, &error) || !converter.openDecoder(&error)) return fail(error);
    logger.info(prefix + "Input file opened successfully");
    logger.info(prefix + "Input format: sampleRate=" + rateText(converter.sourceSampleRate()) +
                " channels=" + QString::number(converter.sourceChannels()));
    audio_pipeline::EncoderSettings settings;
    settings.codecName = converter.pcmEncoderForDecodedFormat();  // same rate, channels and sample format
    if (!createEmpty(target, &error) || !converter.openEncoder(settings, &error) ||
        !converter.openOutput(target, "wav", &error) || !converter.writeHeader(&error))
        return fail(error);
    logger.info(prefix + "Output file created successfully");
    if (!converter.run()) {
        return fail(converter.readerStatus() == 3 ? converter.readerError() : converter.writerError());
    }
    converter.closeOutput();
    logger.info(prefix + "Read " + QString::number(converter.framesRead()) + " frames");
    logger.info(prefix + "Wrote " + QString::number(converter.framesWritten()) + " frames to WAV");
    if (QFileInfo::exists(target)) {
        logger.info(prefix + "SUCCESS - Output file size: " + QString::number(media::fileSizeOrZero(target)) +
                    " bytes");
        return target;
    }
    logger.error(prefix + "Output file does not exist after conversion!");
    return std::nullopt;
}

std::optional<QString> AudioHelpers::cafToCompressedM4A(const QString& source, int bitrateKbps, int sampleRateHz,
                                                        int channels, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("AudioHelpers.cafToCompressedM4A() - ");
    logger.info(prefix + "START - Source: " + source + " bitrate=" + QString::number(bitrateKbps) +
                "kbps rate=" + QString::number(sampleRateHz) + "Hz channels=" + QString::number(channels));
    if (isSpecialFile(source)) {
        logger.error(prefix + media::sourceRefusalText(source));
        return std::nullopt;
    }
    QString why;
    const QString output = media::reserveOutputFile(
        [&] {
            return media::sourceStem(source) + QStringLiteral("-twv162-") + media::newUuidText() +
                   QStringLiteral(".m4a");
        },
        &why);
    if (output.isEmpty()) {
        logger.error(prefix + "Failed to build target URL: " + why);
        return std::nullopt;
    }
    auto failWith = [&](const QString& line) {
        media::removeQuietly(output);
        logger.error(prefix + line);
        return std::nullopt;
    };
    if (!QFileInfo(source).isFile()) return failWith("Source file does not exist: " + source);
    const media::Deadline deadline(tuning.audioConversionTimeLimit);
    audio_pipeline::Converter converter(deadline);
    QString error;
    if (!converter.openSource(source, &error) || !converter.hasAudioStream())
        return failWith(QStringLiteral("No audio track in source"));
    if (!converter.openDecoder(&error)) return failWith(QStringLiteral("Cannot add reader output"));
    audio_pipeline::EncoderSettings settings;
    settings.codecName = "aac";
    settings.sampleRate = sampleRateHz;
    settings.channels = channels;
    settings.bitRate = std::int64_t(bitrateKbps) * 1000;
    if (!converter.openEncoder(settings, &error)) return failWith(QStringLiteral("Cannot add writer input"));
    if (!converter.openOutput(output, "ipod", &error)) {
        converter.closeOutput();
        return failWith("Conversion failed: " + error);
    }
    if (!converter.writeHeader(&error)) {
        converter.closeOutput();
        return failWith("writer.startWriting() failed: " + (error.isEmpty() ? QStringLiteral("unknown") : error));
    }
    const bool ok = converter.run();
    converter.closeOutput();
    if (!ok) {
        const auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
        return failWith("Failed (reader: " + QString::number(converter.readerStatus()) + " " +
                        orDash(converter.readerError()) + ", writer: " + QString::number(converter.writerStatus()) +
                        " " + orDash(converter.writerError()) + ")");
    }
    if (QFileInfo::exists(output)) {
        logger.info(prefix + "SUCCESS - Output file size: " + QString::number(media::fileSizeOrZero(output)) +
                    " bytes");
        return output;
    }
    logger.error(prefix + "Output file does not exist after conversion!");
    return std::nullopt;
}

AudioHelpers::CAFResult AudioHelpers::wavToCAF(const QString& source, const MediaTuning& tuning) {
    const QString prefix = QStringLiteral("AudioHelpers.wavToCAF() - ");
    const QString domain = QString::fromLatin1(kErrorDomain);
    logger.info(prefix + "START - Source: " + source);
    if (isSpecialFile(source)) {
        logger.error(prefix + "Source is not a regular file: " + source);
        return Error{domain, kSourceMissing, QStringLiteral("Source is not a regular file")};
    }
    QString error;
    const QString target = reserveNamedTarget(source, QStringLiteral("caf"), &error);
    if (target.isEmpty()) {
        // A missing source keeps its own code even when our output folder is unusable.
        if (!QFileInfo(source).isFile()) {
            logger.error(prefix + "Source file does not exist: " + source);
            return Error{domain, kSourceMissing, QStringLiteral("Source file does not exist")};
        }
        // The converter never ran: the output folder was refused.
        logger.error(prefix + "Failed to build target URL: " + error);
        return Error{domain, kOutputFolderRefused, error};
    }
    logger.info(prefix + "Target URL: " + target);
    if (QFileInfo::exists(target)) {
        logger.info(prefix + "Removing existing target file");
        media::removeQuietly(target);
    }
    if (!QFileInfo(source).isFile()) {
        logger.error(prefix + "Source file does not exist: " + source);
        discardNamedTarget(target);
        return Error{domain, kSourceMissing, QStringLiteral("Source file does not exist")};
    }
    logger.info(prefix + "Source file size: " + QString::number(media::fileSizeOrZero(source)) + " bytes");

    const QStringList arguments = {QStringLiteral("-f"),
                                   QStringLiteral("caff"),
                                   QStringLiteral("-d"),
                                   QStringLiteral("opus@%1").arg(tuning.opusSampleRate),
                                   QStringLiteral("-c"),
                                   QString::number(tuning.opusChannels),
                                   source,
                                   target};
    logger.info(prefix + "Running afconvert with Opus @ 24kHz");
    platform::ProcessOptions options;
    options.timeout = tuning.opusConverterTimeLimit;
    const platform::ProcessResult run = platform::runProcess(tuning.afconvertPath, arguments, options);
    if (!run.started) {
        logger.error(prefix + "Failed to run afconvert: " + run.launchError);
        discardNamedTarget(target);
        return Error{QStringLiteral("platform.process"), kLaunchFailed, run.launchError};
    }
    auto stderrText = [&] {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(run.standardError);
        return decoder.hasError() ? QStringLiteral("Unknown error") : text;
    };
    if (run.timedOut || run.crashed) {
        // Killed at its time limit (or ended by a signal): a failure of the converter.
        const QString text = (run.timedOut ? QStringLiteral("timed out after %1 ms; ").arg(options.timeout.count())
                                           : QStringLiteral("terminated by a signal; ")) +
                             stderrText();
        logger.error(prefix + "afconvert failed with status " + QString::number(kConverterKilled) + ": " + text);
        discardNamedTarget(target);
        return Error{domain, kConverterKilled, "afconvert failed: " + text};
    }
    if (run.exitStatus != 0) {
        const QString text = stderrText();
        logger.error(prefix + "afconvert failed with status " + QString::number(run.exitStatus) + ": " + text);
        discardNamedTarget(target);
        return Error{domain, run.exitStatus, "afconvert failed: " + text};
    }
    if (QFileInfo(target).isFile()) {
        logger.info(prefix + "SUCCESS - Output file size: " + QString::number(media::fileSizeOrZero(target)) +
                    " bytes (Opus-encoded)");
        logger.info(prefix + "SUCCESS - Returning: " + target);
        return target;
    }
    logger.error(prefix + "Output file does not exist after conversion!");
    discardNamedTarget(target);
    return Error{domain, kOutputMissing, QStringLiteral("Output file was not created")};
}
