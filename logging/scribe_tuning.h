#pragma once
// Durations and limits of the logging library.

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>

struct ScribeTuning {
    // The log file is rotated once it is larger than this (decimal bytes).
    std::int64_t rotationLimitBytes = 4'000'000;
    // Characters (grapheme clusters) kept in the report's short log.
    int shortLogCharacters = 12'000;
    // The zip utility of the report archive.
    QString zipUtilityPath = QStringLiteral("/usr/bin/zip");
    // Memory the lines waiting for the writer may take (their text and bookkeeping). A line that
    // would go past it is dropped and counted, and the next line written says how many were lost.
    // One line is always accepted when none is waiting, however long it is. The batch being
    // written takes as much again at most.
    std::size_t queueLimitBytes = 16 * 1024 * 1024;
    // How long the zip utility may run before it is killed and the archive fails.
    std::chrono::milliseconds zipTimeout{std::chrono::minutes(2)};
};
