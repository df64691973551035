#include "crm/device_identity.h"

#include "logging/constants/app_helpers.h"
#include "platform/system_info.h"
#include "platform/user_defaults.h"

#include <QUuid>

QString DeviceIdentity::resolveDeviceId(platform::UserDefaults& defaults,
                                        const std::function<std::optional<QString>()>& platformUUID) {
    const QString key = QString::fromLatin1(kDeviceIdKey);
    if (const auto stored = defaults.stringValue(key)) return *stored;
    std::optional<QString> id = platformUUID ? platformUUID() : std::nullopt;
    if (!id) id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    defaults.setValue(key, *id);
    return *id;
}

QString DeviceIdentity::resolveDeviceName(const std::optional<QString>& hostName) {
    const QString name = hostName && !hostName->isEmpty() ? *hostName : QStringLiteral("Mac");
    return name.trimmed();
}

const DeviceIdentity& DeviceIdentity::current() {
    static const DeviceIdentity identity = [] {
        DeviceIdentity d;
        d.deviceId = resolveDeviceId(platform::UserDefaults::standard(), [] { return AppHelpers::ioPlatformUUID(); });
        d.deviceName = resolveDeviceName(platform::system::hostName());
        return d;
    }();
    return identity;
}
