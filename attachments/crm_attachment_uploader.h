#pragma once
// Uploads the attachment files of one incoming Messages message to the CRM's file API: checks
// each file, converts it to a form the CRM accepts, sends it as a multipart POST with the
// location's OAuth token, and after a refusal re-encodes it smaller (HTTP 413) or asks once per
// call for a fresh token (HTTP 401). Files are handled strictly one after another.
//
// Runs as a coroutine on the calling thread (the main thread in the application) and waits
// without blocking it; conversions run on the thread pool. No instances, no state between calls.

#include "attachments/attachment_tuning.h"
#include "attachments/media_converters.h"
#include "attachments/oauth_token_provider.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <cstdint>
#include <optional>

struct UploadedAttachment {
    QString url;
    QString filename;
    QString mimeType;
    bool operator==(const UploadedAttachment&) const = default;
};

struct UploadFailure {
    struct Stage {
        enum class Kind {
            sizeGuardrail,
            httpStatus,
            parseResponse,
            network,
            fileMissing,
            conversionUnsupported,
            sizeUnreadable,
            fileRead,
            requestBuild,
            nonHTTPResponse
        };
        Kind kind = Kind::fileRead;
        std::int64_t size = 0;   // sizeGuardrail
        std::int64_t limit = 0;  // sizeGuardrail
        int code = 0;            // httpStatus
        QString body;            // httpStatus, parseResponse
        QString message;         // network
        bool operator==(const Stage&) const = default;

        static Stage sizeGuardrail(std::int64_t size, std::int64_t limit) {
            return {Kind::sizeGuardrail, size, limit, 0, {}, {}};
        }
        static Stage httpStatus(int code, QString body) { return {Kind::httpStatus, 0, 0, code, std::move(body), {}}; }
        static Stage parseResponse(QString body) { return {Kind::parseResponse, 0, 0, 0, std::move(body), {}}; }
        static Stage network(QString message) { return {Kind::network, 0, 0, 0, {}, std::move(message)}; }
        static Stage of(Kind kind) { return {kind, 0, 0, 0, {}, {}}; }
    };

    QString sourcePath;
    QString filename;
    Stage stage;
    bool operator==(const UploadFailure&) const = default;
};

struct UploadOptions {
    AttachmentTuning tuning = AttachmentTuning::defaults();
    // The conversions; empty members are taken from MediaConverters::standard(tuning.media).
    MediaConverters converters;
    // The TLS configuration of every request (the system's default when unset).
    std::optional<QSslConfiguration> tls;
    // The CRM API base URL; empty: the configured one (crmAPIBaseURL()).
    QString crmAPIBaseURL;
    // Where source files must lie (the rule of platform/messages_files.h); empty: ~/Library/Messages.
    QString sourceRoot;
};

class CRMAttachmentUploader {
public:
    CRMAttachmentUploader() = delete;

    // The result of one upload attempt.
    struct AttemptOutcome {
        enum class Kind { success, httpFailure, otherFailure };
        Kind kind = Kind::otherFailure;
        UploadedAttachment uploaded;  // success
        int code = 0;                 // httpFailure
        QString body;                 // httpFailure
        UploadFailure::Stage stage;   // otherFailure
        bool operator==(const AttemptOutcome&) const = default;

        static AttemptOutcome success(UploadedAttachment a) { return {Kind::success, std::move(a), 0, {}, {}}; }
        static AttemptOutcome httpFailure(int code, QString body) {
            return {Kind::httpFailure, {}, code, std::move(body), {}};
        }
        static AttemptOutcome otherFailure(UploadFailure::Stage stage) {
            return {Kind::otherFailure, {}, 0, {}, std::move(stage)};
        }
    };

    struct UploadResult {
        QList<UploadedAttachment> uploaded;
        QList<UploadFailure> failures;
    };

    using Options = UploadOptions;

    static QCoro::Task<UploadResult> upload(QStringList filePaths, QString locationId, QString accessToken,
                                            std::optional<QString> conversationId,
                                            OAuthTokenRefresher refreshAccessToken, Options options = {});

    static QCoro::Task<AttemptOutcome> performUploadAttempt(QString fileURL, QString filename, QString mimeType,
                                                            QString locationId, QString token,
                                                            std::optional<QString> conversationId,
                                                            Options options = {});
    // The POST request, or none when the base URL gives no usable URL.
    static std::optional<QNetworkRequest> buildUploadRequest(
        const QString& baseURL, const QString& locationId, const QString& token, const QString& boundary,
        const std::optional<QString>& conversationId, const AttachmentTuning& tuning = AttachmentTuning::defaults());
    static QByteArray makeMultipartBody(const QString& boundary, const QString& locationId, const QString& filename,
                                        const QString& mimeType, const QByteArray& fileData,
                                        const std::optional<QString>& conversationId);
    static std::optional<UploadedAttachment> parseUploadResponse(const QByteArray& data, const QString& filename,
                                                                 const QString& mimeType);
    static QString mimeType(const QString& fileURL);
    static std::optional<std::int64_t> fileSize(const QString& fileURL);
    static QString hexString(const QByteArray& data);
    // "Boundary-" and a fresh UUID.
    static QString makeBoundary();
};
