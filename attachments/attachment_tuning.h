#pragma once
// Every limit, time limit and ladder of attachment download and upload (AttachmentManager,
// CRMAttachmentUploader). Production values are the member defaults; tests pass shrunk copies.

#include "attachments/media_tuning.h"
#include "logging/constants/constants.h"

#include <QList>

#include <chrono>
#include <cstdint>

struct AttachmentTuning {
    // --- Upload pipeline --------------------------------------------------------------------
    // Largest source file that is handled (exactly this size passes).
    std::int64_t maxSourceFileBytes = 52'428'800;
    // Largest animated GIF made from an animated PNG that is sent (exactly this size passes).
    std::int64_t apngAnimatedGifMaxBytes = 5'242'880;
    // Target of the .caf conversion before the first attempt.
    QString cafUploadTargetExtension = QStringLiteral("wav");
    // Budget and picture size of the H.264 normalisation of mov, m4v and qt files.
    std::int64_t videoNormalizeTargetBytes = 4'500'000;
    int videoNormalizeMaxDimension = 1280;
    // Re-encode ladders after an HTTP 413.
    QList<int> imageRetryLadder = Constants::imageRetryLadder();
    double imageRetryQuality = 0.85;
    QList<Constants::VoiceRetryConfig> voiceRetryLadder = Constants::voiceRetryLadder();
    QList<Constants::VideoRetryConfig> videoRetryLadder = Constants::videoRetryLadder();

    // --- HTTP requests ----------------------------------------------------------------------
    // Silence allowed while a request waits for or reads its answer (also the request time-out
    // of the secure request and the upload).
    std::chrono::milliseconds requestInactivityTimeout{std::chrono::seconds(60)};
    // Longest time any one request may take as a whole.
    std::chrono::milliseconds requestOverallTimeout{std::chrono::minutes(10)};
    // Largest body a download or a secure file answer may have.
    std::int64_t maxDownloadBytes = 52'428'800;
    // Largest JSON answer that is read (upload answers, signed-URL documents).
    std::int64_t maxJSONAnswerBytes = 1'048'576;
    // Redirects a plain download may follow; secure requests and uploads follow none.
    int maxDownloadRedirects = 10;

    // --- Secure file answers ----------------------------------------------------------------
    // A larger answer whose MIME type does not mention json is stored without being read.
    std::int64_t signedURLProbeLimit = 65'536;

    // Time limits of the media converters the pipeline runs.
    MediaTuning media = MediaTuning::defaults();

    static const AttachmentTuning& defaults();
};
