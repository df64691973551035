#pragma once
// A simulated Mac below a home folder on which the application is set up: every permission it
// asks for granted (Accessibility, Full Disk Access, Automation of Messages and System Events).

#include <QString>

namespace testing_support {

// Writes the simulated privacy settings below `home` and makes ~/Library/Messages.
void grantAllSimulatedPermissions(const QString& home);

}  // namespace testing_support
