#pragma once
// Where this build finds its stand-ins for the macOS command-line tools (afconvert, ...): next
// to the running executable, so an installed or moved build finds its own. An install keeps them
// in a "tools" folder beside the executable; a build tree keeps executables one folder below it
// (<build>/app/tidewire, <build>/tests/..., and <build>/tools).

#include <QString>

namespace platform {

// The folder of the running executable.
QString executableDirectory();

// The first of <executableDir>/tools/<name> and <executableDir>/../tools/<name> that is an
// executable file; the first of them when neither is (so a failure to run it names a path).
QString standInToolPath(const QString& name, const QString& executableDir = executableDirectory());

}  // namespace platform
