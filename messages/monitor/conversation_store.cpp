#include "messages/monitor/conversation_store.h"

#include "logging/scribe_center.h"
#include "platform/user_defaults.h"

#include <QVariantMap>

ConversationStore& ConversationStore::shared() {
    static ConversationStore* instance = new ConversationStore(platform::UserDefaults::standard());
    return *instance;
}

ConversationStore::ConversationStore(platform::UserDefaults& defaults) : m_defaults(defaults) {
    m_writer.setMaxThreadCount(1);
    m_writer.setObjectName(QStringLiteral("com.tidewire.conversation-store"));
    const QVariant stored = m_defaults.value(storageKey);
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored.toMap();
        QHash<QString, QString> loaded;
        bool allStrings = true;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.value().typeId() != QMetaType::QString) {
                allStrings = false;
                break;
            }
            loaded.insert(it.key(), it.value().toString());
        }
        if (allStrings) m_cache = std::move(loaded);
    }
}

ConversationStore::~ConversationStore() { m_writer.waitForDone(); }

void ConversationStore::save(const QString& conversationId, const QString& locationId, const QString& number) {
    logger.info("ConversationStore.save() - conversationId: " + conversationId + ", locationId: " + locationId +
                ", number: " + number);
    if (conversationId.isEmpty()) return;
    std::lock_guard lock(m_mutex);
    m_cache.insert(key(locationId, number), conversationId);
    QVariantMap snapshot;
    for (auto it = m_cache.cbegin(); it != m_cache.cend(); ++it) snapshot.insert(it.key(), it.value());
    // Queued under the lock, so the persisted copies are written in the order of the saves.
    m_writer.start([this, snapshot = std::move(snapshot)] { m_defaults.setValue(storageKey, snapshot); });
}

std::optional<QString> ConversationStore::lookup(const QString& locationId, const QString& number) {
    std::optional<QString> result;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_cache.constFind(key(locationId, number));
        if (it != m_cache.cend()) result = it.value();
    }
    logger.info("ConversationStore.lookup() - locationId: " + locationId + ", number: " + number +
                ", conversationId: " + (result ? *result : QStringLiteral("nil")));
    return result;
}

void ConversationStore::waitForPendingWrites() { m_writer.waitForDone(); }
