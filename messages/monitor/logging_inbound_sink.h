#pragma once
// A stand-in for the CRM link: logs every inbound event and forwards nothing. It never advances
// the delivered watermarks, so no event is lost: at the next start the monitor rewinds to the
// last delivered row and reads every logged event again for the real link.

#include "messages/monitor/inbound_event_sink.h"

#include <optional>
#include <utility>

namespace platform {
class UserDefaults;
}

class LoggingInboundSink : public InboundEventSink {
public:
    // The location id is the stored setting "crmLocationId" of `defaults` (null: none).
    explicit LoggingInboundSink(platform::UserDefaults* defaults = nullptr) : m_defaults(defaults) {}

    std::optional<QString> locationId() override;
    void markInboundInflight(std::int64_t rowId, InboundStream stream) override;
    void settleInboundRow(std::int64_t rowId, InboundStream stream) override;
    void reportIncomingMessage(const IncomingReport& report) override;
    void advanceDeliveryWatermark(std::int64_t messageScanHead, std::int64_t reactionScanHead) override;

private:
    platform::UserDefaults* m_defaults;
    // The scan heads of the last watermark line written.
    std::optional<std::pair<std::int64_t, std::int64_t>> m_lastLoggedHeads;
};
