#pragma once
// "One of these files changed": a watch over a few files of one folder, so a reader can look at
// once instead of waiting for its next poll. Here it is inotify on the folder (a file created,
// rewritten or renamed into place later is seen too); a macOS build uses FSEvents or kqueue.
// The watch only wakes: it never says what changed, and a reader that has no watch polls.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace platform {

class FileChangeWatch {
public:
    virtual ~FileChangeWatch() = default;

    // Starts watching `fileNames` in `folder`. `onChange` runs on the calling thread's event loop,
    // at most once per batch of events the system reports together; it may stop or restart the
    // watch but must not destroy it. False when the folder cannot
    // be watched (it is missing, or the system has no watch left): the caller keeps polling and
    // may try again later.
    virtual bool start(const QString& folder, const QStringList& fileNames, std::function<void()> onChange) = 0;
    // Whether the watch is armed: false before a successful start, after stop, and once the
    // watched folder itself was removed or renamed away.
    virtual bool isActive() const = 0;
    virtual void stop() = 0;
};

// Makes a watch; an empty factory means there is none and readers poll.
using FileChangeWatchFactory = std::function<std::unique_ptr<FileChangeWatch>()>;

// The system's watch (inotify). Create and use it on one thread that runs an event loop.
std::unique_ptr<FileChangeWatch> makeSystemFileChangeWatch();

}  // namespace platform
