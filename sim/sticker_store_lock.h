#pragma once
// The stickers service holding its store's write lock for a while, as it does while it works on
// the store: a writer that arrives meanwhile waits (up to its busy timeout) or fails. The lock is
// taken on a thread of its own at construction and released after `duration`, or at destruction.

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace messages_sim {

class StickerStoreLock {
public:
    StickerStoreLock(const QString& storePath, std::chrono::milliseconds duration);
    ~StickerStoreLock();
    StickerStoreLock(const StickerStoreLock&) = delete;
    StickerStoreLock& operator=(const StickerStoreLock&) = delete;

    // Whether the lock is held now (false before it was taken and after it was released).
    bool held() const { return m_held; }
    // Waits until the lock was taken (or could not be); for callers that must write after it.
    void waitUntilTaken();

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_tried = false;
    std::atomic<bool> m_held{false};
    std::thread m_thread;
};

}  // namespace messages_sim
