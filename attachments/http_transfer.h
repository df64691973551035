#pragma once
// One HTTP request of the attachment code, awaited without blocking: the body is streamed into a
// file or kept in memory, bounded in size, in silence between bytes and in time overall; redirects
// are followed only when asked (and then a bounded number). Runs on the thread that awaits it,
// with that thread's shared network manager.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>

class QNetworkAccessManager;

namespace attachment_http {

struct Request {
    QNetworkRequest request;  // URL and headers
    QByteArray method = "GET";
    QByteArray body;       // sent for POST
    int maxRedirects = 0;  // 0: a redirect is the final answer
    std::chrono::milliseconds inactivityTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds overallTimeout{std::chrono::minutes(10)};
    std::int64_t maxBodyBytes = 0;  // a longer answer fails the transfer
    int bodyFileDescriptor = -1;    // >= 0: the body is written there instead of kept in memory
};

struct Response {
    // Set when the transfer failed before a whole answer arrived (its description).
    std::optional<QString> transportError;
    std::optional<int> status;  // the HTTP status, when the answer was an HTTP answer
    QByteArray body;            // the body when it was kept in memory
    std::int64_t bodySize = 0;  // bytes of body received
    QList<QPair<QByteArray, QByteArray>> headers;
    QUrl finalURL;

    // The first header of that name (any letter case).
    std::optional<QByteArray> header(const QByteArray& name) const;
    // The MIME type of the answer, lower-cased and without parameters; empty when there is none.
    QString mimeType() const;
    bool succeeded() const { return !transportError && status && *status >= 200 && *status <= 299; }
};

QCoro::Task<Response> perform(Request request);

// The network manager of the calling thread, made on first use and kept for the process's life.
QNetworkAccessManager& sharedNetwork();

// `url` as text without its query, fragment and user information (for logs).
QString loggable(const QUrl& url);

}  // namespace attachment_http
