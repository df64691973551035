#include "attachments/http_transfer.h"

#include "platform/files.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <QCoroNetworkReply>

#include <memory>

namespace attachment_http {
namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply) reply->deleteLater();
    }
};

}  // namespace

std::optional<QByteArray> Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

QString Response::mimeType() const {
    const auto type = header("Content-Type");
    if (!type) return {};
    return QString::fromLatin1(*type).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

QNetworkAccessManager& sharedNetwork() {
    thread_local QNetworkAccessManager* manager = nullptr;
    if (!manager) manager = new QNetworkAccessManager;  // kept for the life of the process
    return *manager;
}

QString loggable(const QUrl& url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

QCoro::Task<Response> perform(Request request) {
    QNetworkRequest req = request.request;
    if (request.maxRedirects > 0) {
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        req.setMaximumRedirectsAllowed(request.maxRedirects);
    } else {
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }
    // Our own timers measure silence and the whole transfer.
    req.setTransferTimeout(0);

    QNetworkAccessManager& network = sharedNetwork();
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        request.method == "GET" ? network.get(req) : network.sendCustomRequest(req, request.method, request.body));

    Response response;
    std::optional<QString> stopReason;
    const std::int64_t cap = request.maxBodyBytes;
    auto stop = [&](const QString& why) {
        if (stopReason) return;
        stopReason = why;
        // Not from inside the reply's own signal: it must finish its emission first.
        QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    auto drain = [&] {
        if (stopReason) return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) return;
        response.bodySize += chunk.size();
        if (response.bodySize > cap) {
            stop(QStringLiteral("The answer is larger than %1 bytes").arg(cap));
            return;
        }
        if (request.bodyFileDescriptor >= 0) {
            if (!platform::files::writeAll(request.bodyFileDescriptor, chunk))
                stop(QStringLiteral("The answer could not be written to disk"));
        } else {
            response.body.append(chunk);
        }
    };

    QTimer silence;
    silence.setSingleShot(true);
    silence.setInterval(request.inactivityTimeout);
    QTimer overall;
    overall.setSingleShot(true);
    overall.setInterval(request.overallTimeout);
    QObject::connect(&silence, &QTimer::timeout, reply.get(), [&] { stop(QStringLiteral("The request timed out.")); });
    QObject::connect(&overall, &QTimer::timeout, reply.get(), [&] { stop(QStringLiteral("The request timed out.")); });
    auto activity = [&] {
        if (!stopReason) silence.start();
    };
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), activity);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), activity);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
        activity();
        bool ok = false;
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && declared > cap) stop(QStringLiteral("The answer is larger than %1 bytes").arg(cap));
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), [&] {
        activity();
        drain();
    });
    silence.start();
    overall.start();

    if (!reply->isFinished()) {
        QCoro::Task<bool> finishing = qCoro(reply.get()).waitForFinished();
        co_await finishing;
    }
    silence.stop();
    overall.stop();
    drain();
    QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);

    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (statusValue.isValid()) response.status = statusValue.toInt();
    response.headers = reply->rawHeaderPairs();
    response.finalURL = reply->url();
    if (stopReason) {
        response.transportError = stopReason;
    } else if (reply->error() != QNetworkReply::NoError) {
        // An HTTP error status is an answer, not a transport failure; a 2xx or no status with an
        // error is a transfer that broke off.
        const bool answeredWithError = response.status && (*response.status < 200 || *response.status > 299);
        if (!answeredWithError) response.transportError = reply->errorString();
    }
    co_return response;
}

}  // namespace attachment_http
