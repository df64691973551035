#pragma once
// The application bundle's information dictionary. On macOS it is the bundle's Info.plist; here it
// is compiled in. Values are QVariants; a key the bundle does not carry gives an invalid QVariant.

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace platform {

class Bundle {
public:
    // The running application's bundle: CFBundleName "Tidewire", the project version as
    // CFBundleShortVersionString and CFBundleVersion, and the bundle identifier.
    static const Bundle& main();

    explicit Bundle(QVariantMap info) : m_info(std::move(info)) {}

    QVariant infoValue(const QString& key) const { return m_info.value(key); }
    // The value when it is present and a text.
    std::optional<QString> infoString(const QString& key) const;
    QString bundleIdentifier() const;

private:
    QVariantMap m_info;
};

}  // namespace platform
