// Start-up of the link from the stored location, in process and through the `tidewire` job.

#include "crm/crm_link_runner.h"
#include "crm/backend_config.h"
#include "crm/connection_manager.h"
#include "crm_test_support.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/bundle.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include "support/simulated_mac.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

using namespace crm_test;
using namespace std::chrono_literals;
using testing_support::waitUntil;

TEST(CRMLinkRunner, ConnectsOnlyWithAStoredLocation) {
    TestBackend backend;
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults(dir.file("defaults.json"));
    platform::StateStore state(dir.file("state.sqlite"));
    MessagesMonitor::Options options;
    options.defaults = &defaults;
    options.state = &state;
    MessagesMonitor monitor(options);
    CRMClient::Environment env = testEnvironment(backend.url());
    env.monitor = &monitor;
    CRMClient client(fastTuning(), env);
    ConnectionManager manager(client, monitor);

    EXPECT_FALSE(CRMLinkRunner::startFromStoredLocation(manager, defaults));
    defaults.setValue("crmLocationId", QStringLiteral("  \t "));
    EXPECT_FALSE(CRMLinkRunner::startFromStoredLocation(manager, defaults));
    testing_support::spinFor(50ms);
    EXPECT_EQ(backend.connectionCount(), 0);

    defaults.setValue("crmLocationId", QStringLiteral("loc-stored"));
    EXPECT_TRUE(CRMLinkRunner::startFromStoredLocation(manager, defaults));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    EXPECT_EQ(backend.framesOfType(0, "register").front().value("locationId").toString(), "loc-stored");

    bool stopped = false;
    CRMLinkRunner::stop(client, [&] { stopped = true; });
    ASSERT_TRUE(waitUntil([&] { return stopped && backend.peer(0).disconnected; }));
    EXPECT_EQ(backend.peer(0).closeCode, 1001);
    EXPECT_TRUE(client.userManuallyDisconnected());
    testing_support::spinFor(100ms);
    EXPECT_EQ(backend.connectionCount(), 1);
}

// The job keeps the link until SIGTERM, then closes it (going away) and writes its log.
TEST(CRMLinkRunner, TidewireJobHoldsTheLinkUntilTerminated) {
    const QString program = QStringLiteral(TIDEWIRE_APP_PATH);

    TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    testing_support::ScratchDir home;
    platform::UserDefaults defaults(home.path() + "/Library/Preferences/" +
                                    platform::Bundle::main().bundleIdentifier() + ".json");
    defaults.setValue("crmLocationId", QStringLiteral("loc-job"));
    defaults.synchronize();  // the job reads the file
    // Set up: a location and every permission, so the application connects at launch.
    testing_support::grantAllSimulatedPermissions(home.path());

    QProcess job;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert(kBackendURLEnvironmentVariable, backend.url());
    job.setProcessEnvironment(env);
    job.start(program, {});
    ASSERT_TRUE(job.waitForStarted(5000));

    ASSERT_TRUE(backend.waitForFrame(0, "register", 10s));
    const QJsonObject reg = backend.framesOfType(0, "register").front();
    EXPECT_EQ(reg.value("locationId").toString(), "loc-job");
    EXPECT_FALSE(reg.value("deviceId").toString().isEmpty());
    testing_support::spinFor(200ms);
    EXPECT_FALSE(backend.peer(0).disconnected);

    job.terminate();
    ASSERT_TRUE(waitUntil([&] { return job.state() == QProcess::NotRunning; }, 10s));
    EXPECT_EQ(job.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(job.exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return backend.peer(0).disconnected; }));
    EXPECT_EQ(backend.peer(0).closeCode, 1001);
    EXPECT_EQ(backend.connectionCount(), 1);

    QFile log(home.path() + "/Library/Logs/Tidewire/ScribeKit.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("CRMClient - Server confirmed connection (welcome)"));
    EXPECT_TRUE(text.contains("CRMClient.disconnect(caller: tidewireApp)"));
    EXPECT_TRUE(text.contains("tidewireApp - Stopped"));
}
