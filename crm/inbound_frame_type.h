#pragma once
// The type of an incoming backend frame, made from its `type` text (exact, case-sensitive).

#include <QString>

class InboundFrameType {
public:
    enum class Kind {
        sendMessage,
        setDefaultLocation,
        welcome,
        registrationSuccess,
        resetSuccess,
        oauthToken,
        oauthTokenError,
        locationTaken,
        error,
        unknown,
    };

    explicit InboundFrameType(const QString& raw);
    static InboundFrameType of(Kind kind);

    Kind kind() const { return m_kind; }
    // The `type` text; for an unknown type, the text it was made from.
    const QString& rawValue() const { return m_raw; }

    bool operator==(const InboundFrameType& o) const { return m_kind == o.m_kind && m_raw == o.m_raw; }

private:
    Kind m_kind;
    QString m_raw;
};
