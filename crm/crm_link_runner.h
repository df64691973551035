#pragma once
// Start-up and shutdown of the CRM link for the `tidewire` job: connect the shared client with the
// stored location, and close the link cleanly when the job is stopped.

#include <functional>

namespace platform {
class UserDefaults;
}
class CRMClient;

namespace CRMLinkRunner {

// Connects `client` to the backend endpoint with the stored `crmLocationId` when that id, trimmed,
// is not empty. Returns whether a connect was started.
bool startFromStoredLocation(CRMClient& client, platform::UserDefaults& defaults);
bool startFromStoredLocation();  // the shared client and the standard defaults

// Closes the link (manually, so nothing reconnects) and calls `done` once the close has gone out or
// after a short grace period.
void stop(CRMClient& client, std::function<void()> done);
void stop(std::function<void()> done);  // the shared client

}  // namespace CRMLinkRunner
