#include "crm/outbound/client_token_provider.h"

#include "crm/crm_client.h"

QCoro::Task<std::optional<QString>> ClientTokenProvider::oauthTokenForUpload() {
    QPointer<CRMClient> client = m_client;
    if (!client) co_return std::nullopt;
    QCoro::Task<std::optional<QString>> asking = client->getOAuthTokenForUpload();
    std::optional<QString> token = co_await asking;
    co_return token;
}

QCoro::Task<OAuthTokenRefresh> ClientTokenProvider::oauthTokenAfterUnauthorized() {
    QPointer<CRMClient> client = m_client;
    if (!client) co_return OAuthTokenRefresh::none();
    const int before = client->oauthTokenResponseCount();
    QCoro::Task<std::optional<QString>> asking = client->oauthTokenForSecureAttachment();
    const std::optional<QString> token = co_await asking;
    if (!client || client->oauthTokenResponseCount() == before) co_return OAuthTokenRefresh::none();
    // An error answer leaves the old token in place; it is no answer with a token.
    if (client->oauthLastAnswerWasError()) co_return OAuthTokenRefresh::failedWithError();
    co_return OAuthTokenRefresh::withToken(token.value_or(QString()));
}
