#include "crm/outbound/client_token_provider.h"

#include "crm/crm_client.h"

// The client is a provider itself; this one only adds the weak hold, so a preparation that
// outlives the client finds no token instead of a dangling client.
QCoro::Task<std::optional<QString>> ClientTokenProvider::oauthTokenForUpload() {
    QPointer<CRMClient> client = m_client;
    if (!client) co_return std::nullopt;
    QCoro::Task<std::optional<QString>> asking = client->oauthTokenForUpload();
    std::optional<QString> token = co_await asking;
    co_return token;
}

QCoro::Task<OAuthTokenRefresh> ClientTokenProvider::oauthTokenAfterUnauthorized() {
    QPointer<CRMClient> client = m_client;
    if (!client) co_return OAuthTokenRefresh::none();
    QCoro::Task<OAuthTokenRefresh> asking = client->oauthTokenAfterUnauthorized();
    OAuthTokenRefresh refresh = co_await asking;
    co_return refresh;
}
