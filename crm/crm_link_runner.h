#pragma once
// Start-up and shutdown of the CRM link for the `tidewire` job: start the bridge (monitor and
// connection) for the stored location, and close the link cleanly when the job is stopped.

#include <functional>

namespace platform {
class UserDefaults;
}
class CRMClient;
class ConnectionManager;

namespace CRMLinkRunner {

// Starts `manager` (the monitor, then the connect) with the stored `crmLocationId` when that id,
// trimmed, is not empty. Returns whether it was started.
bool startFromStoredLocation(ConnectionManager& manager, platform::UserDefaults& defaults);
bool startFromStoredLocation();  // the shared manager and the standard defaults

// Closes the link (manually, so nothing reconnects) and calls `done` once the close has gone out or
// after a short grace period.
void stop(CRMClient& client, std::function<void()> done);
void stop(std::function<void()> done);  // the shared client

}  // namespace CRMLinkRunner
