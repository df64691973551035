#pragma once
// The later state of sent rows, as Messages moves them after the send (sent, then delivered, or an
// error). Whoever writes the rows (the scripting in the osascript stand-in's process, the window in
// the application's) queues their later state in the simulated Mac's delivery queue,
// ~/Library/Application Support/com.tidewire.messages-sim/deliveries.db; the running simulated
// Messages applies each change when it falls due, on a thread of its own (DeliveryAgent), which
// sleeps until the next change is due or the queue's folder is written; an idle Mac costs nothing.
// No process is started for it.

#include "sim/messages_config.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace chatdb {
class Connection;
}

namespace messages_sim {

QString deliveryQueuePath(const QString& home);
// Queues the later state of `rows` below the current HOME; false with *error when it cannot.
bool queueLaterState(const std::vector<std::int64_t>& rows, const Config::Later& later, QString* error = nullptr);

class DeliveryAgent {
public:
    // Serves the home folder it was made in (HOME of the moment). It looks when the queue's folder
    // is written and when a queued change falls due, and at least every `idleLook` (every `tick`
    // where the folder cannot be watched).
    explicit DeliveryAgent(std::chrono::milliseconds tick = std::chrono::milliseconds(50),
                           std::chrono::milliseconds idleLook = std::chrono::seconds(2));
    ~DeliveryAgent();
    DeliveryAgent(const DeliveryAgent&) = delete;
    DeliveryAgent& operator=(const DeliveryAgent&) = delete;

    // Applies the changes due now (also done by the agent's thread); how many rows changed.
    int applyDue();

private:
    void run();
    // Milliseconds until the earliest change still queued is due (none: nothing queued).
    std::optional<std::int64_t> untilNextDue();

    const QString m_home;
    const std::chrono::milliseconds m_tick;
    const std::chrono::milliseconds m_idleLook;
    std::mutex m_mutex;  // one pass at a time; guards the connections
    int m_stopFd = -1;   // written once to end the thread
    std::atomic<bool> m_stop{false};
    std::unique_ptr<chatdb::Connection> m_queue;
    std::unique_ptr<chatdb::Connection> m_chatDb;
    std::thread m_thread;
};

}  // namespace messages_sim
