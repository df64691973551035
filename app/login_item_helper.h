#pragma once
// Start at login: the application's own XDG autostart entry, ~/.config/autostart/tidewire.desktop
// ($XDG_CONFIG_HOME/autostart when that is set to an absolute path). Registering writes the entry
// for the running executable; unregistering removes it.

#include <QString>

struct LoginItemHelper {
    // Registers (true) or unregisters (false) the login item. Never fails towards the caller and
    // logs nothing; an error of the file system is discarded.
    static void setLoginItem(bool enabled);

    // Where the entry lives, and the entry written for `executable` (exposed for tests).
    static QString autostartEntryPath();
    static QByteArray autostartEntry(const QString& executable);
    // `argument` quoted for an Exec line, then escaped as a desktop-entry string value.
    static QString quoteExecArgument(const QString& argument);
};
