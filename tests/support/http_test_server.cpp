#include "support/http_test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <stdexcept>

namespace testing_support {

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::with(int status, QByteArray body, QByteArray contentType) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    if (!contentType.isEmpty()) a.header("Content-Type", contentType);
    return a;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, const QUrl& location) {
    ScriptedAnswer a = with(status, "moved", "text/plain");
    a.header("Location", location.toEncoded());
    return a;
}

ScriptedAnswer ScriptedAnswer::hanging() {
    ScriptedAnswer a;
    a.mode = Mode::hang;
    return a;
}

ScriptedAnswer ScriptedAnswer::cutOffAfter(QByteArray body, qint64 declaredLength, QByteArray contentType) {
    ScriptedAnswer a = with(200, std::move(body), contentType);
    a.mode = Mode::cutOff;
    a.declaredLength = declaredLength;
    return a;
}

ScriptedAnswer ScriptedAnswer::endlessBody(QByteArray chunk, std::chrono::milliseconds interval,
                                           QByteArray contentType) {
    ScriptedAnswer a = with(200, std::move(chunk), contentType);
    a.mode = Mode::endless;
    a.interval = interval;
    return a;
}

ScriptedAnswer ScriptedAnswer::headersOnly(int status, QByteArray contentType) {
    ScriptedAnswer a = with(status, {}, contentType);
    a.mode = Mode::stallAfterHeaders;
    return a;
}

ScriptedAnswer ScriptedAnswer::rawBytes(QByteArray bytes) {
    ScriptedAnswer a;
    a.mode = Mode::raw;
    a.body = std::move(bytes);
    return a;
}

namespace {

void runOpenSSL(const QString& dir, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(
            ("openssl " + arguments.join(' ') + " failed: " + QString::fromLocal8Bit(process.readAllStandardError()))
                .toStdString());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + path).toStdString());
    return f.readAll();
}

QByteArray reasonFor(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

const TestCertificates& TestCertificates::shared() {
    static const TestCertificates certificates = [] {
        QTemporaryDir dir(QDir::tempPath() + "/test-ca-XXXXXX");
        const QString d = dir.path();
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        runOpenSSL(d, QStringList{"req", "-x509"} + ec +
                          QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                      "/CN=Tidewire Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"});
        runOpenSSL(d, QStringList{"req"} + ec +
                          QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
        QFile ext(d + "/server.ext");
        if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write server.ext");
        ext.write(
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        ext.close();
        runOpenSSL(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
        TestCertificates c;
        c.ca = QSslCertificate(readAll(d + "/ca.pem"), QSsl::Pem);
        c.server = QSslCertificate(readAll(d + "/server.pem"), QSsl::Pem);
        c.serverKey = QSslKey(readAll(d + "/server.key"), QSsl::Ec, QSsl::Pem);
        if (c.ca.isNull() || c.server.isNull() || c.serverKey.isNull())
            throw std::runtime_error("test certificates did not load");
        return c;
    }();
    return certificates;
}

QSslConfiguration HttpTestServer::clientTLS() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(TestCertificates::shared().ca);
    return configuration;
}

struct HttpTestServer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    QTimer* timer = nullptr;
    bool answered = false;
};

HttpTestServer::HttpTestServer(Transport transport) : m_transport(transport) {
    if (m_transport == Transport::tls) TestCertificates::shared();
    if (!listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("test server cannot listen");
}

HttpTestServer::~HttpTestServer() {
    close();
    for (auto& [key, connection] : m_connections) {
        if (connection->timer) connection->timer->stop();
        connection->socket->disconnect(this);
        connection->socket->abort();
        connection->socket->deleteLater();
    }
}

QUrl HttpTestServer::url(const QString& pathAndQuery) const {
    const QString scheme = m_transport == Transport::tls ? QStringLiteral("https") : QStringLiteral("http");
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(serverPort()).arg(pathAndQuery));
}

void HttpTestServer::script(const QString& path, QList<ScriptedAnswer> answers) {
    m_scripts[path] = std::move(answers);
    m_counts[path] = 0;
}

QList<RecordedRequest> HttpTestServer::requests(const QString& path) const {
    QList<RecordedRequest> matching;
    for (const RecordedRequest& r : m_requests)
        if (r.path == path) matching << r;
    return matching;
}

void HttpTestServer::incomingConnection(qintptr descriptor) {
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    if (m_transport == Transport::tls) {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(TestCertificates::shared().server);
        socket->setPrivateKey(TestCertificates::shared().serverKey);
        raw->socket = socket;
        connect(socket, &QIODevice::readyRead, this, [this, raw] { onReadable(raw); });
        socket->startServerEncryption();
    } else {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        raw->socket = socket;
        connect(socket, &QIODevice::readyRead, this, [this, raw] { onReadable(raw); });
    }
    connect(raw->socket, &QAbstractSocket::disconnected, this, [this, raw] { drop(raw); });
    m_connections.emplace(raw, std::move(connection));
}

void HttpTestServer::drop(Connection* connection) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end()) return;
    if (connection->timer) connection->timer->stop();
    connection->socket->deleteLater();
    m_connections.erase(it);
}

void HttpTestServer::onReadable(Connection* connection) {
    if (connection->answered) {
        connection->socket->readAll();
        return;
    }
    connection->buffer += connection->socket->readAll();
    const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
    RecordedRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    const QByteArray target = first.value(1);
    const qsizetype q = target.indexOf('?');
    request.path = QString::fromLatin1(q < 0 ? target : target.left(q));
    request.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    if (connection->buffer.size() - (end + 4) < length) return;  // body still coming
    request.body = connection->buffer.mid(end + 4, length);
    connection->answered = true;
    m_requests << request;

    ScriptedAnswer reply = m_fallback;
    auto script = m_scripts.find(request.path);
    if (script != m_scripts.end() && !script->second.isEmpty()) {
        const int n = m_counts[request.path]++;
        reply = script->second.value(n, script->second.last());
    }
    answer(connection, reply);
}

void HttpTestServer::answer(Connection* connection, const ScriptedAnswer& a) {
    QTcpSocket* socket = connection->socket;
    if (a.mode == ScriptedAnswer::Mode::hang) return;
    if (a.mode == ScriptedAnswer::Mode::raw) {
        socket->write(a.body);
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " " + reasonFor(a.status) + "\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n";
    switch (a.mode) {
    case ScriptedAnswer::Mode::normal:
        head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n\r\n";
        socket->write(head + a.body);
        socket->disconnectFromHost();
        break;
    case ScriptedAnswer::Mode::cutOff:
        head += "Content-Length: " + QByteArray::number(a.declaredLength) + "\r\n\r\n";
        socket->write(head + a.body);
        socket->disconnectFromHost();
        break;
    case ScriptedAnswer::Mode::stallAfterHeaders:
        head += "Content-Length: 1000\r\n\r\n";
        socket->write(head);
        break;
    case ScriptedAnswer::Mode::endless: {
        socket->write(head + "\r\n");
        connection->timer = new QTimer(socket);
        const QByteArray chunk = a.body;
        connect(connection->timer, &QTimer::timeout, socket, [socket, chunk] { socket->write(chunk); });
        connection->timer->start(a.interval);
        break;
    }
    case ScriptedAnswer::Mode::hang:
    case ScriptedAnswer::Mode::raw: break;
    }
}

}  // namespace testing_support
