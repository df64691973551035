#pragma once

#include <QString>

#include <optional>

// An error with the platform's domain, code and description.
struct AppError {
    QString domain;
    int code = 0;
    QString localizedDescription;
};

struct AppHelpers {
    // Zips every entry of `folder` flat (zip -j) into `archive`. None on success.
    static std::optional<AppError> zipFiles(const QString& folder, const QString& archive,
                                            const QString& zipUtility = QStringLiteral("/usr/bin/zip"));
    // The machine's platform UUID, or none when it cannot be read.
    static std::optional<QString> ioPlatformUUID();
};

// MD5 of the text's UTF-8 bytes as 32 lower-case hex digits.
QString md5Hex(const QString& text);
