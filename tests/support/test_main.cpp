// The test binary's entry: a private HOME and TMPDIR for the whole run (so every shared service
// writes below it), a QApplication for event loops, coroutines and windows (offscreen unless
// QT_QPA_PLATFORM says otherwise), then GoogleTest.

#include "logging/scribe_center.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QTemporaryDir>
#include <QThreadPool>

#include <execinfo.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

namespace {

// A crash prints the stack before the process dies, so a rare failure in CI can be read.
void printStackAndDie(int sig) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    const char header[] = "\n*** fatal signal, stack:\n";
    [[maybe_unused]] ssize_t w = ::write(2, header, sizeof header - 1);
    ::backtrace_symbols_fd(frames, n, 2);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGSEGV, printStackAndDie);
    ::signal(SIGABRT, printStackAndDie);
    ::signal(SIGBUS, printStackAndDie);
    QTemporaryDir home(QDir::tempPath() + "/tidewire-test-home-XXXXXX");
    home.setAutoRemove(true);
    const QByteArray homePath = QFile::encodeName(home.path());
    ::setenv("HOME", homePath.constData(), 1);
    const QByteArray tmp = homePath + "/tmp";
    QDir().mkpath(QString::fromLocal8Bit(tmp));
    ::setenv("TMPDIR", tmp.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    // The shared log center settles on the run's HOME now, before any test points HOME elsewhere
    // for its own scope, so the log file outlives those scopes.
    ScribeCenter::shared();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Work the last test left on the pool ends, and what waits on it (a coroutine whose client is
    // gone) sees its end; objects handed to deleteLater() (a socket link retired as its client
    // went) go now, as they would once an event loop's exec() returns.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Lines still queued are written before the process starts tearing down.
    ScribeCenter::shared().waitUntilWritten();
    return status;
}
