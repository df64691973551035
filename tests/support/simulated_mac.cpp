#include "support/simulated_mac.h"

#include <QDir>
#include <QFile>

namespace testing_support {

void grantAllSimulatedPermissions(const QString& home) {
    QDir().mkpath(home + "/Library/Messages");
    QDir().mkpath(home + "/Library/Preferences");
    QFile f(home + "/Library/Preferences/com.tidewire.permissions-sim.json");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(R"({"accessibilityTrusted": true,
 "automation": {"com.apple.MobileSMS": "granted", "com.apple.systemevents": "granted"},
 "running": ["com.apple.MobileSMS", "com.apple.systemevents"]})");
}

}  // namespace testing_support
