#pragma once
// Helpers for tests that need the Qt event loop or a QCoro task.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace testing_support {

// Runs the event loop until `predicate` holds or `timeout` passes; returns the predicate's value.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the event loop for `duration` (for asserting that nothing happens within a short window).
void spinFor(std::chrono::milliseconds duration);

// Awaits a task by running the event loop until it finishes.
template <typename T>
T await(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// A fresh folder below the test run's HOME, removed at the end of the scope.
class ScratchDir {
public:
    ScratchDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// Points HOME at a fresh folder for the scope (for code that reads HOME at call time).
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

}  // namespace testing_support
