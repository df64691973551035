#pragma once
// The location's OAuth token as the backend last gave it: the token, its expiry, whether it is
// still valid, and how many answers (`oauth_token` or `oauth_token_error`) have arrived. Held in
// memory only; the token reaches the logs masked, never whole.

#include "crm/crm_tuning.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

class OAuthTokenStore {
public:
    // `changed` runs after every assignment of the token and its expiry (also without a change).
    OAuthTokenStore(const CRMTuning& tuning, std::function<QDateTime()> now, std::function<void()> changed);

    std::optional<QString> token() const { return m_token; }
    std::optional<QDateTime> expiresAt() const { return m_expiresAt; }
    int responseCount() const { return m_responseCount; }
    // True when the last answer counted was `oauth_token_error` (the token held is then the old one).
    bool lastAnswerWasError() const { return m_lastAnswerWasError; }

    // A token counts as valid only while more than the refresh leeway is left before its expiry
    // (a token without expiry is valid; an empty one never).
    bool isValid() const { return isAcceptable(m_token, m_expiresAt); }
    bool isAcceptable(const std::optional<QString>& token, const std::optional<QDateTime>& expiresAt) const;

    void handleToken(const QJsonObject& payload);
    void handleTokenError(const QJsonObject& payload);
    void clear();

    // The loggable form of a token: first six, "...", last four and the length; a token of ten
    // characters or fewer is masked completely.
    static QString maskToken(const QString& token);
    static bool sameExpiry(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b);

private:
    void assign(const std::optional<QString>& token, const std::optional<QDateTime>& expiresAt);

    const CRMTuning& m_tuning;
    std::function<QDateTime()> m_now;
    std::function<void()> m_changed;
    std::optional<QString> m_token;
    std::optional<QDateTime> m_expiresAt;
    int m_responseCount = 0;
    bool m_lastAnswerWasError = false;
};
