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
    // Inbound events buffered and registered at most: while the buffer is full the monitor
    // registers no new rows (they wait in chat.db), so nothing is ever dropped for room.
    std::size_t maxInboundQueue = 200;
    // Pause of the inbound forwarder after each frame it sent.
    std::chrono::milliseconds inboundSendSpacing{100};
    // How long one inbound send may take before the socket is closed and reconnected.
    std::chrono::milliseconds inboundSendTimeout{10'000};
    // After a failed inbound send the forwarder looks again this much later (also while the
    // connection flags do not change).
    std::chrono::milliseconds inboundRetryDelay{1'000};
    // The forwarder pings after this many frames (and after a batch's last frame in any case);
    // the pong confirms what the backend read. Every frame: a restart or a broken connection then
    // resends at most the frames of one round trip, at the cost of a small control frame each.
    std::size_t inboundConfirmEvery = 1;
    // How long an inbound report waits for its attachments' upload; past it the event is
    // reported without them.
    std::chrono::milliseconds inboundUploadDeadline{15 * 60'000};
    // The barrier after an acknowledged connection: its whole wait (the monitor's poll
    // included) and the step of its checks.
    std::chrono::milliseconds barrierTimeout{10'000};
    std::chrono::milliseconds barrierStep{100};
};
