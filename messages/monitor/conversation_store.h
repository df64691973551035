#pragma once
// Remembers, per location and handle, the CRM conversation id the backend last named for that
// handle. Kept in the state store's bounded map (platform/state_store.h): a save changes one entry
// in memory and returns, the store commits it in the background, and beyond the store's limit the
// least recently used conversations are forgotten. Entries an older version kept in the user
// defaults under "ConversationStore.cache" are taken over once, then removed from there.

#include <QString>

#include <optional>

namespace platform {
class StateStore;
class UserDefaults;
}  // namespace platform

class ConversationStore {
public:
    // The user-defaults key of the older form of the cache (one dictionary), taken over once.
    static inline const QString storageKey = QStringLiteral("ConversationStore.cache");

    // Over the shared state store, taking the cache over from the standard defaults.
    static ConversationStore& shared();

    // A store over `state`; when `takeOverFrom` is given, its older cache moves into `state`.
    explicit ConversationStore(platform::StateStore& state, platform::UserDefaults* takeOverFrom = nullptr);
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    // Returns at once; the change is committed in the background.
    void save(const QString& conversationId, const QString& locationId, const QString& number);
    // Synchronous; sees every save made before it.
    std::optional<QString> lookup(const QString& locationId, const QString& number);

    // Blocks until every earlier save is committed (shutdown, tests).
    void waitForPendingWrites();

private:
    static QString key(const QString& locationId, const QString& number) { return locationId + '|' + number; }

    platform::StateStore& m_state;
};
