#include "crm/inbound_buffer.h"

#include "logging/scribe_center.h"

#include <QString>

void InboundBuffer::insert(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream, bool notify) {
    std::size_t index = m_queue.size();
    if (rowId) {
        for (std::size_t i = 0; i < m_queue.size(); ++i) {
            const auto& entry = m_queue[i];
            if (!entry.rowId || *entry.rowId > *rowId) {
                index = i;
                break;
            }
        }
    }
    m_queue.insert(m_queue.begin() + std::ptrdiff_t(index), Entry{rowId, payload, stream});
    const auto rowText = [](const std::optional<qint64>& id) {
        return id ? QString::number(*id) : QStringLiteral("nil");
    };
    if (m_queue.size() > m_tuning.maxInboundQueue) {
        const Entry dropped = m_queue.front();
        m_queue.pop_front();
        logger.warning(QStringLiteral("CRMClient.insertInbound() - Queue at cap (%1); dropped oldest (rowId: %2)")
                           .arg(m_tuning.maxInboundQueue)
                           .arg(rowText(dropped.rowId)));
    }
    logger.info(QStringLiteral("CRMClient.insertInbound() - Buffered inbound at idx %1 (rowId: %2, queue: %3%4)")
                    .arg(index)
                    .arg(rowText(rowId))
                    .arg(m_queue.size())
                    .arg(notify ? QString() : QStringLiteral(", silent re-insert")));
}
