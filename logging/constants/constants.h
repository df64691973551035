#pragma once
// Application-wide values, each computed once on first use and then kept.

#include "platform/bundle.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

struct Constants {
    static QString appName();
    static QString appVersion();
    static QString buildNumber();
    static QString versionString();
    static QString createReportTitle();
    // ~/Library/Application Support/<appName>, created on first use when missing.
    static QString baseSaveDirectory();
    static QString osVersion();
    // md5Hex of the hardware serial number (or of the placeholder when there is none).
    static QString serialNumberHash();

    // The same values for an explicit bundle (tests).
    static QString appName(const platform::Bundle& bundle);
    static QString appVersion(const platform::Bundle& bundle);
    static QString buildNumber(const platform::Bundle& bundle);
    static QString versionString(const platform::Bundle& bundle);
    static QString serialNumberHash(const std::optional<QString>& serial);

    // Serial used when the machine reports none as text.
    static constexpr const char* kSerialPlaceholder = "DDDsSSE45664";

    struct VoiceRetryConfig {
        int bitrateKbps;
        int sampleRateHz;
        int channels;
        bool operator==(const VoiceRetryConfig&) const = default;
    };
    struct VideoRetryConfig {
        std::int64_t targetBytes;
        int maxDimension;
        bool operator==(const VideoRetryConfig&) const = default;
    };

    static const QList<int>& imageRetryLadder();
    static const QList<VoiceRetryConfig>& voiceRetryLadder();
    static const QList<VideoRetryConfig>& videoRetryLadder();
};
