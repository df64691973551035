#include "crm/outbound/status_text.h"

#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// The spellings of a folder: as configured and with its links resolved.
QStringList spellings(const QString& path) {
    QStringList out;
    if (path.isEmpty() || path == QLatin1String("/")) return out;
    const QString clean = QDir::cleanPath(path);
    out << clean;
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != clean) out << canonical;
    return out;
}

}  // namespace

QString withoutLocalPaths(const QString& text) {
    QString out = text;
    // "<any path>.scpt:<start>:<end>: " (or without the offsets) in front of an osascript error.
    static const QRegularExpression scriptLocation(
        QStringLiteral("(?:[^\\s:]*/)?[^\\s/:]+\\.scpt(?::\\d+:\\d+)?:\\s*"));
    out.remove(scriptLocation);

    // Our private temporary folders, then the home folder; the longer spelling first, so a
    // folder inside another is replaced whole.
    QStringList privateRoots = spellings(QFileInfo(platform::paths::privateTemporaryPath(QStringLiteral("x"))).path());
    for (const QString& root : privateRoots) {
        const QRegularExpression inside(QRegularExpression::escape(root) + QStringLiteral("(?:/[^\\s:\"']*)?"));
        out.replace(inside, QStringLiteral("<temporary file>"));
    }
    QStringList homes = spellings(platform::paths::home());
    std::sort(homes.begin(), homes.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& home : homes) {
        const QRegularExpression under(QRegularExpression::escape(home) + QStringLiteral("(?=/|\\b|$)"));
        out.replace(under, QStringLiteral("~"));
    }
    return out;
}
