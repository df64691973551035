#pragma once
// A real HTTP/1.1 server on 127.0.0.1 inside the test process, plain or TLS (a certificate of a
// test CA made at run time with the openssl tool; clients trust it through clientTLS()). It
// records every request (method, path, query, headers, body) and serves scripted answers per path
// and per request number, with byte control: answers that never come, bodies cut off, bodies that
// never end, raw bytes. Runs on the thread that made it; serve by running that thread's event loop.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace testing_support {

struct RecordedRequest {
    QByteArray method;
    QString path;   // as sent, still percent-encoded
    QString query;  // as sent (without "?")
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& name) const;
    QUrlQuery queryItems() const { return QUrlQuery(query); }
};

struct ScriptedAnswer {
    enum class Mode {
        normal,             // status line, headers (with Content-Length), body, then close
        hang,               // reads the request, never answers
        cutOff,             // declares `declaredLength` bytes, sends the body, then closes
        endless,            // headers without length, then a chunk of the body every `interval`, forever
        stallAfterHeaders,  // headers, then silence
        raw                 // `body` is written verbatim, then close
    };
    Mode mode = Mode::normal;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 declaredLength = 0;
    std::chrono::milliseconds interval{20};

    ScriptedAnswer& header(QByteArray name, QByteArray value) {
        headers.append({std::move(name), std::move(value)});
        return *this;
    }
    static ScriptedAnswer with(int status, QByteArray body = {}, QByteArray contentType = {});
    static ScriptedAnswer json(int status, QByteArray body) {
        return with(status, std::move(body), "application/json");
    }
    static ScriptedAnswer redirect(int status, const QUrl& location);
    static ScriptedAnswer hanging();
    static ScriptedAnswer cutOffAfter(QByteArray body, qint64 declaredLength, QByteArray contentType = {});
    static ScriptedAnswer endlessBody(QByteArray chunk, std::chrono::milliseconds interval,
                                      QByteArray contentType = {});
    static ScriptedAnswer headersOnly(int status, QByteArray contentType = {});
    static ScriptedAnswer rawBytes(QByteArray bytes);
};

// The test CA and a server certificate for 127.0.0.1 and localhost, made once per run.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    static const TestCertificates& shared();
};

class HttpTestServer : public QTcpServer {
public:
    enum class Transport { plain, tls };
    explicit HttpTestServer(Transport transport = Transport::plain);
    ~HttpTestServer() override;

    quint16 port() const { return serverPort(); }
    // "http(s)://127.0.0.1:<port>" + path (path may carry a query).
    QUrl url(const QString& pathAndQuery) const;

    // The answers to the requests for `path` (without query), in order; the last one repeats.
    void script(const QString& path, QList<ScriptedAnswer> answers);
    // The answer to paths without a script (404 by default).
    void setFallback(ScriptedAnswer answer) { m_fallback = std::move(answer); }

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString& path) const;
    int hits(const QString& path) const { return int(requests(path).size()); }

    // A client configuration that trusts the test CA (and only it, besides the system's).
    static QSslConfiguration clientTLS();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;
    void onReadable(Connection* connection);
    void answer(Connection* connection, const ScriptedAnswer& answer);
    void drop(Connection* connection);

    Transport m_transport;
    std::map<QString, QList<ScriptedAnswer>> m_scripts;
    std::map<QString, int> m_counts;
    ScriptedAnswer m_fallback = ScriptedAnswer::with(404, "not found", "text/plain");
    QList<RecordedRequest> m_requests;
    std::map<Connection*, std::unique_ptr<Connection>> m_connections;
};

}  // namespace testing_support
