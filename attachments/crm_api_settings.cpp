#include "attachments/crm_api_settings.h"

#include "platform/user_defaults.h"

#include <QHostAddress>

namespace {

QString setting(const char* variable, const char* key, const char* fallback, const platform::UserDefaults& defaults) {
    const QString env = qEnvironmentVariable(variable).trimmed();
    if (!env.isEmpty()) return env;
    const QString stored = defaults.stringOr(QString::fromLatin1(key)).trimmed();
    if (!stored.isEmpty()) return stored;
    return QString::fromLatin1(fallback);
}

}  // namespace

QString crmAPIBaseURL(const platform::UserDefaults& defaults) {
    return setting(kCRMAPIBaseURLEnvironmentVariable, kCRMAPIBaseURLDefaultsKey, kDefaultCRMAPIBaseURL, defaults);
}

QString crmAPIBaseURL() { return crmAPIBaseURL(platform::UserDefaults::standard()); }

QString crmAPIDomain(const platform::UserDefaults& defaults) {
    QString domain =
        setting(kCRMAPIDomainEnvironmentVariable, kCRMAPIDomainDefaultsKey, kDefaultCRMAPIDomain, defaults).toLower();
    while (domain.endsWith(QLatin1Char('.'))) domain.chop(1);
    return domain;
}

QString crmAPIDomain() { return crmAPIDomain(platform::UserDefaults::standard()); }

bool mayCarryToken(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
