#include "crm/oauth_token_store.h"

#include "crm/crm_log_format.h"
#include "logging/scribe_center.h"

#include <QRegularExpression>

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

QString describeExpiry(const std::optional<QDateTime>& expiry) {
    return expiry ? crm_log::date(*expiry) : QStringLiteral("nil");
}

}  // namespace

OAuthTokenStore::OAuthTokenStore(const CRMTuning& tuning, std::function<QDateTime()> now, std::function<void()> changed)
    : m_tuning(tuning), m_now(std::move(now)), m_changed(std::move(changed)) {}

QString OAuthTokenStore::maskToken(const QString& token) {
    const qsizetype length = token.size();
    // A short token would show whole through "first six and last four": hide it completely.
    if (length <= 10) return QString(length, QLatin1Char('*')) + QStringLiteral(" (%1)").arg(length);
    return token.left(6) + QStringLiteral("...") + token.right(4) + QStringLiteral(" (%1)").arg(length);
}

bool OAuthTokenStore::sameExpiry(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    if (!a || !b) return !a && !b;
    return a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch();
}

bool OAuthTokenStore::isAcceptable(const std::optional<QString>& token,
                                   const std::optional<QDateTime>& expiresAt) const {
    if (!token || token->isEmpty()) return false;
    if (!expiresAt) return true;
    return m_now().msecsTo(*expiresAt) > m_tuning.oauthRefreshLeeway.count();
}

void OAuthTokenStore::assign(const std::optional<QString>& token, const std::optional<QDateTime>& expiresAt) {
    m_token = token;
    m_expiresAt = expiresAt;
    if (m_changed) m_changed();
}

void OAuthTokenStore::clear() { assign(std::nullopt, std::nullopt); }

void OAuthTokenStore::handleToken(const QJsonObject& payload) {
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
    const std::optional<QString> previousToken = m_token;
    const std::optional<QDateTime> previousExpiry = m_expiresAt;
    assign(token, expiry);
    ++m_responseCount;
    m_lastAnswerWasError = false;
    if (previousToken && *previousToken == token && sameExpiry(previousExpiry, expiry)) return;
    logger.info(QStringLiteral("CRMClient.handleOAuthToken() - Stored OAuth access token: ") + maskToken(token) +
                QStringLiteral(" (expiresAt: ") + describeExpiry(expiry) + QStringLiteral(")"));
}

void OAuthTokenStore::handleTokenError(const QJsonObject& payload) {
    const QJsonValue reason = payload.value(QStringLiteral("error"));
    logger.warning(
        QStringLiteral("CRMClient.handleOAuthTokenError() - Backend has no OAuth token for this location (") +
        (reason.isString() ? reason.toString() : QStringLiteral("unknown")) +
        QStringLiteral("); Tidewire must be reinstalled from the sub-account in the CRM"));
    ++m_responseCount;
    m_lastAnswerWasError = true;
}
