#include "messages/monitor/conversation_store.h"

#include "logging/scribe_center.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include <QVariantMap>

ConversationStore& ConversationStore::shared() {
    static ConversationStore* instance =
        new ConversationStore(platform::StateStore::shared(), &platform::UserDefaults::standard());
    return *instance;
}

ConversationStore::ConversationStore(platform::StateStore& state, platform::UserDefaults* takeOverFrom)
    : m_state(state) {
    if (!takeOverFrom || !takeOverFrom->contains(storageKey)) return;
    // The older form: one dictionary of strings. A dictionary with any other value is not taken.
    const QVariant stored = takeOverFrom->value(storageKey);
    if (stored.typeId() != QMetaType::QVariantMap) return;
    const QVariantMap map = stored.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (it.value().typeId() != QMetaType::QString) return;
    int taken = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it) taken += m_state.adoptEntry(it.key(), it.value().toString());
    // Removed from the settings only once the entries are committed here.
    if (!m_state.flush()) return;
    takeOverFrom->remove(storageKey);
    logger.info(QStringLiteral("ConversationStore - took %1 of %2 conversations over from the settings")
                    .arg(taken)
                    .arg(map.size()));
}

void ConversationStore::save(const QString& conversationId, const QString& locationId, const QString& number) {
    logger.info("ConversationStore.save() - conversationId: " + conversationId + ", locationId: " + locationId +
                ", number: " + number);
    if (conversationId.isEmpty()) return;
    m_state.setEntry(key(locationId, number), conversationId);
}

std::optional<QString> ConversationStore::lookup(const QString& locationId, const QString& number) {
    const std::optional<QString> result = m_state.entry(key(locationId, number));
    logger.info("ConversationStore.lookup() - locationId: " + locationId + ", number: " + number +
                ", conversationId: " + (result ? *result : QStringLiteral("nil")));
    return result;
}

void ConversationStore::waitForPendingWrites() { m_state.flush(); }
