#include "platform/bundle.h"

namespace platform {

const Bundle& Bundle::main() {
    static const Bundle bundle(QVariantMap{
        {"CFBundleName", QStringLiteral("Tidewire")},
        {"CFBundleIdentifier", QStringLiteral("com.tidewire.app")},
        {"CFBundleShortVersionString", QStringLiteral(TIDEWIRE_VERSION)},
        {"CFBundleVersion", QStringLiteral("1")},
    });
    return bundle;
}

std::optional<QString> Bundle::infoString(const QString& key) const {
    const QVariant v = m_info.value(key);
    if (v.typeId() == QMetaType::QString) return v.toString();
    return std::nullopt;
}

QString Bundle::bundleIdentifier() const {
    return infoString("CFBundleIdentifier").value_or(QStringLiteral("com.tidewire.app"));
}

}  // namespace platform
