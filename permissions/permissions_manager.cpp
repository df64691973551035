#include "permissions/permissions_manager.h"

#include "logging/scribe_center.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Reads the whole file; false with the reason on failure.
bool readWholeFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    while (!file.atEnd()) {
        if (file.read(1 << 16).isEmpty() && file.error() != QFileDevice::NoError) {
            *error = file.errorString();
            return false;
        }
    }
    return true;
}

bool listDirectory(const QString& path, QString* error) {
    QDir dir(path);
    if (!dir.isReadable()) {
        *error = QStringLiteral("The folder couldn't be opened because you don't have permission to view its contents.");
        return false;
    }
    dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return true;
}

}  // namespace

PermissionsManager& PermissionsManager::shared() {
    static PermissionsManager instance;
    return instance;
}

QString PermissionsManager::tccDatabasePath() {
    return QStringLiteral("/Library/Application Support/com.apple.TCC/TCC.db");
}

bool PermissionsManager::checkFullDiskAccessPermission() const {
    static const QString prefix = QStringLiteral("PermissionsManager.checkFullDiskAccessPermission() - ");
    logger.info(prefix + "Checking Full Disk Access permission...");
    QString error;
    if (QFileInfo::exists(tccDatabasePath())) {
        if (readWholeFile(tccDatabasePath(), &error)) {
            logger.info(prefix + "Checking Full Disk Access permission result: true (via TCC)");
            return true;
        }
        logger.warning(prefix + "Full Disk Access check failed for TCC: " + error);
    }
    const QString home = platform::paths::home();
    const QStringList probes{QDir(home).filePath(QStringLiteral("Library/Messages")),
                             QDir(home).filePath(QStringLiteral("Library/Mail")),
                             QDir(home).filePath(QStringLiteral("Library/Safari/History.db"))};
    for (const QString& path : probes) {
        if (!QFileInfo::exists(path)) continue;
        error.clear();
        const bool ok = path.endsWith(QLatin1String(".db")) ? readWholeFile(path, &error) : listDirectory(path, &error);
        if (ok) {
            logger.info(prefix + "Checking Full Disk Access permission result: true (via " + path + ")");
            return true;
        }
        logger.warning(prefix + "Full Disk Access check failed for " + path + ": " + error);
    }
    logger.warning(prefix + "Checking Full Disk Access permission result: false");
    return false;
}
