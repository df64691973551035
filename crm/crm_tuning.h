#pragma once
// Durations and limits of the CRM link. The shared client uses these defaults; tests build their
// own client with shrunk values.

#include "crm/outbound/outbound_tuning.h"

#include <chrono>
#include <cstddef>

struct CRMTuning {
    // The outbound actions: preparation deadline, job deadline, delivery tracking, the queue.
    OutboundTuning outbound;
    // Period of the WebSocket ping.
    std::chrono::milliseconds heartbeatInterval{15'000};
    // Silence allowed beyond one interval: no sign of life for more than interval + timeout forces
    // a reconnect.
    std::chrono::milliseconds heartbeatTimeout{10'000};
    // First reconnect delay; each further attempt doubles it up to the maximum.
    std::chrono::milliseconds minReconnectDelay{500};
    std::chrono::milliseconds maxReconnectDelay{30'000};
    // A token counts as valid only while more than this is left before its expiry.
    std::chrono::milliseconds oauthRefreshLeeway{60'000};
    // Starting (and reset) value and cap of the exponential rate-limit delay.
    std::chrono::milliseconds minRateLimitBackoff{10'000};
    std::chrono::milliseconds maxRateLimitBackoff{300'000};
    // Server-given retryAfterMs is stretched by this factor, and the result held to this maximum.
    double serverRetryFactor = 1.1;
    std::chrono::milliseconds maxServerRetryDelay{24 * 3'600'000};
    // Non-inbound frames held while rate limited.
    std::size_t maxQueueSize = 100;
    // Pause between two frames when the held queue is flushed.
    std::chrono::milliseconds flushSpacing{100};
    // How long the token waits wait for the backend's answer, and how often they look.
    std::chrono::milliseconds oauthResponseTimeout{5'000};
    std::chrono::milliseconds oauthPollInterval{200};
    // Buffered inbound events kept at most (the oldest is dropped beyond it).
    std::size_t maxInboundQueue = 200;
};
