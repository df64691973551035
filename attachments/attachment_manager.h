#pragma once
// Turns the attachment references of an outbound action into local files that Messages can send:
// files already stored in our attachments folder, plain http(s) downloads, and secure files of the
// CRM's file API fetched with the location's OAuth token. Every downloaded file lands in a fresh
// folder of its own, <private tmp>/tidewire-attachments/<UUID>/<file name>; nothing removes them.
//
// Everything here runs as a coroutine on the calling thread (the main thread in the application)
// and waits without blocking it. The types have no instances and keep no state between calls.

#include "attachments/attachment_tuning.h"
#include "attachments/oauth_token_provider.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <optional>
#include <variant>

// How the calls reach the network and the CRM link.
struct AttachmentManagerOptions {
    AttachmentTuning tuning = AttachmentTuning::defaults();
    // The TLS configuration of every request (the system's default when unset).
    std::optional<QSslConfiguration> tls;
    // The CRM API domain; empty: the configured one (crmAPIDomain()).
    QString crmAPIDomain;
};

class AttachmentManager {
public:
    AttachmentManager() = delete;

    // One reference that yielded no file; `ref` exactly as the caller gave it.
    struct Failure {
        enum class Kind { secureAttachmentUnauthorized, secureAttachmentFailed, downloadFailed };
        Kind kind;
        QString ref;
        bool operator==(const Failure&) const = default;

        static Failure secureAttachmentUnauthorized(QString ref) { return {Kind::secureAttachmentUnauthorized, ref}; }
        static Failure secureAttachmentFailed(QString ref) { return {Kind::secureAttachmentFailed, ref}; }
        static Failure downloadFailed(QString ref) { return {Kind::downloadFailed, ref}; }
    };

    struct MaterializeResult {
        QStringList paths;
        QList<Failure> failures;
    };

    // What one secure reference gave.
    struct SecureResolution {
        enum class Kind { resolved, downloaded, unauthorized, failed };
        Kind kind = Kind::failed;
        QUrl signedURL;                   // resolved
        std::optional<QString> filename;  // resolved
        QString path;                     // downloaded
        bool operator==(const SecureResolution&) const = default;

        static SecureResolution resolved(QUrl url, std::optional<QString> filename) {
            return {Kind::resolved, std::move(url), std::move(filename), {}};
        }
        static SecureResolution downloaded(QString path) { return {Kind::downloaded, {}, {}, std::move(path)}; }
        static SecureResolution unauthorized() { return {Kind::unauthorized, {}, {}, {}}; }
        static SecureResolution failed() { return {Kind::failed, {}, {}, {}}; }
    };

    using Options = AttachmentManagerOptions;

    // How a reference is to be handled, decided without touching the network.
    enum class ReferenceKind {
        skip,               // empty after decoding
        localFile,          // a file stored in the attachments folder (path or file URL)
        missingLocalFile,   // a file URL into the attachments folder with nothing there
        invalid,            // neither such a path nor a URL
        unsupportedScheme,  // any other scheme (file URLs elsewhere and local paths included)
        secure,             // a file of the CRM's file API
        secureInsecure,     // a file of the CRM's file API named by plain http: refused
        plain               // a plain http(s) download
    };
    struct Classified {
        ReferenceKind kind = ReferenceKind::invalid;
        QString decoded;  // the reference after percent-decoding (or unchanged)
        QString path;     // localFile / missingLocalFile
        QUrl url;         // secure / secureInsecure / plain
    };
    static Classified classify(const QString& reference, const QString& crmAPIDomain);

    static QCoro::Task<MaterializeResult> materialize(QStringList references, OAuthTokenProvider* tokens,
                                                      Options options = {});
    // Downloads `url` into the attachments folder; the stored path, or none (the reason is logged).
    static QCoro::Task<std::optional<QString>> download(QUrl url, std::optional<QString> suggestedFilename,
                                                        Options options = {});
    // Moves a file a download left in the private download folder into a new UUID folder of the
    // attachments folder under `filename`. The new path, or the error's description.
    static std::variant<QString, QString> storeDownloadedFile(const QString& temporaryFile, const QString& filename);
    // A safe file name from an outside name and MIME type, or none.
    static std::optional<QString> sanitizedFilename(const std::optional<QString>& name,
                                                    const std::optional<QString>& mimeType);

    static QCoro::Task<SecureResolution> resolveSecureAttachment(QUrl url, OAuthTokenProvider* tokens,
                                                                 Options options = {});
    static QCoro::Task<SecureResolution> requestSecureAttachment(QUrl url, QString token, Options options = {});
    static std::optional<SecureResolution> parseSignedURLResponse(const QByteArray& data);
    static std::optional<QString> filenameFromContentDisposition(const std::optional<QString>& value);

    // The attachments folder (created private when missing); empty with *error when it cannot be made ours.
    static QString attachmentsDirectory(QString* error = nullptr);
    // True when `path` names an existing regular file strictly below `directory` (both compared
    // component by component after resolving ".", ".." and symbolic links).
    static bool isRegularFileBelow(const QString& path, const QString& directory);
    // Percent-decodes `text`; none when it holds an invalid escape or decodes to invalid UTF-8.
    static std::optional<QString> percentDecoded(const QString& text);
    // True when `host` (any case) is `domain` or a subdomain of it.
    static bool hostInDomain(const QString& host, const QString& domain);
};
