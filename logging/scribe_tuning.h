#pragma once
// Durations and limits of the logging library.

#include <QString>

#include <chrono>
#include <cstdint>

struct ScribeTuning {
    // The log file is rotated once it is larger than this (decimal bytes).
    std::int64_t rotationLimitBytes = 4'000'000;
    // Characters (grapheme clusters) kept in the report's short log.
    int shortLogCharacters = 12'000;
    // The zip utility of the report archive.
    QString zipUtilityPath = QStringLiteral("/usr/bin/zip");
    // How long the zip utility may run before it is killed and the archive fails.
    std::chrono::milliseconds zipTimeout{std::chrono::minutes(2)};
};
