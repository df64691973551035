#include "crm/reconnect_policy.h"

#include "crm/crm_log_format.h"
#include "logging/scribe_center.h"

#include <algorithm>
#include <cmath>

ReconnectPolicy::ReconnectPolicy(const CRMTuning& tuning)
    : m_tuning(tuning), m_rateLimitBackoffDelay(secondsOf(tuning.minRateLimitBackoff)) {}

double ReconnectPolicy::calculateBackoffDelay() {
    const int n = m_reconnectAttempt;
    m_reconnectAttempt = n + 1;
    const double minDelay = secondsOf(m_tuning.minReconnectDelay);
    const double maxDelay = secondsOf(m_tuning.maxReconnectDelay);
    // 2^n overflows to infinity for large n, which the cap absorbs.
    const double delay = std::min(minDelay * std::pow(2.0, double(n)), maxDelay);
    logger.info(QStringLiteral("CRMClient.reconnect() - Calculated backoff delay: ") + crm_log::seconds(delay) +
                QStringLiteral("s (attempt %1)").arg(n + 1));
    return delay;
}

void ReconnectPolicy::resetReconnectBackoff() {
    if (m_reconnectAttempt > 0)
        logger.info(QStringLiteral("CRMClient.reconnect() - Resetting reconnect backoff after successful connection "
                                   "(was %1 attempts)")
                        .arg(m_reconnectAttempt));
    m_reconnectAttempt = 0;
}

double ReconnectPolicy::rateLimitDelay(std::optional<qint64> retryAfterMs) {
    if (retryAfterMs && *retryAfterMs > 0) {
        double delay = double(*retryAfterMs) / 1000.0 * m_tuning.serverRetryFactor;
        const double maximum = secondsOf(m_tuning.maxServerRetryDelay);
        if (delay > maximum) {
            logger.warning(QStringLiteral("CRMClient.handleRateLimitError() - Server-provided retry delay of ") +
                           crm_log::seconds(delay) + QStringLiteral("s is beyond the maximum; using ") +
                           crm_log::seconds(maximum) + QStringLiteral("s"));
            delay = maximum;
        }
        logger.info(QStringLiteral("CRMClient.handleRateLimitError() - Using server-provided retry delay: ") +
                    crm_log::seconds(delay) + QStringLiteral("s"));
        return delay;
    }
    const double delay = std::min(m_rateLimitBackoffDelay * 2, secondsOf(m_tuning.maxRateLimitBackoff));
    m_rateLimitBackoffDelay = delay;
    logger.info(QStringLiteral("CRMClient.handleRateLimitError() - Using exponential backoff: ") +
                crm_log::seconds(delay) + QStringLiteral("s"));
    return delay;
}

void ReconnectPolicy::resetRateLimitBackoff() {
    const double minimum = secondsOf(m_tuning.minRateLimitBackoff);
    if (m_rateLimitBackoffDelay > minimum)
        logger.info(QStringLiteral("CRMClient - Resetting rate limit backoff after successful connection (was %1s)")
                        .arg(static_cast<qint64>(m_rateLimitBackoffDelay)));
    m_rateLimitBackoffDelay = minimum;
}
