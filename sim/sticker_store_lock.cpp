#include "sim/sticker_store_lock.h"

#include "platform/sqlite/sqlite_connection.h"
#include "sim/sim_log.h"

namespace messages_sim {

StickerStoreLock::StickerStoreLock(const QString& storePath, std::chrono::milliseconds duration) {
    m_thread = std::thread([this, storePath, duration] {
        const auto until = std::chrono::steady_clock::now() + duration;
        auto db = chatdb::Connection::open(storePath, chatdb::Connection::kReadWriteNoCreateFlags, duration);
        const bool locked = db && db->exec(QStringLiteral("BEGIN IMMEDIATE"));
        m_held = locked;
        {
            std::unique_lock lock(m_mutex);
            m_tried = true;
            m_wake.notify_all();
            if (locked) {
                log(QStringLiteral("stickers store: write lock held for %1 ms").arg(duration.count()));
                m_wake.wait_until(lock, until, [this] { return m_stop; });
            } else {
                log(QStringLiteral("stickers store: the write lock could not be taken"));
            }
        }
        if (locked) db->exec(QStringLiteral("ROLLBACK"));
        m_held = false;
    });
}

StickerStoreLock::~StickerStoreLock() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void StickerStoreLock::waitUntilTaken() {
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_tried; });
}

}  // namespace messages_sim
