#pragma once
// Loopback peers for the CRM link tests: a real WebSocket backend (QWebSocketServer) and a raw TCP
// peer that speaks just enough of the opening handshake to misbehave on purpose, plus a capture of
// the log lines.

#include "crm/crm_client.h"
#include "logging/scribe_center.h"
#include "platform/system_log.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <vector>

namespace crm_test {

using namespace std::chrono_literals;

using LogCapture = testing_support::LogCapture;

// The relay backend on 127.0.0.1 with an ephemeral port.
class TestBackend {
public:
    struct Peer {
        QPointer<QWebSocket> socket;
        qint64 connectedAtMs = 0;
        std::vector<QJsonObject> frames;
        std::vector<qint64> frameTimesMs;
        bool disconnected = false;
        int closeCode = -1;
        QString subprotocol;
        QString path;
        QString query;
    };

    explicit TestBackend(const QStringList& subprotocols = {QString::fromLatin1(CRMClient::kSubprotocol)})
        : m_server(QStringLiteral("tidewire-test-backend"), QWebSocketServer::NonSecureMode) {
        m_clock.start();
        m_server.setSupportedSubprotocols(subprotocols);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* ws = m_server.nextPendingConnection()) {
                const int index = int(peers.size());
                auto peer = std::make_unique<Peer>();
                peer->socket = ws;
                peer->connectedAtMs = m_clock.elapsed();
                peer->subprotocol = ws->subprotocol();
                peer->path = ws->requestUrl().path();
                peer->query = ws->requestUrl().query();
                peers.push_back(std::move(peer));
                QObject::connect(ws, &QWebSocket::textMessageReceived, [this, index](const QString& text) {
                    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                    peers[index]->frames.push_back(frame);
                    peers[index]->frameTimesMs.push_back(m_clock.elapsed());
                    if (onFrame) onFrame(index, frame);
                });
                QObject::connect(ws, &QWebSocket::disconnected, [this, index] {
                    Peer& p = *peers[index];
                    p.disconnected = true;
                    if (p.socket) p.closeCode = int(p.socket->closeCode());
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    ~TestBackend() {
        onFrame = nullptr;
        // The server hands its connections over to us: they are ours to delete.
        for (auto& p : peers)
            if (p->socket) p->socket->abort();
        for (auto& p : peers) delete p->socket.data();
        m_server.close();
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }
    int connectionCount() const { return int(peers.size()); }
    Peer& peer(int index) { return *peers.at(std::size_t(index)); }
    Peer& last() { return *peers.back(); }

    void sendText(int index, const QString& text) { peer(index).socket->sendTextMessage(text); }
    void send(int index, const QJsonObject& frame) {
        sendText(index, QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    void sendBinary(int index, const QByteArray& data) { peer(index).socket->sendBinaryMessage(data); }
    void close(int index) { peer(index).socket->close(QWebSocketProtocol::CloseCodeNormal); }

    // Frames of one type received on one connection.
    std::vector<QJsonObject> framesOfType(int index, const QString& type) {
        std::vector<QJsonObject> out;
        for (const auto& f : peer(index).frames)
            if (f.value(QStringLiteral("type")).toString() == type) out.push_back(f);
        return out;
    }
    bool waitForFrame(int index, const QString& type, std::chrono::milliseconds timeout = 3s) {
        return testing_support::waitUntil(
            [&] { return connectionCount() > index && !framesOfType(index, type).empty(); }, timeout);
    }
    bool waitForConnections(int n, std::chrono::milliseconds timeout = 3s) {
        return testing_support::waitUntil([&] { return connectionCount() >= n; }, timeout);
    }

    // Replies to every `register` with this acknowledgement (empty: no reply).
    void acknowledgeRegistrationWith(const QString& type) {
        onFrame = [this, type](int index, const QJsonObject& frame) {
            if (frame.value(QStringLiteral("type")).toString() == QLatin1String("register") && !type.isEmpty())
                send(index, QJsonObject{{QStringLiteral("type"), type}});
        };
    }

    std::function<void(int index, const QJsonObject& frame)> onFrame;
    std::vector<std::unique_ptr<Peer>> peers;

private:
    QWebSocketServer m_server;
    QElapsedTimer m_clock;
};

// A raw TCP peer on 127.0.0.1: reads the client's opening handshake and then does what its mode
// says. Qt answers pings by itself, so a peer that must stay silent has to be below Qt's WebSocket.
class RawPeer {
public:
    enum class Mode {
        silentAfterHandshake,  // completes the handshake, then never answers (no pongs)
        framesAfterHandshake,  // completes the handshake, never pongs, sends a text frame every period
        delayedHandshake,      // completes the handshake after `delay`, then behaves as a server that pongs
        closeAfterRequest,     // closes the connection once the request has arrived
        rejectHandshake,       // answers 400 Bad Request
        neverAnswer,           // reads the request and never answers
        withoutSubprotocol,    // completes the handshake without choosing our subprotocol
        otherSubprotocol,      // completes the handshake choosing a subprotocol we did not offer
        refuseSubprotocol,     // answers 400 for the subprotocol and keeps the connection open
    };

    explicit RawPeer(Mode mode, std::chrono::milliseconds period = 20ms) : m_mode(mode), m_period(period) {
        m_clock.start();
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connectionTimesMs.push_back(m_clock.elapsed());
                QObject::connect(s, &QTcpSocket::disconnected, s, [this] { ++disconnections; });
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    if (s->property("handshook").toBool()) {
                        onFrameBytes(s, *buffer);
                        buffer->clear();
                        return;
                    }
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    const QByteArray request = buffer->left(end + 4);
                    buffer->remove(0, end + 4);
                    requests.push_back(QString::fromLatin1(request));
                    s->setProperty("handshook", true);
                    answer(s, request);
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    ~RawPeer() {
        for (auto& t : m_timers) delete t;
        m_server.close();
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()); }
    int connectionCount() const { return int(connectionTimesMs.size()); }

    std::chrono::milliseconds delay{0};
    int pingsSeen = 0;
    int disconnections = 0;  // connections the client (or this peer) closed
    std::vector<qint64> connectionTimesMs;
    QStringList requests;

private:
    static QByteArray acceptKey(const QByteArray& request) {
        for (const QByteArray& line : request.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.toLower().startsWith("sec-websocket-key:")) {
                const QByteArray key = trimmed.mid(18).trimmed();
                return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            }
        }
        return {};
    }

    void completeHandshake(QTcpSocket* s, const QByteArray& request,
                           const QByteArray& subprotocol = QByteArrayLiteral("tidewire-client")) {
        s->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            acceptKey(request) + "\r\n" +
            (subprotocol.isEmpty() ? QByteArray() : "Sec-WebSocket-Protocol: " + subprotocol + "\r\n") + "\r\n");
    }

    static QByteArray textFrame(const QByteArray& payload) {
        QByteArray f;
        f.append(char(0x81));
        f.append(char(payload.size()));  // payloads here stay below 126 bytes
        f.append(payload);
        return f;
    }

    // Frames from the client are masked; only the opcodes matter here.
    void onFrameBytes(QTcpSocket* s, const QByteArray& bytes) {
        qsizetype i = 0;
        while (i + 2 <= bytes.size()) {
            const int opcode = bytes[i] & 0x0F;
            qsizetype len = bytes[i + 1] & 0x7F;
            qsizetype header = 2;
            if (len == 126) {
                if (i + 4 > bytes.size()) return;
                len = (qsizetype(uchar(bytes[i + 2])) << 8) | uchar(bytes[i + 3]);
                header = 4;
            } else if (len == 127) {
                return;
            }
            const qsizetype total = header + 4 + len;
            if (i + total > bytes.size()) return;
            if (opcode == 0x9) {
                ++pingsSeen;
                if (m_mode == Mode::delayedHandshake) {
                    // A pong carries the ping's payload back (unmasked), as a server's must.
                    QByteArray payload = bytes.mid(i + header + 4, len);
                    for (qsizetype k = 0; k < payload.size(); ++k)
                        payload[k] = char(payload[k] ^ bytes[i + header + k % 4]);
                    QByteArray pong;
                    pong.append(char(0x8A));
                    pong.append(char(payload.size()));
                    pong.append(payload);
                    s->write(pong);
                }
            }
            i += total;
        }
    }

    void answer(QTcpSocket* s, const QByteArray& request) {
        QPointer<QTcpSocket> guard(s);
        switch (m_mode) {
        case Mode::silentAfterHandshake: completeHandshake(s, request); break;
        case Mode::framesAfterHandshake: {
            completeHandshake(s, request);
            auto* timer = new QTimer;
            m_timers.push_back(timer);
            QObject::connect(timer, &QTimer::timeout, [guard] {
                if (guard && guard->state() == QAbstractSocket::ConnectedState)
                    guard->write(textFrame(R"({"type":"keepalive"})"));
            });
            timer->start(m_period);
            break;
        }
        case Mode::delayedHandshake:
            QTimer::singleShot(delay, [this, guard, request] {
                if (guard) completeHandshake(guard, request);
            });
            break;
        case Mode::closeAfterRequest: s->disconnectFromHost(); break;
        case Mode::rejectHandshake:
            s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
            break;
        case Mode::neverAnswer: break;
        case Mode::withoutSubprotocol: completeHandshake(s, request, QByteArray()); break;
        case Mode::otherSubprotocol: completeHandshake(s, request, QByteArrayLiteral("other-protocol")); break;
        case Mode::refuseSubprotocol:
            s->write(
                "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n\r\n"
                "Unsupported subprotocol");
            break;
        }
    }

    Mode m_mode;
    std::chrono::milliseconds m_period;
    QTcpServer m_server;
    QElapsedTimer m_clock;
    std::vector<QTimer*> m_timers;
};

inline void PrintTo(RawPeer::Mode mode, std::ostream* os) { *os << "mode " << int(mode); }

// A TCP relay on 127.0.0.1 in front of a backend: it passes bytes both ways until told to stall
// a connection. A stalled connection is no longer read on the client's side at all (the relay's
// read buffer is one byte and never emptied), so the client's frames and pings pile up unread in
// the sockets, as with an overloaded backend or a half-dead proxy; the backend sees nothing more
// of it. Later connections pass normally unless `stallNew` is set.
class StallingRelay {
public:
    explicit StallingRelay(quint16 backendPort) : m_backendPort(backendPort) {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) {
                auto c = std::make_unique<Connection>();
                c->client = client;
                c->upstream = new QTcpSocket;
                Connection* raw = c.get();
                m_connections.push_back(std::move(c));
                if (stallNew) stallConnection(*raw);
                QObject::connect(raw->upstream, &QTcpSocket::readyRead, [raw] {
                    if (raw->client) raw->client->write(raw->upstream->readAll());
                });
                QObject::connect(client, &QTcpSocket::readyRead, [this, raw] { forward(*raw); });
                QObject::connect(raw->upstream, &QTcpSocket::connected, [this, raw] { forward(*raw); });
                QObject::connect(client, &QTcpSocket::disconnected, [raw] {
                    if (!raw->stalled && raw->upstream) raw->upstream->disconnectFromHost();
                });
                QObject::connect(raw->upstream, &QTcpSocket::disconnected, [raw] {
                    if (raw->client) raw->client->disconnectFromHost();
                });
                raw->upstream->connectToHost(QHostAddress::LocalHost, m_backendPort);
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    ~StallingRelay() {
        for (auto& c : m_connections) {
            if (c->client) c->client->abort();
            if (c->upstream) c->upstream->abort();
            delete c->client.data();
            delete c->upstream.data();
        }
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()); }
    int connectionCount() const { return int(m_connections.size()); }
    // From now on nothing more of connection `index` is read from the client.
    void stall(int index) { stallConnection(*m_connections.at(std::size_t(index))); }
    bool stallNew = false;

private:
    struct Connection {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        bool stalled = false;
    };
    void stallConnection(Connection& c) {
        c.stalled = true;
        if (c.client) c.client->setReadBufferSize(1);
    }
    void forward(Connection& c) {
        if (c.stalled || !c.client || !c.upstream || c.upstream->state() != QAbstractSocket::ConnectedState) return;
        c.upstream->write(c.client->readAll());
    }

    quint16 m_backendPort;
    QTcpServer m_server;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// A tuning with millisecond-scale waits; heartbeat far away unless a test needs it.
inline CRMTuning fastTuning() {
    CRMTuning t;
    t.heartbeatInterval = 60s;
    t.heartbeatTimeout = 60s;
    t.minReconnectDelay = 20ms;
    t.maxReconnectDelay = 160ms;
    t.minRateLimitBackoff = 10ms;
    t.maxRateLimitBackoff = 300ms;
    t.flushSpacing = 5ms;
    t.oauthResponseTimeout = 300ms;
    t.oauthPollInterval = 10ms;
    return t;
}

inline CRMClient::Environment testEnvironment(QString backendURL = {}) {
    CRMClient::Environment env;
    env.deviceIdentity = [] { return DeviceIdentity{QStringLiteral("DEVICE-1234"), QStringLiteral("Test Mac")}; };
    if (!backendURL.isEmpty()) env.backendURL = [backendURL] { return backendURL; };
    return env;
}

}  // namespace crm_test

// Readable failure messages for Qt values.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << "{";
    for (const QString& s : l) *os << "\n  \"" << s.toStdString() << '"';
    *os << " }";
}
inline void PrintTo(const ConnectionStatus& s, std::ostream* os) { *os << s.render().toStdString(); }
