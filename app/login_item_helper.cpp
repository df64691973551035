#include "app/login_item_helper.h"

#include "logging/constants/constants.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const char* const kEntryName = "tidewire.desktop";
}

QString LoginItemHelper::autostartEntryPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = platform::paths::home() + "/.config";
    return config + "/autostart/" + kEntryName;
}

QString LoginItemHelper::quoteExecArgument(const QString& argument) {
    // Inside double quotes, the characters " ` $ \ are escaped with a backslash; "%" is doubled
    // (field codes). The line is then a string value, where every backslash is written twice.
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted = '"' + quoted + '"';
    quoted.replace('\\', QStringLiteral("\\\\"));
    return quoted;
}

QByteArray LoginItemHelper::autostartEntry(const QString& executable) {
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + Constants::appName() + '\n';
    text += QStringLiteral("Exec=") + quoteExecArgument(executable) + '\n';
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

void LoginItemHelper::setLoginItem(bool enabled) {
    const QString path = autostartEntryPath();
    if (!enabled) {
        // Only our own entry: a regular file (a link is left alone).
        const QFileInfo info(path);
        if (info.isFile() && !info.isSymLink()) QFile::remove(path);
        return;
    }
    const QString executable = QCoreApplication::applicationFilePath();
    if (executable.isEmpty() || executable.contains('\n') || executable.contains('\r')) return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    platform::files::writeAtomically(path, autostartEntry(executable), 0644);
}
