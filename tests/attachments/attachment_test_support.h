#pragma once
// Shared by the attachment download and upload tests: a scripted token provider, shrunk time
// limits, and listings of the folders the code writes to.

#include "attachments/attachment_manager.h"
#include "attachments/oauth_token_provider.h"
#include "platform/paths.h"

#include <QDirIterator>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTimer>

#include <chrono>
#include <deque>
#include <optional>

namespace attachment_test {

// Answers the token questions from scripts and counts them.
class FakeTokenProvider : public OAuthTokenProvider {
public:
    std::optional<QString> current;
    std::deque<OAuthTokenRefresh> refreshes;  // one per refresh; none left: no answer
    std::chrono::milliseconds refreshDelay{0};
    int currentAsked = 0;
    int refreshAsked = 0;

    QCoro::Task<std::optional<QString>> oauthTokenForUpload() override {
        ++currentAsked;
        // A copy: g++ 12 moves from a member named in co_return.
        std::optional<QString> token = current;
        co_return token;
    }
    QCoro::Task<OAuthTokenRefresh> oauthTokenAfterUnauthorized() override {
        ++refreshAsked;
        if (refreshDelay.count() > 0) {
            QCoro::Task<void> sleeping = QCoro::sleepFor(refreshDelay);
            co_await sleeping;
        }
        if (refreshes.empty()) co_return OAuthTokenRefresh::none();
        OAuthTokenRefresh next = refreshes.front();
        refreshes.pop_front();
        if (next.answer == OAuthTokenRefresh::Answer::token) current = next.token;
        co_return next;
    }
};

// Time limits short enough for tests that wait for them.
inline AttachmentTuning shortTimeouts() {
    AttachmentTuning t;
    t.requestInactivityTimeout = std::chrono::milliseconds(400);
    t.requestOverallTimeout = std::chrono::milliseconds(2500);
    return t;
}

// Every file below a folder (recursively), as paths.
inline QSet<QString> filesBelow(const QString& dir) {
    QSet<QString> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files.insert(it.next());
    return files;
}

inline QString downloadsFolder() { return platform::paths::privateTemporaryDirectory("attachment-downloads"); }
// Everything below the per-user private temporary folder except the media converters' outputs.
inline QSet<QString> privateFiles() { return filesBelow(platform::paths::privateTemporaryDirectory({})); }

}  // namespace attachment_test
