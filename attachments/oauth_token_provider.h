#pragma once
// The location's OAuth token as the attachment code needs it. The CRM link implements this; the
// attachment code never reaches into the link itself. Every member is called on the main thread
// and waits without blocking it.

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// The answer to a request for a fresh token after an HTTP 401.
struct OAuthTokenRefresh {
    enum class Answer {
        token,    // the backend answered with a token (`token`, possibly the one already held)
        error,    // the backend answered that it has no token for the location
        noAnswer  // no answer came in time
    };
    Answer answer = Answer::noAnswer;
    QString token;  // set for Answer::token

    static OAuthTokenRefresh withToken(QString token) { return {Answer::token, std::move(token)}; }
    static OAuthTokenRefresh failedWithError() { return {Answer::error, {}}; }
    static OAuthTokenRefresh none() { return {Answer::noAnswer, {}}; }
    // The fresh token, when the answer carried a non-empty one.
    std::optional<QString> freshToken() const {
        if (answer != Answer::token || token.isEmpty()) return std::nullopt;
        return token;
    }
};

class OAuthTokenProvider {
public:
    virtual ~OAuthTokenProvider() = default;
    // The location's current token, asked of the backend when none valid is held; none when
    // there is none.
    virtual QCoro::Task<std::optional<QString>> oauthTokenForUpload() = 0;
    // Asks the backend for a fresh token after the CRM refused the current one.
    virtual QCoro::Task<OAuthTokenRefresh> oauthTokenAfterUnauthorized() = 0;
};

// The upload pipeline's refresher: asked at most once per upload call after a 401.
using OAuthTokenRefresher = std::function<QCoro::Task<OAuthTokenRefresh>()>;
