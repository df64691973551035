#pragma once
// What the system tells about this machine: identity, hardware and the running applications.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace platform::system {

// The machine's platform UUID, as 8-4-4-4-12 upper-case hex, or none: an id stable for this machine
// and this application, derived from /etc/machine-id by a keyed hash so that the machine id itself
// never leaves the machine (in logs or as a device id).
std::optional<QString> platformUUID();
// The same from a machine-id style file (32 hex digits); none when missing or malformed.
std::optional<QString> platformUUIDFromFile(const QString& path);

// The hardware serial number when the firmware exposes one readably; none otherwise.
std::optional<QString> serialNumber();

// The operating system's version text, version and build in the system's wording.
QString osVersionText();
QString hostName();
std::uint64_t physicalMemoryBytes();
int processorCount();
int activeProcessorCount();
// The kernel's machine hardware name (uname -m); empty when unreadable.
QString machineHardwareName();

struct RunningApplication {
    QString localizedName;     // empty when unknown
    QString bundleIdentifier;  // empty when unknown
    qint64 pid = 0;
};

// The running applications in the order the system lists them. Here: processes of this user from
// /proc that have a command name; the bundle identifier is the executable's path.
QList<RunningApplication> runningApplications();

}  // namespace platform::system
