#include "attachments/crm_attachment_uploader.h"

#include "attachments/crm_api_settings.h"
#include "attachments/http_transfer.h"
#include "attachments/image_helpers.h"
#include "attachments/video_helpers.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "platform/messages_files.h"
#include "platform/paths.h"
#include "platform/type_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrlQuery>
#include <QUuid>
#include <QtConcurrent/QtConcurrent>

#include <QCoroFuture>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace {

const QString kUpload = QStringLiteral("CRMAttachmentUploader.upload() - ");
const QString kAttempt = QStringLiteral("CRMAttachmentUploader.performUploadAttempt() - ");

QString fileURLText(const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }
QString lastComponent(const QString& path) { return QFileInfo(path).fileName(); }

std::optional<QString> utf8Text(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(data);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Values that go into a header line must not be able to end it.
bool fitsHeaderLine(const QString& value) {
    for (const QChar ch : value)
        if (ch == QLatin1Char('\r') || ch == QLatin1Char('\n') || ch.unicode() == 0) return false;
    return true;
}

// A file name as a quoted header parameter: quote, CR and LF are percent-escaped, so the name can
// neither end the parameter nor start a new header or part.
QString quotedParameter(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar ch : value) {
        if (ch == QLatin1Char('"')) out += QStringLiteral("%22");
        else if (ch == QLatin1Char('\r')) out += QStringLiteral("%0D");
        else if (ch == QLatin1Char('\n')) out += QStringLiteral("%0A");
        else out += ch;
    }
    return out;
}

// Reads a regular file without following a link in its last component.
std::optional<QByteArray> readRegularFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return data;
}

struct PreparedUpload {
    QString sourcePath;
    QString sourceFileURL;  // a local path
    QString sourceExtension;
    QString uploadURL;
    QString filename;
    QString mimeType;
};

struct CallState {
    QString accessToken;
    bool tokenRefreshUsed = false;
    CRMAttachmentUploader::UploadResult result;
};

MediaConverters completed(MediaConverters given, const MediaTuning& tuning) {
    const MediaConverters standard = MediaConverters::standard(tuning);
    if (!given.cafToWAV) given.cafToWAV = standard.cafToWAV;
    if (!given.heicToPNG) given.heicToPNG = standard.heicToPNG;
    if (!given.isAnimatedPNG) given.isAnimatedPNG = standard.isAnimatedPNG;
    if (!given.apngToAnimatedGIF) given.apngToAnimatedGIF = standard.apngToAnimatedGIF;
    if (!given.apngFirstFrameToPNG) given.apngFirstFrameToPNG = standard.apngFirstFrameToPNG;
    if (!given.transcodeVideo) given.transcodeVideo = standard.transcodeVideo;
    if (!given.downscaleAndReencode) given.downscaleAndReencode = standard.downscaleAndReencode;
    if (!given.cafToCompressedM4A) given.cafToCompressedM4A = standard.cafToCompressedM4A;
    return given;
}

// The converted file that the first attempt sends, or none for the source itself.
QCoro::Task<std::optional<QString>> convert(QString source, QString extension, CRMAttachmentUploader::Options options) {
    const AttachmentTuning& t = options.tuning;
    const MediaConverters& c = options.converters;
    if (extension == QLatin1String("caf")) {
        logger.info(kUpload + "trying to convert .caf file to ." + t.cafUploadTargetExtension);
        QCoro::Task<std::optional<QString>> converting = c.cafToWAV(source);
        const std::optional<QString> wav = co_await converting;
        if (wav) logger.info(kUpload + "converted .caf to ." + t.cafUploadTargetExtension);
        co_return wav;
    }
    if (extension == QLatin1String("heic")) {
        logger.info(kUpload + "trying to convert .heic file to .png");
        QCoro::Task<std::optional<QString>> converting = c.heicToPNG(source);
        const std::optional<QString> png = co_await converting;
        if (png) logger.info(kUpload + "converted .heic to .png");
        else logger.warning(kUpload + "HEIC->PNG conversion failed; uploading original HEIC as fallback");
        co_return png;
    }
    if (extension == QLatin1String("png")) {
        QCoro::Task<bool> probing = c.isAnimatedPNG(source);
        const bool animated = co_await probing;
        if (!animated) {
            logger.info(kUpload + ".png file does not require conversion, proceeding as is");
            co_return std::nullopt;
        }
        logger.info(kUpload + "APNG detected, trying to transcode to animated GIF");
        QCoro::Task<std::optional<QString>> transcoding = c.apngToAnimatedGIF(source);
        const std::optional<QString> gif = co_await transcoding;
        if (!gif) {
            logger.warning(kUpload + "APNG->animated GIF transcode failed; falling back to static PNG");
        } else {
            const std::optional<std::int64_t> size = CRMAttachmentUploader::fileSize(*gif);
            if (!size || *size > t.apngAnimatedGifMaxBytes) {
                logger.warning(kUpload + "GIF output " + QString::number(size.value_or(-1)) +
                               " bytes exceeds apngAnimatedGifMaxBytes " + QString::number(t.apngAnimatedGifMaxBytes) +
                               "; falling back to static PNG");
            } else {
                logger.info(kUpload + "transcoded APNG to animated GIF (" + QString::number(*size) + " bytes)");
                co_return gif;
            }
        }
        logger.info(kUpload + "flattening APNG to static PNG (first frame)");
        QCoro::Task<std::optional<QString>> flattening = c.apngFirstFrameToPNG(source);
        const std::optional<QString> still = co_await flattening;
        if (still) logger.info(kUpload + "flattened APNG to static PNG");
        else logger.warning(kUpload + "APNG->static PNG conversion failed; uploading original APNG (will likely 415)");
        co_return still;
    }
    if (extension == QLatin1String("mov") || extension == QLatin1String("m4v") || extension == QLatin1String("qt")) {
        logger.info(kUpload + "normalizing ." + extension + " to H.264 .mp4 (budget " +
                    QString::number(t.videoNormalizeTargetBytes) + "B, maxDim " +
                    QString::number(t.videoNormalizeMaxDimension) + ")");
        QCoro::Task<std::optional<QString>> transcoding =
            c.transcodeVideo(source, t.videoNormalizeTargetBytes, t.videoNormalizeMaxDimension);
        const std::optional<QString> mp4 = co_await transcoding;
        if (mp4) logger.info(kUpload + "normalized ." + extension + " to .mp4");
        else
            logger.warning(kUpload + "video normalization failed for " + lastComponent(source) +
                           "; uploading original (will likely 415)");
        co_return mp4;
    }
    logger.info(kUpload + "." + extension + " file does not require conversion, proceeding as is");
    co_return std::nullopt;
}

// The attempts of one prepared file, up to its one entry in the call's result.
QCoro::Task<void> runAttempts(PreparedUpload prepared, QString locationId, std::optional<QString> conversationId,
                              OAuthTokenRefresher refresher, CallState* state, CRMAttachmentUploader::Options options) {
    const AttachmentTuning& t = options.tuning;
    const MediaConverters& c = options.converters;
    QString uploadURL = prepared.uploadURL;
    QString attemptFilename = prepared.filename;
    QString mimeType = prepared.mimeType;
    const QString filename = prepared.filename;
    int attemptIndex = 0;
    auto fail = [&](UploadFailure::Stage stage) {
        state->result.failures << UploadFailure{prepared.sourcePath, filename, std::move(stage)};
    };
    const QString ext = prepared.sourceExtension;
    const bool image = ImageHelpers::isImageExtension(ext);
    const bool voice = ext == QLatin1String("caf");
    const bool video = VideoHelpers::isVideoExtension(ext);

    for (;;) {
        QCoro::Task<CRMAttachmentUploader::AttemptOutcome> attempt = CRMAttachmentUploader::performUploadAttempt(
            uploadURL, attemptFilename, mimeType, locationId, state->accessToken, conversationId, options);
        const CRMAttachmentUploader::AttemptOutcome outcome = co_await attempt;
        using Kind = CRMAttachmentUploader::AttemptOutcome::Kind;
        if (outcome.kind == Kind::success) {
            state->result.uploaded << outcome.uploaded;
            co_return;
        }
        if (outcome.kind == Kind::otherFailure) {
            fail(outcome.stage);
            co_return;
        }
        const int code = outcome.code;
        const QString& body = outcome.body;
        if (code == 413) {
            if (image && attemptIndex < t.imageRetryLadder.size()) {
                const int d = t.imageRetryLadder[attemptIndex];
                const int n = int(t.imageRetryLadder.size());
                logger.info(kUpload + "413 on " + attemptFilename + "; retrying with maxDim=" + QString::number(d) +
                            " (attempt " + QString::number(attemptIndex + 2) + "/" + QString::number(n + 1) + ")");
                QCoro::Task<std::optional<ImageHelpers::Reencoded>> reencoding =
                    c.downscaleAndReencode(prepared.sourceFileURL, d, t.imageRetryQuality);
                const std::optional<ImageHelpers::Reencoded> smaller = co_await reencoding;
                if (!smaller) {
                    logger.warning(kUpload + "downscale failed for " + filename + " at maxDim=" + QString::number(d) +
                                   "; recording terminal 413");
                    fail(UploadFailure::Stage::httpStatus(413, body));
                    co_return;
                }
                uploadURL = smaller->url;
                attemptFilename = lastComponent(uploadURL);
                mimeType = smaller->mimeType;
                ++attemptIndex;
                continue;
            }
            if (voice && attemptIndex < t.voiceRetryLadder.size()) {
                const Constants::VoiceRetryConfig step = t.voiceRetryLadder[attemptIndex];
                const int n = int(t.voiceRetryLadder.size());
                logger.info(kUpload + "413 on " + attemptFilename + "; re-encoding voice to " +
                            QString::number(step.bitrateKbps) + "kbps/" + QString::number(step.sampleRateHz) + "Hz/" +
                            QString::number(step.channels) + "ch AAC m4a (attempt " +
                            QString::number(attemptIndex + 2) + "/" + QString::number(n + 1) + ")");
                QCoro::Task<std::optional<QString>> reencoding =
                    c.cafToCompressedM4A(prepared.sourceFileURL, step.bitrateKbps, step.sampleRateHz, step.channels);
                const std::optional<QString> smaller = co_await reencoding;
                if (!smaller) {
                    logger.warning(kUpload + "voice re-encode failed for " + filename + "; recording terminal 413");
                    fail(UploadFailure::Stage::httpStatus(413, body));
                    co_return;
                }
                uploadURL = *smaller;
                attemptFilename = lastComponent(uploadURL);
                mimeType = CRMAttachmentUploader::mimeType(uploadURL);
                ++attemptIndex;
                continue;
            }
            if (video && attemptIndex < t.videoRetryLadder.size()) {
                const Constants::VideoRetryConfig step = t.videoRetryLadder[attemptIndex];
                const int n = int(t.videoRetryLadder.size());
                logger.info(kUpload + "413 on " + attemptFilename + "; re-transcoding video (budget " +
                            QString::number(step.targetBytes) + "B, maxDim " + QString::number(step.maxDimension) +
                            ", attempt " + QString::number(attemptIndex + 2) + "/" + QString::number(n + 1) + ")");
                QCoro::Task<std::optional<QString>> reencoding =
                    c.transcodeVideo(prepared.sourceFileURL, step.targetBytes, step.maxDimension);
                const std::optional<QString> smaller = co_await reencoding;
                if (!smaller) {
                    logger.warning(kUpload + "video re-export failed for " + filename + "; recording terminal 413");
                    fail(UploadFailure::Stage::httpStatus(413, body));
                    co_return;
                }
                uploadURL = *smaller;
                attemptFilename = lastComponent(uploadURL);
                mimeType = CRMAttachmentUploader::mimeType(uploadURL);
                ++attemptIndex;
                continue;
            }
            fail(UploadFailure::Stage::httpStatus(413, body));
            co_return;
        }
        if (code == 401) {
            if (!refresher || state->tokenRefreshUsed) {
                fail(UploadFailure::Stage::httpStatus(401, body));
                co_return;
            }
            state->tokenRefreshUsed = true;
            QCoro::Task<OAuthTokenRefresh> refreshing = refresher();
            const OAuthTokenRefresh refresh = co_await refreshing;
            const std::optional<QString> fresh = refresh.freshToken();
            if (fresh && *fresh != state->accessToken) {
                logger.info(kUpload + "401 on " + attemptFilename + "; retrying with a fresh token (#201)");
                state->accessToken = *fresh;
                continue;
            }
            logger.warning(kUpload + "401 on " + attemptFilename + " and no newer token (#201)");
            fail(UploadFailure::Stage::httpStatus(401, body));
            co_return;
        }
        fail(UploadFailure::Stage::httpStatus(code, body));
        co_return;
    }
}

}  // namespace

QCoro::Task<CRMAttachmentUploader::UploadResult> CRMAttachmentUploader::upload(QStringList filePaths,
                                                                               QString locationId, QString accessToken,
                                                                               std::optional<QString> conversationId,
                                                                               OAuthTokenRefresher refreshAccessToken,
                                                                               Options options) {
    logger.info(kUpload + "starting upload for conversationId: " + conversationId.value_or(QStringLiteral("nil")));
    options.converters = completed(std::move(options.converters), options.tuning.media);
    const QString root = options.sourceRoot;  // empty: the Messages folder
    CallState state;
    state.accessToken = accessToken;
    const AttachmentTuning& t = options.tuning;
    for (const QString& path : filePaths) {
        const QString name = lastComponent(path);
        if (!QFileInfo::exists(path)) {
            logger.warning(kUpload + "skipping missing file: " + path);
            state.result.failures << UploadFailure{path, name,
                                                   UploadFailure::Stage::of(UploadFailure::Stage::Kind::fileMissing)};
            continue;
        }
        if (!platform::messages_files::isContainedRegularFile(path, root)) {
            logger.warning(kUpload + "skipping file outside the Messages folder: " + path);
            state.result.failures << UploadFailure{path, name,
                                                   UploadFailure::Stage::of(UploadFailure::Stage::Kind::fileMissing)};
            continue;
        }
        const std::optional<std::int64_t> size = fileSize(path);
        if (!size) {
            logger.warning(kUpload + "unable to read original file size for: " + fileURLText(path));
            state.result.failures << UploadFailure{
                path, name, UploadFailure::Stage::of(UploadFailure::Stage::Kind::sizeUnreadable)};
            continue;
        }
        if (*size > t.maxSourceFileBytes) {
            logger.warning(kUpload + "skipping " + name + " (original " + QString::number(*size) + " bytes) above " +
                           QString::number(t.maxSourceFileBytes) + " byte limit");
            state.result.failures << UploadFailure{path, name,
                                                   UploadFailure::Stage::sizeGuardrail(*size, t.maxSourceFileBytes)};
            continue;
        }
        PreparedUpload prepared;
        prepared.sourcePath = path;
        prepared.sourceFileURL = QFileInfo(path).absoluteFilePath();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        prepared.sourceExtension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
        QCoro::Task<std::optional<QString>> converting =
            convert(prepared.sourceFileURL, prepared.sourceExtension, options);
        const std::optional<QString> converted = co_await converting;
        prepared.uploadURL = converted.value_or(prepared.sourceFileURL);
        prepared.filename = lastComponent(prepared.uploadURL);
        prepared.mimeType = mimeType(prepared.uploadURL);
        QCoro::Task<void> attempts =
            runAttempts(prepared, locationId, conversationId, refreshAccessToken, &state, options);
        co_await attempts;
    }
    co_return state.result;
}

QCoro::Task<CRMAttachmentUploader::AttemptOutcome> CRMAttachmentUploader::performUploadAttempt(
    QString fileURL, QString filename, QString mimeType, QString locationId, QString token,
    std::optional<QString> conversationId, Options options) {
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([fileURL] { return readRegularFile(fileURL); });
    const std::optional<QByteArray> data = co_await reading;
    if (!data) {
        logger.warning(kAttempt + "failed to load data for: " + fileURLText(fileURL));
        co_return AttemptOutcome::otherFailure(UploadFailure::Stage::of(UploadFailure::Stage::Kind::fileRead));
    }
    const QString boundary = makeBoundary();
    const QString base = options.crmAPIBaseURL.isEmpty() ? crmAPIBaseURL() : options.crmAPIBaseURL;
    std::optional<QNetworkRequest> built =
        buildUploadRequest(base, locationId, token, boundary, conversationId, options.tuning);
    if (!built) {
        logger.warning(kAttempt + "failed to build request for: " + fileURLText(fileURL));
        co_return AttemptOutcome::otherFailure(UploadFailure::Stage::of(UploadFailure::Stage::Kind::requestBuild));
    }
    attachment_http::Request request;
    request.request = *built;
    if (options.tls) request.request.setSslConfiguration(*options.tls);
    request.method = "POST";
    request.body = makeMultipartBody(boundary, locationId, filename, mimeType, *data, conversationId);
    request.maxRedirects = 0;
    request.inactivityTimeout = options.tuning.requestInactivityTimeout;
    request.overallTimeout = options.tuning.requestOverallTimeout;
    request.maxBodyBytes = options.tuning.maxJSONAnswerBytes;
    QCoro::Task<attachment_http::Response> transfer = attachment_http::perform(std::move(request));
    const attachment_http::Response response = co_await transfer;
    if (response.transportError) {
        logger.error(kAttempt + "network error for " + filename + ": " + *response.transportError);
        co_return AttemptOutcome::otherFailure(UploadFailure::Stage::network(*response.transportError));
    }
    if (!response.status) {
        logger.warning(kAttempt + "non-HTTP response for: " + filename);
        co_return AttemptOutcome::otherFailure(UploadFailure::Stage::of(UploadFailure::Stage::Kind::nonHTTPResponse));
    }
    const int status = *response.status;
    if (status < 200 || status > 299) {
        const QString body = utf8Text(response.body).value_or(QStringLiteral("<no body>"));
        logger.warning(kAttempt + "upload failed for " + filename + " status " + QString::number(status) +
                       " body: " + redactForLog(body));
        co_return AttemptOutcome::httpFailure(status, body);
    }
    if (auto uploaded = parseUploadResponse(response.body, filename, mimeType)) {
        logger.info(kAttempt + "uploaded " + filename + QStringLiteral(" \u2192 ") + uploaded->url);
        co_return AttemptOutcome::success(*uploaded);
    }
    const QString raw = utf8Text(response.body).value_or(hexString(response.body));
    logger.warning(kAttempt + "unable to parse response for " + filename + "; raw: " + redactForLog(raw));
    co_return AttemptOutcome::otherFailure(UploadFailure::Stage::parseResponse(raw));
}

std::optional<QNetworkRequest> CRMAttachmentUploader::buildUploadRequest(const QString& baseURL,
                                                                         const QString& locationId,
                                                                         const QString& token, const QString& boundary,
                                                                         const std::optional<QString>& conversationId,
                                                                         const AttachmentTuning& tuning) {
    QUrl url(baseURL, QUrl::StrictMode);
    // The token goes only to https (or to this machine).
    if (!url.isValid() || !mayCarryToken(url)) return std::nullopt;
    if (!fitsHeaderLine(token)) return std::nullopt;
    url.setPath(QStringLiteral("/conversations/messages/upload"));
    QString query = QStringLiteral("locationId=") + QString::fromLatin1(QUrl::toPercentEncoding(locationId));
    if (conversationId && !conversationId->isEmpty())
        query += QStringLiteral("&conversationId=") + QString::fromLatin1(QUrl::toPercentEncoding(*conversationId));
    url.setQuery(query, QUrl::StrictMode);
    url.setFragment({});
    if (!url.isValid()) return std::nullopt;
    QNetworkRequest request(url);
    request.setTransferTimeout(int(tuning.requestInactivityTimeout.count()));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Version", "2021-07-28");
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());
    return request;
}

QByteArray CRMAttachmentUploader::makeMultipartBody(const QString& boundary, const QString& locationId,
                                                    const QString& filename, const QString& mimeType,
                                                    const QByteArray& fileData,
                                                    const std::optional<QString>& conversationId) {
    const QByteArray crlf = "\r\n";
    const QByteArray delimiter = "--" + boundary.toUtf8() + crlf;
    QByteArray body;
    body.reserve(fileData.size() + 512);
    body += delimiter;
    body += "Content-Disposition: form-data; name=\"locationId\"" + crlf + crlf;
    body += locationId.toUtf8() + crlf;
    if (conversationId && !conversationId->isEmpty()) {
        body += delimiter;
        body += "Content-Disposition: form-data; name=\"conversationId\"" + crlf + crlf;
        body += conversationId->toUtf8() + crlf;
    }
    body += delimiter;
    body += "Content-Disposition: form-data; name=\"fileAttachment\"; filename=\"" +
            quotedParameter(filename).toUtf8() + "\"" + crlf;
    body += "Content-Type: " + mimeType.toUtf8() + crlf + crlf;
    body += fileData;
    body += crlf;
    body += "--" + boundary.toUtf8() + "--" + crlf;
    return body;
}

std::optional<UploadedAttachment> CRMAttachmentUploader::parseUploadResponse(const QByteArray& data,
                                                                             const QString& filename,
                                                                             const QString& mimeType) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();

    // Typed reading: the five keys, where present, hold strings (or null).
    bool typed = true;
    auto typedField = [&](const char* key) -> std::optional<QString> {
        const QJsonValue v = object.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return std::nullopt;
        if (!v.isString()) {
            typed = false;
            return std::nullopt;
        }
        return v.toString();
    };
    const auto url = typedField("url");
    const auto fileUrl = typedField("fileUrl");
    const auto typedFilename = typedField("filename");
    const auto typedFileName = typedField("fileName");
    const auto typedMime = typedField("mimeType");
    if (typed && (url || fileUrl)) {
        return UploadedAttachment{url ? *url : *fileUrl, typedFilename.value_or(typedFileName.value_or(filename)),
                                  typedMime.value_or(mimeType)};
    }

    // Loose reading.
    auto stringField = [&](const char* key) -> std::optional<QString> {
        const QJsonValue v = object.value(QLatin1String(key));
        if (!v.isString()) return std::nullopt;
        return v.toString();
    };
    const QJsonValue files = object.value(QStringLiteral("uploadedFiles"));
    if (files.isObject() && !files.toObject().isEmpty()) {
        const QJsonObject map = files.toObject();
        const auto first = map.constBegin();
        if (first.value().isString()) return UploadedAttachment{first.value().toString(), first.key(), mimeType};
    }
    const auto looseURL = stringField("fileUrl") ? stringField("fileUrl") : stringField("url");
    if (!looseURL) return std::nullopt;
    const auto looseName = stringField("filename") ? stringField("filename") : stringField("fileName");
    return UploadedAttachment{*looseURL, looseName.value_or(filename), stringField("mimeType").value_or(mimeType)};
}

QString CRMAttachmentUploader::mimeType(const QString& fileURL) {
    const QString name = lastComponent(fileURL);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot + 1) : QString();
    return platform::types::preferredMIMEType(extension).value_or(QStringLiteral("application/octet-stream"));
}

std::optional<std::int64_t> CRMAttachmentUploader::fileSize(const QString& fileURL) {
    struct stat st {};
    if (::stat(QFile::encodeName(fileURL).constData(), &st) != 0) return std::nullopt;
    return std::int64_t(st.st_size);
}

QString CRMAttachmentUploader::hexString(const QByteArray& data) { return QString::fromLatin1(data.toHex()); }

QString CRMAttachmentUploader::makeBoundary() {
    return QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
