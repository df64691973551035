#pragma once
// Where the relay backend lives. Every connect and reconnect asks for the endpoint anew.

#include <QString>
#include <QUrl>

#include <optional>

namespace platform {
class UserDefaults;
}

// The built-in endpoint of the relay backend.
inline constexpr const char* kDefaultBackendWebSocketURL = "wss://relay.tidewire.app/ws";
// The environment variable and the user-defaults key that override it (the variable wins).
inline constexpr const char* kBackendURLEnvironmentVariable = "TIDEWIRE_BACKEND_URL";
inline constexpr const char* kBackendURLDefaultsKey = "backendWebSocketURL";

// The backend endpoint: the environment variable when set and not empty, else the user-defaults
// setting when it is a non-empty text, else the built-in default.
QString backendWebSocketURL();
QString backendWebSocketURL(const platform::UserDefaults& defaults);

// The URL to open for a configured endpoint text, or none when it cannot be used: it must parse,
// have a host, and use wss; plain ws is accepted only towards this machine (loopback), since the
// link carries the location's OAuth token.
std::optional<QUrl> parseBackendURL(const QString& text);
