#pragma once
// Remembers, per location and handle, the CRM conversation id the backend last named for that
// handle. Kept in memory and mirrored in the user defaults under "ConversationStore.cache".

#include <QHash>
#include <QString>
#include <QThreadPool>

#include <mutex>
#include <optional>

namespace platform {
class UserDefaults;
}

class ConversationStore {
public:
    static inline const QString storageKey = QStringLiteral("ConversationStore.cache");

    static ConversationStore& shared();

    // A store over the given defaults (tests); the shared one uses the standard defaults.
    explicit ConversationStore(platform::UserDefaults& defaults);
    ~ConversationStore();
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    // Returns at once; the persisted copy is written in the background, in call order.
    void save(const QString& conversationId, const QString& locationId, const QString& number);
    // Synchronous; sees every save made before it.
    std::optional<QString> lookup(const QString& locationId, const QString& number);

    // Blocks until every queued write of the persisted copy is done (shutdown, tests).
    void waitForPendingWrites();

private:
    static QString key(const QString& locationId, const QString& number) { return locationId + '|' + number; }

    platform::UserDefaults& m_defaults;
    std::mutex m_mutex;
    QHash<QString, QString> m_cache;
    QThreadPool m_writer;  // one thread: writes run in the order they were queued
};
