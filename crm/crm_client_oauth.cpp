// CRMClient: asking the backend for the location's OAuth token and the two waits for its answer
// (the token itself is kept by OAuthTokenStore).

#include "crm/crm_client.h"

#include "crm/precise_sleep.h"

#include "logging/scribe_center.h"

#include <QDeadlineTimer>

#include <QCoroTimer>

void CRMClient::requestOAuthToken() {
    if (!m_locationId) {
        logger.warning(QStringLiteral("CRMClient.requestOAuthToken() - Cannot request token: no locationId"));
        return;
    }
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("request_oauth_token")},
                     {QStringLiteral("locationId"), *m_locationId}});
}

QCoro::Task<std::optional<QString>> CRMClient::getOAuthTokenForUpload() {
    if (m_oauth.isValid()) co_return m_oauth.token();
    QPointer<CRMClient> self(this);
    const std::optional<QString> baselineToken = m_oauth.token();
    const std::optional<QDateTime> baselineExpiry = m_oauth.expiresAt();
    logger.info(QStringLiteral("CRMClient.getOAuthTokenForUpload() - Requesting OAuth token for attachment upload"));
    requestOAuthToken();

    const QDeadlineTimer deadline(m_tuning.oauthResponseTimeout);
    const auto step = m_tuning.oauthPollInterval;
    while (!deadline.hasExpired()) {
        QCoro::Task<void> sleeping = sleepPrecisely(step);
        co_await sleeping;
        if (!self) co_return std::nullopt;
        const std::optional<QString> token = m_oauth.token();
        const std::optional<QDateTime> expiry = m_oauth.expiresAt();
        const bool differs = !baselineToken || !token || *baselineToken != *token ||
                             !OAuthTokenStore::sameExpiry(baselineExpiry, expiry);
        if (m_oauth.isAcceptable(token, expiry) && differs) co_return token;
    }
    co_return m_oauth.token();
}

QCoro::Task<std::optional<QString>> CRMClient::oauthTokenForSecureAttachment() {
    QPointer<CRMClient> self(this);
    const int baseline = m_oauth.responseCount();
    logger.info(
        QStringLiteral("CRMClient.oauthTokenForSecureAttachment() - Requesting a fresh OAuth token after a 401"));
    requestOAuthToken();

    const QDeadlineTimer deadline(m_tuning.oauthResponseTimeout);
    const auto step = m_tuning.oauthPollInterval;
    for (;;) {
        QCoro::Task<void> sleeping = sleepPrecisely(step);
        co_await sleeping;
        if (!self) co_return std::nullopt;
        if (m_oauth.responseCount() != baseline) co_return m_oauth.token();
        if (deadline.hasExpired()) break;
    }
    logger.warning(QStringLiteral("CRMClient.oauthTokenForSecureAttachment() - No OAuth token response within %1s")
                       .arg(m_tuning.oauthResponseTimeout.count() / 1000));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> CRMClient::oauthTokenForUpload() {
    QCoro::Task<std::optional<QString>> waiting = getOAuthTokenForUpload();
    co_return co_await waiting;
}

QCoro::Task<OAuthTokenRefresh> CRMClient::oauthTokenAfterUnauthorized() {
    QPointer<CRMClient> self(this);
    const int baseline = m_oauth.responseCount();
    QCoro::Task<std::optional<QString>> waiting = oauthTokenForSecureAttachment();
    const std::optional<QString> token = co_await waiting;
    if (!self || m_oauth.responseCount() == baseline) co_return OAuthTokenRefresh::none();
    if (m_oauth.lastAnswerWasError()) co_return OAuthTokenRefresh::failedWithError();
    co_return OAuthTokenRefresh::withToken(token.value_or(QString()));
}
