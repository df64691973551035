#pragma once
// Where the CRM's public API lives: the base URL of uploads and the domain whose hosts mark
// secure file references. Each is read at call time: the environment variable when set and not
// empty, else the user-defaults text when not empty, else the built-in default.

#include <QString>
#include <QUrl>

#include <optional>

namespace platform {
class UserDefaults;
}

inline constexpr const char* kDefaultCRMAPIBaseURL = "https://api.crm.tidewire.app";
inline constexpr const char* kCRMAPIBaseURLEnvironmentVariable = "TIDEWIRE_CRM_API_BASE_URL";
inline constexpr const char* kCRMAPIBaseURLDefaultsKey = "crmApiBaseURL";

inline constexpr const char* kDefaultCRMAPIDomain = "crm.tidewire.app";
inline constexpr const char* kCRMAPIDomainEnvironmentVariable = "TIDEWIRE_CRM_API_DOMAIN";
inline constexpr const char* kCRMAPIDomainDefaultsKey = "crmApiDomain";

QString crmAPIBaseURL();
QString crmAPIBaseURL(const platform::UserDefaults& defaults);

// Lower-cased, without a trailing dot.
QString crmAPIDomain();
QString crmAPIDomain(const platform::UserDefaults& defaults);

// True when `url` may carry the location's token: https, or http towards this machine only.
bool mayCarryToken(const QUrl& url);
