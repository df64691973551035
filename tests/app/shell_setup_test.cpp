// Setting the application up: the start-up line says what it did and, headless and not set up,
// how to set it up; the simulated Mac's permissions are granted and revoked with one command each,
// and the application's own probes see the change.

#include "app/startup.h"
#include "permissions/permissions_manager.h"
#include "platform/user_defaults.h"
#include "sim/simulated_permissions.h"
#include "support/qt_test_helpers.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

// Checks the start-up text against a table of inputs, then drives the permission tool as a child
// process and reads the outcome back through a PermissionsManager in the test process. The first
// test needs no application object or display state, because startupLineText gets its facts in one
// StartupLine. In the second, tool and manager meet in the scoped home directory: the tool changes
// the permissions there and the manager's probes must notice. Its steps build on one another, so
// their order matters.
TEST(StartupLineTest, SaysWhatStartedAndHowToSetUpWhatIsMissing) {
    struct Case {
        const char* name;
        bool offscreen, hasTray, configured, locationMissing;
        QList<PermissionID> missing;
        // Compared exactly, so the leading space belongs to the value: the row's text is glued
        // directly behind "is running".
        QString where;         // after "is running"
        QStringList mentions;  // further lines hold these
    };
    // Guidance is expected in headless rows alone. The second row lacks a location id and
    // automation too, yet its empty mentions list demands a single line, since a tray or window
    // can do the telling there.
    const Case cases[] = {
        {"set up, tray", false, true, true, false, {}, " in the tray (its menu opens the window)", {}},
        {"not set up, tray", false, true, false, true, {PermissionID::automation}, " (tray icon and window)", {}},
        {"no tray", false, false, true, false, {}, " (window; this desktop has no tray)", {}},
        {"headless, set up",
         true,
         false,
         true,
         false,
         {},
         " on the offscreen platform (no display found, so no window)",
         {}},
        {"headless, nothing yet",
         true,
         false,
         false,
         true,
         {PermissionID::accessibility, PermissionID::fullDiskAccess, PermissionID::automation},
         " on the offscreen platform (no display found, so no window)",
         {"Not set up yet: missing a CRM location id, accessibility, full-disk-access, automation.",
          "/build/tools/sim-privacy grant all", "\"crmLocationId\"", "/home/u/prefs.json"}},
        {"headless, one permission",
         true,
         false,
         false,
         false,
         {PermissionID::fullDiskAccess},
         " on the offscreen platform (no display found, so no window)",
         {"Not set up yet: missing full-disk-access.", "/build/tools/sim-privacy grant full-disk-access"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupLine line;
        line.version = "Tidewire v1";
        line.logPath = "/home/u/log";
        line.offscreen = c.offscreen;
        line.hasTray = c.hasTray;
        line.configured = c.configured;
        line.locationIdMissing = c.locationMissing;
        line.missingPermissions = c.missing;
        // The "app/.." part is deliberate: the expected command holds "/build/tools/sim-privacy",
        // so the path has to be normalised from /x/build/app/../tools to /x/build/tools before it
        // is printed.
        line.toolsDirectory = "/x/build/app/../tools";
        line.defaultsPath = "/home/u/prefs.json";
        // split() yields at least one element even for empty text, so front() below is valid
        // whatever comes back.
        const QStringList lines = startupLineText(line).split('\n');
        EXPECT_EQ(lines.front(), "Tidewire v1 is running" + c.where + "; log: /home/u/log");
        const QString rest = lines.mid(1).join('\n');
        // No mentions means no further lines at all, not merely unchecked ones.
        if (c.mentions.isEmpty()) {
            EXPECT_TRUE(rest.isEmpty()) << rest.toStdString();
        }
        for (const QString& m : c.mentions)
            EXPECT_TRUE(rest.contains(m)) << m.toStdString() << "\n" << rest.toStdString();
        // Only the permissions that are missing are named in the command.
        if (!c.locationMissing) {
            EXPECT_FALSE(rest.contains("crmLocationId"));
        }
    }
}

TEST(SimPrivacyToolTest, GrantsAndRevokesEachPermissionWithOneCommand) {
    // The application's probes below run in this process, over the same home as the tool.
    const testing_support::ScopedHome home;
    const QString tool = QStringLiteral(TIDEWIRE_TOOLS_DIR) + "/sim-privacy";
    // Runs the tool to its end and returns its exit code with its standard output. Each call is a
    // new process, so anything that lasts from step to step has to be stored under the home
    // directory.
    auto run = [&](const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        // The child otherwise inherits the environment of the test run; a value set there must not
        // reach the tool.
        env.remove("TIDEWIRE_PERMISSIONS_SIM_CONFIG");
        p.setProcessEnvironment(env);
        p.start(tool, args);
        // Both the exit code and the complete output are available only after the process has
        // ended, hence the blocking wait of up to 10 seconds.
        p.waitForFinished(10000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    platform::UserDefaults defaults(home.path() + "/defaults.json");
    // Declared ahead of the manager, which receives the addresses of both objects, so they are
    // destroyed after it.
    sim::SimulatedPermissions system;
    PermissionsTuning tuning;
    // A lifetime of zero keeps an old answer from covering the next step: full disk access is
    // false after two commands and must read true right after the third.
    tuning.fullDiskAccessCacheLifetime = std::chrono::milliseconds(0);
    PermissionsManager manager(&system, &defaults, tuning);

    // The three flags are the whole state expected after the command, not just what it changed.
    struct Step {
        QStringList args;
        bool accessibility, fullDiskAccess, automation;
    };
    // State accumulates from row to row: granting automation leaves accessibility on (true, false,
    // true), and revoking two names in one command leaves full disk access alone (false, true,
    // false).
    const Step steps[] = {
        {{"grant", "accessibility"}, true, false, false},
        {{"grant", "automation"}, true, false, true},
        {{"grant", "full-disk-access"}, true, true, true},
        {{"revoke", "accessibility", "automation"}, false, true, false},
        {{"grant", "all"}, true, true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        const auto [status, output] = run(step.args);
        EXPECT_EQ(status, 0) << output.toStdString();
        const PermissionsStatus seen = manager.checkAllPermissions();
        EXPECT_EQ(seen.value(PermissionID::accessibility), step.accessibility);
        EXPECT_EQ(seen.value(PermissionID::fullDiskAccess), step.fullDiskAccess);
        EXPECT_EQ(seen.value(PermissionID::automation), step.automation);
        // The prefix makes the two answers distinguishable: "granted" also occurs inside "not
        // granted", but "accessibility: granted" does not occur in "accessibility: not granted".
        EXPECT_TRUE(
            output.contains(QStringLiteral("accessibility: ") + (step.accessibility ? "granted" : "not granted")));
    }
    EXPECT_TRUE(manager.allPermissionsGranted());
    // A name it does not know changes nothing and says how it is used.
    EXPECT_EQ(run({"grant", "camera"}).first, 2);
    // A call without arguments ends with the same code 2. The check after it covers both refused
    // calls, as everything was granted before them.
    EXPECT_EQ(run({}).first, 2);
    EXPECT_TRUE(manager.allPermissionsGranted());
}
