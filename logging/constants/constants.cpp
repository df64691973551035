#include "logging/constants/constants.h"

#include "logging/constants/app_helpers.h"
#include "logging/scribe_center.h"
#include "platform/paths.h"
#include "platform/system_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString Constants::appName(const platform::Bundle& b) {
    return b.infoString("CFBundleName").value_or(QStringLiteral("Tidewire"));
}
QString Constants::appVersion(const platform::Bundle& b) {
    return b.infoString("CFBundleShortVersionString").value_or(QStringLiteral("0.0.0"));
}
QString Constants::buildNumber(const platform::Bundle& b) {
    return b.infoString("CFBundleVersion").value_or(QStringLiteral("0"));
}
QString Constants::versionString(const platform::Bundle& b) {
    return appName(b) + " v" + appVersion(b) + " (build " + buildNumber(b) + ")";
}

QString Constants::appName() {
    static const QString v = appName(platform::Bundle::main());
    return v;
}
QString Constants::appVersion() {
    static const QString v = appVersion(platform::Bundle::main());
    return v;
}
QString Constants::buildNumber() {
    static const QString v = buildNumber(platform::Bundle::main());
    return v;
}
QString Constants::versionString() {
    static const QString v = versionString(platform::Bundle::main());
    return v;
}

QString Constants::createReportTitle() {
    //: Title for button that sends a report
    static const QString v = QCoreApplication::translate("Constants", "Create Report");
    return v;
}

QString Constants::baseSaveDirectory() {
    static const QString v = [] {
        const QString path = platform::paths::applicationSupport(appName());
        if (!QFileInfo::exists(path) && !QDir().mkpath(path))
            logger.error("Constants.baseSaveDirectory - Failed to create Application Support directory: " +
                         QStringLiteral("Cannot create folder %1").arg(path));
        logger.info("Constants.baseSaveDirectory: " + path);
        return path;
    }();
    return v;
}

QString Constants::osVersion() {
    static const QString v = QStringLiteral("macOS ") + platform::system::osVersionText();
    return v;
}

QString Constants::serialNumberHash(const std::optional<QString>& serial) {
    return md5Hex(serial.value_or(QString::fromLatin1(kSerialPlaceholder)));
}

QString Constants::serialNumberHash() {
    static const QString v = serialNumberHash(platform::system::serialNumber());
    return v;
}

const QList<int>& Constants::imageRetryLadder() {
    static const QList<int> v{2048, 1024};
    return v;
}
const QList<Constants::VoiceRetryConfig>& Constants::voiceRetryLadder() {
    static const QList<VoiceRetryConfig> v{{32, 24000, 1}};
    return v;
}
const QList<Constants::VideoRetryConfig>& Constants::videoRetryLadder() {
    static const QList<VideoRetryConfig> v{{3'500'000, 960}, {2'200'000, 640}};
    return v;
}
