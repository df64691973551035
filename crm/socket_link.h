#pragma once
// One WebSocket connection to the backend, with the call shapes the CRM link drives: one receive
// at a time that completes with the next message or with the failure that ended the socket,
// sends that complete with an error or none, and pings whose handler gets the pong or an error.
// Every completion is delivered in a later turn of the main thread's event loop.
//
// Frames and pings are written to the socket in the order they are asked for, so a pong proves
// that the peer has read every frame written before its ping. Each ping carries its sequence
// number as payload ("tw:<n>"); a pong names the ping it answers, and since a peer reads in order
// (and may answer only the newest of several pings), it answers every earlier ping as well.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class SocketLink : public QObject {
    Q_OBJECT
public:
    struct Received {
        enum class Kind { text, binary, failure };
        Kind kind = Kind::failure;
        QString text;     // text frames
        QByteArray data;  // binary frames
        QString error;    // failure: the description of what ended the socket
        // failure only: the socket was closed by us (disconnect), not by the peer or the network.
        bool closedLocally = false;
    };
    using ReceiveHandler = std::function<void(Received)>;
    using CompletionHandler = std::function<void(std::optional<QString> error)>;

    explicit SocketLink(QObject* parent = nullptr);

    // A number that identifies this link for the life of the process (never reused).
    quint64 serial() const { return m_serial; }
    ~SocketLink() override;

    // Starts the opening handshake, offering exactly the given subprotocols. With a single one, a
    // server that does not choose it fails the link.
    void open(const QUrl& url, const QStringList& subprotocols);

    // Arms the one receive. A second call while one is armed replaces nothing and is refused.
    bool receive(ReceiveHandler handler);

    // Sends one text frame. Before the handshake completes the frame waits for it.
    void sendText(const QString& text, CompletionHandler done);

    // Sends a ping (after the handshake when it is still running); `onPong` gets none when the
    // pong of this ping (or of a later one) arrives, an error when the socket is not running or
    // ends first. Gives the ping's sequence number (0 when the socket is not running).
    quint64 ping(CompletionHandler onPong);
    // The sequence number the next ping will carry. A frame sent now is proven read once a pong
    // answers a ping with at least this number.
    quint64 nextPingSequence() const { return m_nextPingSequence; }

    // Whether the socket is alive from our point of view: looking up, connecting, handshaking or
    // open. Closed and closing sockets are not running.
    bool isRunning() const;
    QAbstractSocket::SocketState state() const { return m_socket.state(); }

    // Closes with code 1001 (going away) and no reason. A pending receive completes with a failure
    // marked `closedLocally`. The link then deletes itself once the peer has answered the close,
    // or after `grace` at the latest, so the close frame has a chance to leave.
    void closeAndRetire(std::chrono::milliseconds grace = std::chrono::seconds(2));

    QWebSocket& socket() { return m_socket; }

signals:
    // A pong answered our pings up to and including `sequence`.
    void pongReceived(quint64 sequence);
    // A pong that answers none of our pings (unsolicited, or without our payload): a sign of life
    // that proves nothing about what the peer has read.
    void strayPong();

private:
    void push(Received item);
    void fail(const QString& description, bool locally);
    void deliverIfReady();
    static void post(std::function<void()> fn);

    quint64 m_serial;
    QWebSocket m_socket;
    std::deque<Received> m_inbox;
    ReceiveHandler m_waiter;
    QString m_expectedSubprotocol;
    bool m_ended = false;
    bool m_opened = false;  // the handshake completed with our subprotocol
    bool m_closedLocally = false;
    std::vector<std::pair<QString, CompletionHandler>> m_pendingSends;
    struct PendingPong {
        quint64 sequence = 0;
        CompletionHandler handler;
    };
    std::deque<PendingPong> m_pongHandlers;  // in sequence order
    std::vector<quint64> m_pendingPings;     // asked for during the handshake, written once it completes
    quint64 m_nextPingSequence = 1;
};
