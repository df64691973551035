#pragma once
// The line the settings show when the settings file could not be read at start: where the
// unreadable file was kept and whether the settings came from the last good copy. Main thread.

#include <QString>

class QLabel;
class QWidget;
namespace platform {
class UserDefaults;
}

// The notice's text for what the store found at its last load; empty when the file was read.
QString settingsRecoveryText(const platform::UserDefaults& defaults);
// A plain-text label with that text (object name "settingsRecoveryNotice"), or null when there is
// nothing to say.
QLabel* makeSettingsRecoveryNotice(const platform::UserDefaults& defaults, QWidget* parent);
