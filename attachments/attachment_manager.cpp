#include "attachments/attachment_manager.h"

#include "attachments/crm_api_settings.h"
#include "attachments/http_transfer.h"
#include "logging/scribe_center.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/type_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const QString kMaterialize = QStringLiteral("AttachmentManager.materialize() - ");
const QString kRequest = QStringLiteral("AttachmentManager.requestSecureAttachment() - ");
const QString kResolve = QStringLiteral("AttachmentManager.resolveSecureAttachment() - ");

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// A reference as it may be logged: a query (where signed URLs carry their credentials) is cut off.
QString withoutQuery(const QString& text) {
    const qsizetype q = text.indexOf(QLatin1Char('?'));
    return q < 0 ? text : text.left(q);
}

bool hasInvalidEscape(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('%')) continue;
        if (i + 2 >= text.size() || !isxdigit(text[i + 1].toLatin1()) || !isxdigit(text[i + 2].toLatin1())) return true;
        i += 2;
    }
    return false;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The private folder downloads are written to before they are moved into place.
QString downloadsDirectory(QString* error) {
    return platform::paths::privateTemporaryDirectory("attachment-downloads", error);
}

// A fresh, exclusively created file for one answer body; its descriptor and path.
struct TemporaryBody {
    int fd = -1;
    QString path;
    ~TemporaryBody() { closeFile(); }
    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void remove() {
        closeFile();
        if (!path.isEmpty()) ::unlink(QFile::encodeName(path).constData());
        path.clear();
    }
    bool create(QString* error) {
        const QString dir = downloadsDirectory(error);
        if (dir.isEmpty()) return false;
        path = dir + QLatin1Char('/') + newUuid() + QStringLiteral(".download");
        fd = platform::files::openExclusive(path, error);
        if (fd < 0) path.clear();
        return fd >= 0;
    }
};

// The absolute, cleaned form of `path` with symbolic links resolved as far as it exists.
QString resolvedPath(const QString& path) {
    QString rest;
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!existing.isEmpty()) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) return rest.isEmpty() ? canonical : canonical + rest;
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) break;
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    return QDir::cleanPath(path);
}

bool strictlyBelow(const QString& path, const QString& directory) {
    if (directory.isEmpty() || !QDir::isAbsolutePath(path)) return false;
    const QString dir = QFileInfo(directory).canonicalFilePath();
    if (dir.isEmpty()) return false;
    const QString resolved = resolvedPath(path);
    return resolved.startsWith(dir + QLatin1Char('/')) && resolved.size() > dir.size() + 1;
}

QByteArray bearer(const QString& token) { return "Bearer " + token.toUtf8(); }

// A token that could end its header line (and start another) is never sent.
bool fitsHeaderLine(const QString& value) {
    for (const QChar ch : value)
        if (ch == QLatin1Char('\r') || ch == QLatin1Char('\n') || ch.unicode() == 0) return false;
    return true;
}

attachment_http::Request baseRequest(const QUrl& url, const AttachmentManager::Options& options) {
    attachment_http::Request request;
    request.request = QNetworkRequest(url);
    if (options.tls) request.request.setSslConfiguration(*options.tls);
    request.inactivityTimeout = options.tuning.requestInactivityTimeout;
    request.overallTimeout = options.tuning.requestOverallTimeout;
    request.maxBodyBytes = options.tuning.maxDownloadBytes;
    return request;
}

// The path extension by the platform's rule: the text after the last dot, when the dot is neither
// the first nor the last character.
QString pathExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot + 1);
}

}  // namespace

QString AttachmentManager::attachmentsDirectory(QString* error) {
    const QString name = QStringLiteral("tidewire-attachments");
    QString dir = platform::paths::privateTemporaryDirectory(name, error);
    if (!dir.isEmpty()) return dir;
    // Something that is no directory of ours sits there (inside our own private folder): remove it
    // and make the folder again.
    const QString parent = platform::paths::privateTemporaryDirectory({}, error);
    if (parent.isEmpty()) return {};
    const QByteArray target = QFile::encodeName(parent + QLatin1Char('/') + name);
    struct stat st {};
    if (::lstat(target.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.constData());
    return platform::paths::privateTemporaryDirectory(name, error);
}

bool AttachmentManager::isRegularFileBelow(const QString& path, const QString& directory) {
    if (!strictlyBelow(path, directory)) return false;
    // The path as the system will open it: a ".." after a link leads out of the link's target,
    // which no cleaning of the text can see.
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real) return false;
    const QString resolved = QFile::decodeName(real);
    std::free(real);
    const QString dir = QFileInfo(directory).canonicalFilePath();
    if (dir.isEmpty() || !resolved.startsWith(dir + QLatin1Char('/'))) return false;
    struct stat st {};
    return ::stat(QFile::encodeName(resolved).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<QString> AttachmentManager::percentDecoded(const QString& text) {
    if (hasInvalidEscape(text)) return std::nullopt;
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

bool AttachmentManager::hostInDomain(const QString& host, const QString& domain) {
    if (host.isEmpty() || domain.isEmpty()) return false;
    const QString h = host.toLower();
    const QString d = domain.toLower();
    return h == d || h.endsWith(QLatin1Char('.') + d);
}

AttachmentManager::Classified AttachmentManager::classify(const QString& reference, const QString& crmAPIDomain) {
    Classified c;
    c.decoded = percentDecoded(reference).value_or(reference);
    if (c.decoded.isEmpty()) {
        c.kind = ReferenceKind::skip;
        return c;
    }
    const QString directory = attachmentsDirectory();
    if (isRegularFileBelow(c.decoded, directory)) {
        c.kind = ReferenceKind::localFile;
        c.path = c.decoded;
        return c;
    }
    const QUrl url(c.decoded, QUrl::TolerantMode);
    if (hasInvalidEscape(c.decoded) || !url.isValid()) {
        c.kind = ReferenceKind::invalid;
        return c;
    }
    c.url = url;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file")) {
        const QString path = url.toLocalFile();
        if (strictlyBelow(path, directory)) {
            const QFileInfo resolved(resolvedPath(path));
            if (isRegularFileBelow(path, directory)) {
                c.kind = ReferenceKind::localFile;
                c.path = path;
                return c;
            }
            if (!resolved.exists() && !QFileInfo(path).isSymLink()) {
                c.kind = ReferenceKind::missingLocalFile;
                c.path = path;
                return c;
            }
        }
        c.kind = ReferenceKind::unsupportedScheme;
        return c;
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        c.kind = ReferenceKind::unsupportedScheme;
        return c;
    }
    const QString path = url.path();
    const bool secure = !url.host().isEmpty() && hostInDomain(url.host(), crmAPIDomain) &&
                        path.startsWith(QLatin1String("/files/d/")) && path.size() > 9;
    if (!secure) c.kind = ReferenceKind::plain;
    else c.kind = scheme == QLatin1String("https") ? ReferenceKind::secure : ReferenceKind::secureInsecure;
    return c;
}

QCoro::Task<AttachmentManager::MaterializeResult> AttachmentManager::materialize(QStringList references,
                                                                                 OAuthTokenProvider* tokens,
                                                                                 Options options) {
    MaterializeResult result;
    const QString domain = options.crmAPIDomain.isEmpty() ? crmAPIDomain() : options.crmAPIDomain.toLower();
    bool secureUnauthorized = false;
    for (const QString& ref : references) {
        const Classified c = classify(ref, domain);
        switch (c.kind) {
        case ReferenceKind::skip: break;
        case ReferenceKind::localFile: result.paths << c.path; break;
        case ReferenceKind::missingLocalFile:
            logger.warning(kMaterialize + "file URL missing on disk: " + c.path);
            result.failures << Failure::downloadFailed(ref);
            break;
        case ReferenceKind::invalid:
            logger.warning(kMaterialize + "invalid attachment reference: " + withoutQuery(c.decoded));
            result.failures << Failure::downloadFailed(ref);
            break;
        case ReferenceKind::unsupportedScheme:
            logger.warning(kMaterialize + "unsupported attachment scheme for: " + withoutQuery(c.decoded));
            result.failures << Failure::downloadFailed(ref);
            break;
        case ReferenceKind::secureInsecure:
            logger.warning(kMaterialize +
                           "refusing to send the OAuth token over plain http for: " + attachment_http::loggable(c.url));
            result.failures << Failure::secureAttachmentFailed(ref);
            break;
        case ReferenceKind::secure: {
            if (secureUnauthorized) {
                result.failures << Failure::secureAttachmentUnauthorized(ref);
                break;
            }
            QCoro::Task<SecureResolution> resolving = resolveSecureAttachment(c.url, tokens, options);
            const SecureResolution resolution = co_await resolving;
            switch (resolution.kind) {
            case SecureResolution::Kind::resolved: {
                QCoro::Task<std::optional<QString>> downloading =
                    download(resolution.signedURL, resolution.filename, options);
                const std::optional<QString> path = co_await downloading;
                if (path) result.paths << *path;
                else result.failures << Failure::secureAttachmentFailed(ref);
                break;
            }
            case SecureResolution::Kind::downloaded: result.paths << resolution.path; break;
            case SecureResolution::Kind::unauthorized:
                secureUnauthorized = true;
                result.failures << Failure::secureAttachmentUnauthorized(ref);
                break;
            case SecureResolution::Kind::failed: result.failures << Failure::secureAttachmentFailed(ref); break;
            }
            break;
        }
        case ReferenceKind::plain: {
            QCoro::Task<std::optional<QString>> downloading = download(c.url, std::nullopt, options);
            const std::optional<QString> path = co_await downloading;
            if (path) result.paths << *path;
            else result.failures << Failure::downloadFailed(ref);
            break;
        }
        }
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> AttachmentManager::download(QUrl url, std::optional<QString> suggestedFilename,
                                                                Options options) {
    const QString urlText = attachment_http::loggable(url);
    logger.info(kMaterialize + "downloading attachment: " + urlText);
    TemporaryBody body;
    QString error;
    if (!body.create(&error)) {
        logger.warning(kMaterialize + "download failed for " + urlText + ": " + error);
        co_return std::nullopt;
    }
    attachment_http::Request request = baseRequest(url, options);
    request.maxRedirects = options.tuning.maxDownloadRedirects;
    request.bodyFileDescriptor = body.fd;
    QCoro::Task<attachment_http::Response> transfer = attachment_http::perform(std::move(request));
    const attachment_http::Response response = co_await transfer;
    body.closeFile();
    if (response.transportError) {
        body.remove();
        logger.warning(kMaterialize + "download failed for " + urlText + ": " + *response.transportError);
        co_return std::nullopt;
    }
    if (response.status && (*response.status < 200 || *response.status > 299)) {
        body.remove();
        logger.warning(kMaterialize + "HTTP " + QString::number(*response.status) + " for " + urlText +
                       QStringLiteral(" \u2014 treating as download failure"));
        co_return std::nullopt;
    }
    QString name;
    if (suggestedFilename) {
        name = *suggestedFilename;
    } else {
        // The last path component: a trailing slash ends no component of its own ("/a/b/" is "b").
        QString encodedPath = url.path(QUrl::FullyEncoded);
        while (encodedPath.endsWith(QLatin1Char('/'))) encodedPath.chop(1);
        const QString last = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
        name = percentDecoded(last).value_or(last);
    }
    // The name comes from outside: only a clean name is used, else the store draws a UUID.
    name = sanitizedFilename(name, std::nullopt).value_or(QString());
    const auto stored = storeDownloadedFile(body.path, name);
    if (const QString* failure = std::get_if<1>(&stored)) {
        body.remove();
        logger.warning(kMaterialize + "download failed for " + urlText + ": " + *failure);
        co_return std::nullopt;
    }
    body.path.clear();  // moved into place
    co_return std::get<0>(stored);
}

std::variant<QString, QString> AttachmentManager::storeDownloadedFile(const QString& temporaryFile,
                                                                      const QString& filename) {
    using Result = std::variant<QString, QString>;
    QString error;
    const QString base = attachmentsDirectory(&error);
    if (base.isEmpty()) return Result(std::in_place_index<1>, error);
    QString name = filename;
    if (name.isEmpty() || name == QLatin1String("/")) name = newUuid();
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return Result(std::in_place_index<1>, QStringLiteral("Invalid file name: ") + name);
    const QString folder = base + QLatin1Char('/') + newUuid();
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return Result(std::in_place_index<1>, QStringLiteral("Cannot create %1: %2").arg(folder, errnoText()));
    const QString target = folder + QLatin1Char('/') + name;
    if (QFileInfo(target).absolutePath() != folder) {
        ::rmdir(QFile::encodeName(folder).constData());
        return Result(std::in_place_index<1>, QStringLiteral("Invalid file name: ") + name);
    }
    const QByteArray from = QFile::encodeName(temporaryFile);
    const QByteArray to = QFile::encodeName(target);
    // Never through an existing name: the move fails rather than replace anything.
    int rc = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        rc = ::link(from.constData(), to.constData());
        if (rc == 0) ::unlink(from.constData());
    }
    if (rc != 0) {
        const QString why = QStringLiteral("Cannot move %1 to %2: %3").arg(temporaryFile, target, errnoText());
        ::rmdir(QFile::encodeName(folder).constData());
        return Result(std::in_place_index<1>, why);
    }
    logger.info(kMaterialize + "downloaded to: " + target);
    return Result(std::in_place_index<0>, target);
}

std::optional<QString> AttachmentManager::sanitizedFilename(const std::optional<QString>& name,
                                                            const std::optional<QString>& mimeType) {
    QString result = name.value_or(QString());
    result.replace(QLatin1Char('/'), QLatin1Char('_'));
    result.replace(QLatin1Char(':'), QLatin1Char('_'));
    result = result.trimmed();
    // Control characters (NUL, line breaks, escapes) never reach a file name.
    for (QChar& ch : result)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) ch = QLatin1Char('_');
    if (result == QLatin1String(".") || result == QLatin1String("..")) result.clear();
    if (result.toUtf8().size() > 180) {
        const QString extension = pathExtension(result);
        const QString base = extension.isEmpty() ? result : result.left(result.size() - extension.size() - 1);
        QString rebuilt;
        qsizetype rebuiltBytes = 0;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, base);
        qsizetype start = 0;
        while (finder.toNextBoundary() != -1) {
            const qsizetype end = finder.position();
            const QString piece = base.mid(start, end - start);
            start = end;
            const qsizetype bytes = piece.toUtf8().size();
            if (rebuiltBytes + bytes > 160) continue;
            rebuilt += piece;
            rebuiltBytes += bytes;
        }
        result = rebuilt;
        const qsizetype extensionBytes = extension.toUtf8().size();
        if (!extension.isEmpty() && extensionBytes < 17) result += QLatin1Char('.') + extension;
    }
    if (pathExtension(result).isEmpty() && mimeType) {
        if (const auto extension = platform::types::preferredExtension(*mimeType)) {
            if (result.isEmpty()) result = QStringLiteral("attachment.") + *extension;
            else result += QLatin1Char('.') + *extension;
        }
    }
    if (result.isEmpty()) return std::nullopt;
    return result;
}

QCoro::Task<AttachmentManager::SecureResolution> AttachmentManager::resolveSecureAttachment(QUrl url,
                                                                                            OAuthTokenProvider* tokens,
                                                                                            Options options) {
    const QString urlText = attachment_http::loggable(url);
    std::optional<QString> token;
    if (tokens) {
        QCoro::Task<std::optional<QString>> asking = tokens->oauthTokenForUpload();
        token = co_await asking;
    }
    if (!token || token->isEmpty()) {
        logger.error(kResolve + "no CRM OAuth token; can't fetch " + urlText);
        co_return SecureResolution::failed();
    }
    QCoro::Task<SecureResolution> first = requestSecureAttachment(url, *token, options);
    const SecureResolution firstResult = co_await first;
    if (firstResult.kind != SecureResolution::Kind::unauthorized) co_return firstResult;

    QCoro::Task<OAuthTokenRefresh> refreshing = tokens->oauthTokenAfterUnauthorized();
    const OAuthTokenRefresh refresh = co_await refreshing;
    // An error answer leaves the old token in place: that is no fresh token either.
    const std::optional<QString> fresh = refresh.freshToken();
    if (!fresh) {
        logger.error(kResolve + "HTTP 401 for " + urlText + " and the token refresh got no answer");
        co_return SecureResolution::failed();
    }
    if (*fresh == *token) {
        logger.error(kResolve + "HTTP 401 for " + urlText +
                     ": the location token lacks files.readonly; reauthorize Tidewire in the CRM");
        co_return SecureResolution::unauthorized();
    }
    QCoro::Task<SecureResolution> second = requestSecureAttachment(url, *fresh, options);
    const SecureResolution secondResult = co_await second;
    if (secondResult.kind == SecureResolution::Kind::unauthorized)
        logger.error(
            kResolve + "HTTP 401 for " + urlText +
            " with a refreshed token: the location token lacks files.readonly; reauthorize Tidewire in the CRM");
    co_return secondResult;
}

QCoro::Task<AttachmentManager::SecureResolution> AttachmentManager::requestSecureAttachment(QUrl url, QString token,
                                                                                            Options options) {
    const QString urlText = attachment_http::loggable(url);
    if (url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty()) {
        logger.warning(kRequest + "refusing to send the OAuth token over plain http for: " + urlText);
        co_return SecureResolution::failed();
    }
    if (!fitsHeaderLine(token)) {
        logger.warning(kRequest + "request failed for " + urlText + ": the token is not a valid header value");
        co_return SecureResolution::failed();
    }
    TemporaryBody body;
    QString error;
    if (!body.create(&error)) {
        logger.warning(kRequest + "request failed for " + urlText + ": " + error);
        co_return SecureResolution::failed();
    }
    attachment_http::Request request = baseRequest(url, options);
    request.request.setRawHeader("Authorization", bearer(token));
    request.request.setRawHeader("Accept", "application/json");
    request.maxRedirects = 0;
    request.bodyFileDescriptor = body.fd;
    QCoro::Task<attachment_http::Response> transfer = attachment_http::perform(std::move(request));
    const attachment_http::Response response = co_await transfer;
    body.closeFile();
    if (response.transportError) {
        body.remove();
        logger.warning(kRequest + "request failed for " + urlText + ": " + *response.transportError);
        co_return SecureResolution::failed();
    }
    const int status = response.status.value_or(0);
    if (status < 200 || status > 299) {
        body.remove();
        if (status == 401) co_return SecureResolution::unauthorized();
        logger.warning(kRequest + "HTTP " + QString::number(status) + " for " + urlText);
        co_return SecureResolution::failed();
    }
    const QString mime = response.mimeType();
    const bool jsonLike = mime.contains(QLatin1String("json"));
    const std::int64_t size = response.bodySize;
    const bool storeUnread = size > options.tuning.signedURLProbeLimit && !jsonLike;
    if (!storeUnread) {
        if (size <= options.tuning.maxJSONAnswerBytes) {
            QFile file(body.path);
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray data = file.readAll();
                file.close();
                if (auto resolution = parseSignedURLResponse(data)) {
                    body.remove();
                    co_return *resolution;
                }
            }
        }
        if (jsonLike) {
            body.remove();
            logger.warning(kRequest + "no signed url in response for " + urlText);
            co_return SecureResolution::failed();
        }
    }
    std::optional<QString> name;
    if (const auto asset = response.header("X-Asset-Filename")) name = percentDecoded(QString::fromUtf8(*asset));
    if (!name) {
        const auto disposition = response.header("Content-Disposition");
        name = filenameFromContentDisposition(disposition ? std::optional<QString>(QString::fromUtf8(*disposition))
                                                          : std::nullopt);
    }
    const QString filename =
        sanitizedFilename(name, mime.isEmpty() ? std::nullopt : std::optional<QString>(mime)).value_or(newUuid());
    logger.info(kRequest + urlText + " answered with the file itself (" +
                (mime.isEmpty() ? QStringLiteral("no content type") : mime) + ")");
    const auto stored = storeDownloadedFile(body.path, filename);
    if (const QString* failure = std::get_if<1>(&stored)) {
        body.remove();
        logger.warning(kRequest + "request failed for " + urlText + ": " + *failure);
        co_return SecureResolution::failed();
    }
    body.path.clear();
    co_return SecureResolution::downloaded(std::get<0>(stored));
}

std::optional<AttachmentManager::SecureResolution> AttachmentManager::parseSignedURLResponse(const QByteArray& data) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue urlValue = object.value(QStringLiteral("url"));
    if (!urlValue.isString()) return std::nullopt;
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
    std::optional<QString> filename;
    std::optional<QString> contentType;
    if (const QJsonValue v = object.value(QStringLiteral("filename")); v.isString()) filename = v.toString();
    if (const QJsonValue v = object.value(QStringLiteral("content_type")); v.isString()) contentType = v.toString();
    return SecureResolution::resolved(url, sanitizedFilename(filename, contentType));
}

std::optional<QString> AttachmentManager::filenameFromContentDisposition(const std::optional<QString>& value) {
    if (!value) return std::nullopt;
    std::optional<QString> candidate;
    const QStringList pieces = value->split(QLatin1Char(';'), Qt::SkipEmptyParts);
    auto trimBlanks = [](QString s) {
        qsizetype b = 0, e = s.size();
        while (b < e && (s[b] == QLatin1Char(' ') || s[b] == QLatin1Char('\t'))) ++b;
        while (e > b && (s[e - 1] == QLatin1Char(' ') || s[e - 1] == QLatin1Char('\t'))) --e;
        return s.mid(b, e - b);
    };
    for (const QString& raw : pieces) {
        const QString piece = trimBlanks(raw);
        const QString lower = piece.toLower();
        if (lower.startsWith(QLatin1String("filename*="))) {
            QString v = piece.mid(10);
            const qsizetype quotes = v.indexOf(QLatin1String("''"));
            if (quotes >= 0) v = v.mid(quotes + 2);
            const auto decoded = percentDecoded(v);
            if (decoded && !decoded->isEmpty()) return decoded;
        } else if (lower.startsWith(QLatin1String("filename="))) {
            QString v = piece.mid(9);
            while (v.startsWith(QLatin1Char('"'))) v.remove(0, 1);
            while (v.endsWith(QLatin1Char('"'))) v.chop(1);
            if (!v.isEmpty()) candidate = v;
        }
    }
    return candidate;
}
