#pragma once
// The user-facing state of the CRM link.

#include <QMetaType>
#include <QObject>
#include <QString>

class ConnectionStatus {
    Q_GADGET
public:
    enum class Kind { idle, connecting, connected, disconnected, failed };
    Q_ENUM(Kind)

    ConnectionStatus() = default;
    static ConnectionStatus idle() { return ConnectionStatus(Kind::idle); }
    static ConnectionStatus connecting() { return ConnectionStatus(Kind::connecting); }
    static ConnectionStatus connected() { return ConnectionStatus(Kind::connected); }
    static ConnectionStatus disconnected() { return ConnectionStatus(Kind::disconnected); }
    static ConnectionStatus failed(QString message) {
        ConnectionStatus s(Kind::failed);
        s.m_message = std::move(message);
        return s;
    }

    Kind kind() const { return m_kind; }
    // The text of a failure; empty for the other cases.
    const QString& message() const { return m_message; }

    // Equal when the case and, for a failure, the text match.
    bool operator==(const ConnectionStatus& other) const {
        return m_kind == other.m_kind && (m_kind != Kind::failed || m_message == other.m_message);
    }
    bool operator!=(const ConnectionStatus& other) const { return !(*this == other); }

    // The case name; a failure renders as failed("text").
    QString render() const;

private:
    explicit ConnectionStatus(Kind kind) : m_kind(kind) {}
    Kind m_kind = Kind::idle;
    QString m_message;
};

Q_DECLARE_METATYPE(ConnectionStatus)
