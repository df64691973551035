#pragma once
// The ordered buffer of inbound reports (`message_received` frames) on their way to the backend:
// entries in row order (entries without a row id at the end), at most the tuned number (the
// oldest is dropped beyond it), and the rows whose send is in flight.
//
// The inbound forwarder, which drains this buffer with delivery tracking and moves the delivery
// watermarks, joins it here; until then entries wait in row order.

#include "crm/crm_tuning.h"
#include "messages/monitor/inbound_stream.h"

#include <QJsonObject>
#include <QtGlobal>

#include <deque>
#include <optional>
#include <vector>

class InboundBuffer {
public:
    struct Entry {
        std::optional<qint64> rowId;
        QJsonObject payload;
        InboundStream stream;
    };

    explicit InboundBuffer(const CRMTuning& tuning) : m_tuning(tuning) {}

    // Inserts in row order; `notify` false marks a silent re-insert in the log line.
    void insert(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream, bool notify);

    std::size_t size() const { return m_queue.size(); }
    std::size_t inflightCount() const { return m_inflightRowIds.size(); }
    bool sendInProgress() const { return m_sendInProgress; }

private:
    const CRMTuning& m_tuning;
    std::deque<Entry> m_queue;
    std::vector<std::optional<qint64>> m_inflightRowIds;
    bool m_sendInProgress = false;
};
