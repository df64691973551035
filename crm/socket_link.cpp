#include "crm/socket_link.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocketHandshakeOptions>

#include <atomic>
#include <optional>
#include <utility>

namespace {
const QString kNotConnected = QStringLiteral("Socket is not connected");
const QByteArray kPingPrefix = QByteArrayLiteral("tw:");

QByteArray pingPayload(quint64 sequence) { return kPingPrefix + QByteArray::number(sequence); }

// The sequence number a pong's payload names, when it is one of ours.
std::optional<quint64> sequenceOf(const QByteArray& payload) {
    if (!payload.startsWith(kPingPrefix)) return std::nullopt;
    bool ok = false;
    const quint64 n = payload.mid(kPingPrefix.size()).toULongLong(&ok);
    if (!ok || n == 0) return std::nullopt;
    return n;
}
}  // namespace

namespace {
quint64 nextSerial() {
    static std::atomic<quint64> counter{0};
    return ++counter;
}
}  // namespace

SocketLink::SocketLink(QObject* parent) : QObject(parent), m_serial(nextSerial()) {
    QObject::connect(&m_socket, &QWebSocket::connected, this, [this] {
        // A server that does not take our subprotocol does not speak our frames.
        if (!m_expectedSubprotocol.isEmpty() && m_socket.subprotocol() != m_expectedSubprotocol) {
            fail(QStringLiteral("The server did not accept the subprotocol ") + m_expectedSubprotocol, false);
            m_socket.abort();
            return;
        }
        m_opened = true;
        auto pending = std::move(m_pendingSends);
        m_pendingSends.clear();
        for (auto& [text, done] : pending) sendText(text, std::move(done));
        // After the frames asked for before them: a ping never overtakes a frame.
        const std::vector<quint64> pings = std::exchange(m_pendingPings, {});
        for (const quint64 sequence : pings) m_socket.ping(pingPayload(sequence));
    });
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        Received r;
        r.kind = Received::Kind::text;
        r.text = text;
        push(std::move(r));
    });
    QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        Received r;
        r.kind = Received::Kind::binary;
        r.data = data;
        push(std::move(r));
    });
    QObject::connect(&m_socket, &QWebSocket::pong, this, [this](quint64, const QByteArray& payload) {
        const std::optional<quint64> sequence = sequenceOf(payload);
        if (!sequence || *sequence >= m_nextPingSequence) {
            emit strayPong();
            return;
        }
        // The peer has read up to this ping: every earlier ping is answered with it.
        while (!m_pongHandlers.empty() && m_pongHandlers.front().sequence <= *sequence) {
            CompletionHandler h = std::move(m_pongHandlers.front().handler);
            m_pongHandlers.pop_front();
            post([h = std::move(h)] { h(std::nullopt); });
        }
        emit pongReceived(*sequence);
    });
    QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError) {
                         fail(m_socket.errorString(), false);
                         // A failed handshake leaves the TCP connection open: nothing more will
                         // come over it, so it goes now (in a later turn, outside Qt's own handler).
                         QTimer::singleShot(0, this, [this] {
                             if (m_socket.state() != QAbstractSocket::UnconnectedState) m_socket.abort();
                         });
                     });
    QObject::connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        // A socket that never opened was not closed by the server: report why it failed.
        if (!m_opened && m_socket.error() != QAbstractSocket::UnknownSocketError) {
            fail(m_socket.errorString(), false);
            return;
        }
        QString description;
        if (m_socket.closeCode() != QWebSocketProtocol::CloseCodeNormal || !m_socket.closeReason().isEmpty())
            description = QStringLiteral("The connection was closed by the server (code %1%2)")
                              .arg(int(m_socket.closeCode()))
                              .arg(m_socket.closeReason().isEmpty() ? QString() : ": " + m_socket.closeReason());
        else description = QStringLiteral("The connection was closed by the server");
        fail(description, false);
    });
}

SocketLink::~SocketLink() {
    m_socket.disconnect(this);
    m_socket.abort();
}

void SocketLink::open(const QUrl& url, const QStringList& subprotocols) {
    QWebSocketHandshakeOptions options;
    options.setSubprotocols(subprotocols);
    m_expectedSubprotocol = subprotocols.size() == 1 ? subprotocols.front() : QString();
    m_socket.open(QNetworkRequest(url), options);
}

bool SocketLink::receive(ReceiveHandler handler) {
    if (m_waiter) return false;
    m_waiter = std::move(handler);
    deliverIfReady();
    return true;
}

void SocketLink::sendText(const QString& text, CompletionHandler done) {
    if (m_ended) {
        post([done = std::move(done)] { done(kNotConnected); });
        return;
    }
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        m_pendingSends.emplace_back(text, std::move(done));
        return;
    }
    const qint64 expected = text.toUtf8().size();
    const qint64 written = m_socket.sendTextMessage(text);
    // Into the system's socket buffer now, not at some later turn: a frame reported sent has left
    // the process, so it survives the process being killed right after.
    m_socket.flush();
    std::optional<QString> error;
    if (written != expected) error = m_socket.errorString().isEmpty() ? kNotConnected : m_socket.errorString();
    post([done = std::move(done), error] { done(error); });
}

quint64 SocketLink::ping(CompletionHandler onPong) {
    if (!isRunning()) {
        post([h = std::move(onPong)] { h(kNotConnected); });
        return 0;
    }
    const quint64 sequence = m_nextPingSequence++;
    m_pongHandlers.push_back(PendingPong{sequence, std::move(onPong)});
    // Like a send, a ping during the handshake goes out once the socket is open. Written at once
    // otherwise, behind every frame already written (QWebSocket writes both straight to its socket).
    if (m_socket.state() == QAbstractSocket::ConnectedState && m_pendingSends.empty()) {
        m_socket.ping(pingPayload(sequence));
        m_socket.flush();
    } else {
        m_pendingPings.push_back(sequence);
    }
    return sequence;
}

bool SocketLink::isRunning() const {
    if (m_ended) return false;
    switch (m_socket.state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
    case QAbstractSocket::ConnectedState: return true;
    default: return false;
    }
}

void SocketLink::closeAndRetire(std::chrono::milliseconds grace) {
    setParent(nullptr);
    if (!m_ended) {
        m_closedLocally = true;
        m_socket.close(QWebSocketProtocol::CloseCodeGoingAway);
        fail(QStringLiteral("The connection was closed locally"), true);
    }
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    QObject::connect(&m_socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
    QTimer::singleShot(grace, this, &QObject::deleteLater);
}

void SocketLink::push(Received item) {
    if (m_ended) return;
    m_inbox.push_back(std::move(item));
    deliverIfReady();
}

void SocketLink::fail(const QString& description, bool locally) {
    if (m_ended) return;
    Received r;
    r.kind = Received::Kind::failure;
    r.error = description;
    r.closedLocally = locally || m_closedLocally;
    m_inbox.push_back(std::move(r));
    m_ended = true;
    auto sends = std::move(m_pendingSends);
    m_pendingSends.clear();
    for (auto& [text, done] : sends) post([done = std::move(done)] { done(kNotConnected); });
    auto pongs = std::move(m_pongHandlers);
    m_pongHandlers.clear();
    for (auto& p : pongs) post([h = std::move(p.handler)] { h(kNotConnected); });
    deliverIfReady();
}

void SocketLink::deliverIfReady() {
    if (!m_waiter || m_inbox.empty()) return;
    ReceiveHandler handler = std::move(m_waiter);
    m_waiter = nullptr;
    Received item = std::move(m_inbox.front());
    m_inbox.pop_front();
    post([handler = std::move(handler), item = std::move(item)]() mutable { handler(std::move(item)); });
}

void SocketLink::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}
