#pragma once
// Voice-note conversions between the containers Messages and the CRM use: CAF to MPEG-4 (AAC),
// CAF to WAV, CAF to a compressed AAC .m4a, and WAV to an Opus-encoded CAF through the Opus
// converter tool. Every output goes into our private temporary folder; the source is never
// touched.
//
// The plain functions block (streaming decode and encode within the tuning's time limit): call
// them from a worker thread, or await them through conversion_pool::run.

#include "attachments/media_tuning.h"

#include <QString>

#include <optional>
#include <variant>

class AudioHelpers {
public:
    AudioHelpers() = delete;

    // The failure of wavToCAF.
    struct Error {
        QString domain;  // "AudioHelpers.wavToCAF", or the process layer's for a launch failure
        int code = 0;
        QString localizedDescription;
    };
    // The converted file's path, or the error.
    using CAFResult = std::variant<QString, Error>;

    static constexpr const char* kErrorDomain = "AudioHelpers.wavToCAF";
    static constexpr int kSourceMissing = -1;
    static constexpr int kOutputMissing = -14;
    // Our private output folder was refused (a symlink, another owner...): the converter did not
    // run. The description names the folder and the reason.
    static constexpr int kOutputFolderRefused = -15;
    // The converter was killed at its time limit or ended by a signal.
    static constexpr int kConverterKilled = -9;
    // The converter could not be started (domain "platform.process").
    static constexpr int kLaunchFailed = -2;

    static std::optional<QString> cafToMP4(const QString& source, const MediaTuning& tuning = MediaTuning::defaults());
    static std::optional<QString> cafToWAV(const QString& source, const MediaTuning& tuning = MediaTuning::defaults());
    static std::optional<QString> cafToCompressedM4A(const QString& source, int bitrateKbps, int sampleRateHz,
                                                     int channels, const MediaTuning& tuning = MediaTuning::defaults());
    static CAFResult wavToCAF(const QString& source, const MediaTuning& tuning = MediaTuning::defaults());
};
