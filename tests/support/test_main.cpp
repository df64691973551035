// The test binary's entry: a private HOME and TMPDIR for the whole run (so every shared service
// writes below it), a QCoreApplication for event loops and coroutines, then GoogleTest.

#include "logging/scribe_center.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + "/tidewire-test-home-XXXXXX");
    home.setAutoRemove(true);
    const QByteArray homePath = QFile::encodeName(home.path());
    ::setenv("HOME", homePath.constData(), 1);
    const QByteArray tmp = homePath + "/tmp";
    QDir().mkpath(QString::fromLocal8Bit(tmp));
    ::setenv("TMPDIR", tmp.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QCoreApplication app(argc, argv);
    // The shared log center settles on the run's HOME now, before any test points HOME elsewhere
    // for its own scope, so the log file outlives those scopes.
    ScribeCenter::shared();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
