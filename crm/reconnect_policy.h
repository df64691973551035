#pragma once
// When the CRM link may try again: the reconnect backoff (doubling from the minimum up to the
// maximum, counted in attempts) and the rate-limit backoff (the server's delay when it gives one,
// else the link's own doubling, and the moment the backoff ends). Pure bookkeeping on the main
// thread; the client decides what to do with the delays.

#include "crm/crm_tuning.h"

#include <QDateTime>
#include <QtGlobal>

#include <optional>

class ReconnectPolicy {
public:
    explicit ReconnectPolicy(const CRMTuning& tuning);

    // The next reconnect delay in seconds; counts the attempt.
    double calculateBackoffDelay();
    void resetReconnectBackoff();
    int reconnectAttempt() const { return m_reconnectAttempt; }

    // The delay in seconds for a rate limit: the server's `retryAfterMs` (above 0) stretched and
    // held to the stated maximum, or else the next step of the link's own doubling.
    double rateLimitDelay(std::optional<qint64> retryAfterMs);
    void resetRateLimitBackoff();
    double rateLimitBackoffDelay() const { return m_rateLimitBackoffDelay; }

    std::optional<QDateTime> rateLimitBackoffUntil() const { return m_rateLimitBackoffUntil; }
    void setRateLimitBackoffUntil(std::optional<QDateTime> until) { m_rateLimitBackoffUntil = until; }

private:
    const CRMTuning& m_tuning;
    int m_reconnectAttempt = 0;
    double m_rateLimitBackoffDelay = 10;
    std::optional<QDateTime> m_rateLimitBackoffUntil;
};
