#pragma once
// Home-rooted locations in the macOS layout. Everything is computed from $HOME at call time,
// so a test that points HOME at a temporary folder redirects every file the system touches.

#include <QString>

namespace platform::paths {

// The user's home folder ($HOME, falling back to the password database).
QString home();

// ~/Library
QString library();
// ~/Library/Logs/<appName>
QString logsDirectory(const QString& appName);
// ~/Library/Application Support  (and .../<appName> with the overload)
QString applicationSupport();
QString applicationSupport(const QString& appName);
// ~/Library/Preferences
QString preferences();
// ~/Library/Messages and ~/Library/Messages/chat.db
QString messagesDirectory();
QString chatDatabase();

// The system temporary directory ($TMPDIR or /tmp), shared by every user.
QString temporaryDirectory();

// A folder only this user can enter: <tmp>/tidewire-<uid>/<name>, created with mode 0700.
// Every part of it that we create is checked to be a real directory owned by us with no access
// for others, so nobody else can plant or swap files in it. Returns an empty string (and sets
// *error when given) when that cannot be ensured.
QString privateTemporaryDirectory(const QString& name, QString* error = nullptr);
// Where that folder is, whether or not it can be ensured (for messages about it).
QString privateTemporaryPath(const QString& name);

}  // namespace platform::paths
