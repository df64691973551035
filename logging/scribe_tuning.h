#pragma once
// Durations and limits of the logging library.

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>

struct ScribeTuning {
    // The log file is rotated once it is larger than this (decimal bytes).
    std::int64_t rotationLimitBytes = 4'000'000;
    // Rotated files kept beside the current one: the newest first, at most this many, and only
    // as many as keep the current file and the kept ones together within `totalBytesLimit`.
    // Older rotated files are deleted; nothing else in the folder is ever touched.
    int rotatedFilesKept = 10;
    std::int64_t totalBytesLimit = 16'000'000;
    // Characters of a raw frame written in its log line; a longer frame is cut there and the
    // line says how long it was.
    std::int64_t frameLogCharacters = 16 * 1024;
    // A batch of lines is written with one write. It is synchronised to disk when it holds a
    // warning or a worse line, or when the last synchronisation is older than this; other
    // batches are left to the system to write back.
    std::chrono::milliseconds syncInterval{5000};
    // After a batch the writer waits this long for more lines before it takes the next one;
    // lines queued meanwhile cost their callers no wake-up. A warning or worse line, a filling
    // queue and waitUntilWritten() end the wait at once. Zero: every batch is taken at once.
    std::chrono::microseconds batchInterval{2000};
    // With nothing to write the writer looks for lines this often, waking nobody, for
    // `sleepAfterIdle`; then it sleeps until a line wakes it. A line is written at most this
    // long after it was queued; a warning or worse one, and waitUntilWritten(), at once.
    std::chrono::milliseconds idleLookInterval{50};
    std::chrono::milliseconds sleepAfterIdle{1000};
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
