#include "logging/constants/app_helpers.h"

#include "platform/process.h"
#include "platform/system_info.h"

#include <QCryptographicHash>
#include <QDir>

std::optional<AppError> AppHelpers::zipFiles(const QString& folder, const QString& archive, const QString& zipUtility) {
    QDir dir(folder);
    if (!dir.exists())
        return AppError{QStringLiteral("NSCocoaErrorDomain"), 260,
                        QStringLiteral("The folder \u201C%1\u201D doesn\u2019t exist.").arg(dir.dirName())};
    QStringList args{QStringLiteral("-j"), archive};
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        args << dir.filePath(name);
    platform::ProcessOptions options;
    options.inheritOutput = true;
    options.timeout = std::chrono::minutes(2);
    const platform::ProcessResult result = platform::runProcess(zipUtility, args, options);
    if (!result.started) return AppError{QStringLiteral("NSPOSIXErrorDomain"), 2, result.launchError};
    if (!result.succeeded()) return AppError{QStringLiteral("ZipError"), 1, QStringLiteral("Zipping failed.")};
    return std::nullopt;
}

std::optional<QString> AppHelpers::ioPlatformUUID() { return platform::system::platformUUID(); }

QString md5Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}
