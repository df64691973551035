#pragma once
// The memory the media conversions of this process may hold at once for their decoded pictures.
// A conversion asks for what its decode needs (an estimate from the file's header, made before
// any pixel is decoded) and holds it until it is done: while others hold too much it waits, and
// a need larger than the whole budget is refused. One conversion therefore stays within the
// budget on any input, and so do all that run at the same time.

#include "platform/media/deadline.h"

#include <cstdint>
#include <optional>

namespace conversion_memory {

// What a conversion holds; given back when it goes.
class Lease {
public:
    Lease() = default;
    explicit Lease(std::int64_t bytes) : m_bytes(bytes) {}
    Lease(Lease&& other) noexcept : m_bytes(other.m_bytes) { other.m_bytes = 0; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    std::int64_t bytes() const { return m_bytes; }

private:
    std::int64_t m_bytes = 0;
};

enum class Refusal { none, overBudget, timedOut };

// Takes `bytes` out of `budget`, waiting (at most until `deadline`) while conversions running now
// hold too much. Empty with *why set when `bytes` alone is over the budget or the wait ran out.
std::optional<Lease> acquire(std::int64_t bytes, std::int64_t budget, const media::Deadline& deadline, Refusal* why);

// What all conversions hold now, and the most they held at once since the last reset (for
// tests and benchmarks).
std::int64_t inUse();
std::int64_t peakInUse();
void resetPeak();

}  // namespace conversion_memory
