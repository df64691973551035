#include "crm/backend_config.h"

#include "platform/user_defaults.h"

#include <QHostAddress>

QString backendWebSocketURL(const platform::UserDefaults& defaults) {
    const QString env = qEnvironmentVariable(kBackendURLEnvironmentVariable).trimmed();
    if (!env.isEmpty()) return env;
    const QString stored = defaults.stringOr(QString::fromLatin1(kBackendURLDefaultsKey)).trimmed();
    if (!stored.isEmpty()) return stored;
    return QString::fromLatin1(kDefaultBackendWebSocketURL);
}

QString backendWebSocketURL() { return backendWebSocketURL(platform::UserDefaults::standard()); }

std::optional<QUrl> parseBackendURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss")) return url;
    if (scheme == QLatin1String("ws")) {
        const QString host = url.host().toLower();
        if (host == QLatin1String("localhost")) return url;
        const QHostAddress address(host);
        if (!address.isNull() && address.isLoopback()) return url;
    }
    return std::nullopt;
}
