#pragma once
// The CRM client as the attachment code's OAuth token provider, held weakly (a preparation job may
// outlive the client): once the client is gone it has no token to give.

#include "attachments/oauth_token_provider.h"

#include <QPointer>

class CRMClient;

class ClientTokenProvider : public OAuthTokenProvider {
public:
    explicit ClientTokenProvider(CRMClient* client) : m_client(client) {}

    QCoro::Task<std::optional<QString>> oauthTokenForUpload() override;
    QCoro::Task<OAuthTokenRefresh> oauthTokenAfterUnauthorized() override;

private:
    QPointer<CRMClient> m_client;
};
