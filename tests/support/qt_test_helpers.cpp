#include "support/qt_test_helpers.h"

#include <QDir>
#include <QEventLoop>

#include <cstdlib>

namespace testing_support {

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        if (deadline.hasExpired()) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

ScratchDir::ScratchDir() : m_dir(QDir::homePath() + "/scratch-XXXXXX") {}

ScopedHome::ScopedHome() : m_dir(QDir::tempPath() + "/home-XXXXXX"), m_previous(qgetenv("HOME")) {
    ::setenv("HOME", QFile::encodeName(m_dir.path()).constData(), 1);
}

ScopedHome::~ScopedHome() { ::setenv("HOME", m_previous.constData(), 1); }

}  // namespace testing_support
