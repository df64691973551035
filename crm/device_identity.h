#pragma once
// This Mac's identity in the `register` frame: a stable device id and the computer's name.

#include <QString>

#include <functional>
#include <optional>

namespace platform {
class UserDefaults;
}

struct DeviceIdentity {
    QString deviceId;
    QString deviceName;

    // The user-defaults key of the stored device id.
    static constexpr const char* kDeviceIdKey = "tidewire.deviceId";

    // The identity of this process: computed on first use (thread-safe) from the standard user
    // defaults, the platform UUID and the host name, then kept for the rest of the process.
    static const DeviceIdentity& current();

    // The stored id when the defaults hold a text under the key (used as it is, even empty);
    // otherwise the platform UUID, or a new random upper-case UUID when there is none, which is
    // then stored under the key.
    static QString resolveDeviceId(platform::UserDefaults& defaults,
                                   const std::function<std::optional<QString>()>& platformUUID);
    // The host name, or "Mac" when the system gives none, trimmed of white space.
    static QString resolveDeviceName(const std::optional<QString>& hostName);
};
