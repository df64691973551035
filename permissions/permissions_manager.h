#pragma once
// Probes of the system permissions the application needs. For now: Full Disk Access, which
// the Messages database monitor asks for at every start.

#include <QString>

class PermissionsManager {
public:
    // Created on first use; may be reached from any thread.
    static PermissionsManager& shared();

    // True when the process can read a location that only Full Disk Access opens: the system's
    // TCC database, else ~/Library/Messages (listed), ~/Library/Mail (listed) or
    // ~/Library/Safari/History.db (read). Never throws; may run on any thread.
    bool checkFullDiskAccessPermission() const;

    // The system-wide TCC database probed first (exposed for tests).
    static QString tccDatabasePath();
};
