// CRMClient: the location's OAuth token, asked of the backend over the link and held in memory.

#include "crm/crm_client.h"

#include "crm/precise_sleep.h"

#include "logging/scribe_center.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <QCoroTimer>

namespace {

// ISO 8601 internet date-time, with or without fractional seconds; a zone is required.
std::optional<QDateTime> parseInternetDateTime(const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$"));
    if (!shape.match(text).hasMatch()) return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) return std::nullopt;
    return parsed.toUTC();
}

bool sameExpiry(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    if (!a || !b) return !a && !b;
    return a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch();
}

QString describeExpiry(const std::optional<QDateTime>& expiry) {
    return expiry ? CRMClient::formatLogDate(*expiry) : QStringLiteral("nil");
}

}  // namespace

QString CRMClient::maskToken(const QString& token) {
    const qsizetype length = token.size();
    // A short token would show whole through "first six and last four": hide it completely.
    if (length <= 10) return QString(length, QLatin1Char('*')) + QStringLiteral(" (%1)").arg(length);
    return token.left(6) + QStringLiteral("...") + token.right(4) + QStringLiteral(" (%1)").arg(length);
}

void CRMClient::requestOAuthToken() {
    if (!m_locationId) {
        logger.warning(QStringLiteral("CRMClient.requestOAuthToken() - Cannot request token: no locationId"));
        return;
    }
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("request_oauth_token")},
                     {QStringLiteral("locationId"), *m_locationId}});
}

bool CRMClient::isTokenAcceptable(const std::optional<QString>& token,
                                  const std::optional<QDateTime>& expiresAt) const {
    if (!token || token->isEmpty()) return false;
    if (!expiresAt) return true;
    return now().msecsTo(*expiresAt) > m_tuning.oauthRefreshLeeway.count();
}

bool CRMClient::isOAuthTokenValid() const { return isTokenAcceptable(m_oauthAccessToken, m_oauthAccessTokenExpiresAt); }

void CRMClient::handleOAuthToken(const QJsonObject& payload) {
    const QJsonValue tokenValue = payload.value(QStringLiteral("accessToken"));
    if (!tokenValue.isString()) {
        logger.warning(QStringLiteral("CRMClient.handleOAuthToken() - Missing access token in payload"));
        return;
    }
    const QString token = tokenValue.toString();
    std::optional<QDateTime> expiry;
    const QJsonValue expiresValue = payload.value(QStringLiteral("expiresAt"));
    if (expiresValue.isString()) {
        expiry = parseInternetDateTime(expiresValue.toString());
        if (!expiry)
            logger.warning(QStringLiteral("CRMClient.handleOAuthToken() - Unable to parse expiresAt: ") +
                           expiresValue.toString());
    }
    const std::optional<QString> previousToken = m_oauthAccessToken;
    const std::optional<QDateTime> previousExpiry = m_oauthAccessTokenExpiresAt;
    setOAuthToken(token, expiry);
    ++m_oauthTokenResponseCount;
    if (previousToken && *previousToken == token && sameExpiry(previousExpiry, expiry)) return;
    logger.info(QStringLiteral("CRMClient.handleOAuthToken() - Stored OAuth access token: ") + maskToken(token) +
                QStringLiteral(" (expiresAt: ") + describeExpiry(expiry) + QStringLiteral(")"));
}

void CRMClient::handleOAuthTokenError(const QJsonObject& payload) {
    const QJsonValue reason = payload.value(QStringLiteral("error"));
    logger.warning(QStringLiteral("CRMClient.handleOAuthTokenError() - Backend has no OAuth token for this location (") +
                   (reason.isString() ? reason.toString() : QStringLiteral("unknown")) +
                   QStringLiteral("); Tidewire must be reinstalled from the sub-account in the CRM"));
    ++m_oauthTokenResponseCount;
}

QCoro::Task<std::optional<QString>> CRMClient::getOAuthTokenForUpload() {
    if (isOAuthTokenValid()) co_return m_oauthAccessToken;
    QPointer<CRMClient> self(this);
    const std::optional<QString> baselineToken = m_oauthAccessToken;
    const std::optional<QDateTime> baselineExpiry = m_oauthAccessTokenExpiresAt;
    logger.info(QStringLiteral("CRMClient.getOAuthTokenForUpload() - Requesting OAuth token for attachment upload"));
    requestOAuthToken();

    const QDeadlineTimer deadline(m_tuning.oauthResponseTimeout);
    const auto step = m_tuning.oauthPollInterval;
    while (!deadline.hasExpired()) {
        QCoro::Task<void> sleeping = sleepPrecisely(step);
        co_await sleeping;
        if (!self) co_return std::nullopt;
        const auto& token = m_oauthAccessToken;
        const bool differs = !baselineToken || !token || *baselineToken != *token ||
                             !sameExpiry(baselineExpiry, m_oauthAccessTokenExpiresAt);
        if (isTokenAcceptable(token, m_oauthAccessTokenExpiresAt) && differs) co_return token;
    }
    co_return m_oauthAccessToken;
}

QCoro::Task<std::optional<QString>> CRMClient::oauthTokenForSecureAttachment() {
    QPointer<CRMClient> self(this);
    const int baseline = m_oauthTokenResponseCount;
    logger.info(QStringLiteral("CRMClient.oauthTokenForSecureAttachment() - Requesting a fresh OAuth token after a 401"));
    requestOAuthToken();

    const QDeadlineTimer deadline(m_tuning.oauthResponseTimeout);
    const auto step = m_tuning.oauthPollInterval;
    for (;;) {
        QCoro::Task<void> sleeping = sleepPrecisely(step);
        co_await sleeping;
        if (!self) co_return std::nullopt;
        if (m_oauthTokenResponseCount != baseline) co_return m_oauthAccessToken;
        if (deadline.hasExpired()) break;
    }
    logger.warning(QStringLiteral("CRMClient.oauthTokenForSecureAttachment() - No OAuth token response within %1s")
                       .arg(m_tuning.oauthResponseTimeout.count() / 1000));
    co_return std::nullopt;
}
