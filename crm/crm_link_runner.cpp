#include "crm/crm_link_runner.h"

#include "crm/connection_manager.h"
#include "crm/crm_client.h"
#include "logging/scribe_center.h"
#include "platform/user_defaults.h"

#include <QTimer>

#include <memory>

namespace CRMLinkRunner {

bool startFromStoredLocation(ConnectionManager& manager, platform::UserDefaults& defaults) {
    const QString locationId = defaults.stringOr(QStringLiteral("crmLocationId"));
    if (locationId.trimmed().isEmpty()) {
        logger.info(QStringLiteral("tidewireApp - No CRM location configured; not connecting"));
        return false;
    }
    manager.start(locationId);
    return true;
}

bool startFromStoredLocation() {
    return startFromStoredLocation(ConnectionManager::shared(), platform::UserDefaults::standard());
}

void stop(CRMClient& client, std::function<void()> done) {
    const bool hadSocket = client.hasSocket();
    client.disconnectFromBackend(QStringLiteral("tidewireApp"), true, true);
    // The close frame leaves with the next turns of the event loop.
    QTimer::singleShot(hadSocket ? 250 : 0, [done = std::move(done)] { done(); });
}

void stop(std::function<void()> done) { stop(CRMClient::shared(), std::move(done)); }

}  // namespace CRMLinkRunner
