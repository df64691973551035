#include "attachments/conversion_memory.h"

#include <malloc.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace conversion_memory {
namespace {

struct Account {
    std::mutex mutex;
    std::condition_variable released;
    std::int64_t inUse = 0;
    std::int64_t peak = 0;
};

Account& account() {
    static Account* const instance = new Account;  // conversions may run until the process ends
    return *instance;
}

void giveBack(std::int64_t bytes) {
    if (bytes <= 0) return;
    Account& a = account();
    {
        const std::lock_guard lock(a.mutex);
        a.inUse -= bytes;
    }
    a.released.notify_all();
    // The decoder's large buffers come from the heap once the allocator's mapping threshold has
    // grown past them: hand what was freed back, so the process does not keep the peak resident.
    malloc_trim(0);
}

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        giveBack(m_bytes);
        m_bytes = other.m_bytes;
        other.m_bytes = 0;
    }
    return *this;
}

Lease::~Lease() { giveBack(m_bytes); }

std::optional<Lease> acquire(std::int64_t bytes, std::int64_t budget, const media::Deadline& deadline, Refusal* why) {
    bytes = std::max<std::int64_t>(bytes, 0);
    if (bytes > budget) {
        if (why) *why = Refusal::overBudget;
        return std::nullopt;
    }
    Account& a = account();
    std::unique_lock lock(a.mutex);
    if (!a.released.wait_until(lock, deadline.end(), [&] { return a.inUse + bytes <= budget; })) {
        if (why) *why = Refusal::timedOut;
        return std::nullopt;
    }
    a.inUse += bytes;
    a.peak = std::max(a.peak, a.inUse);
    if (why) *why = Refusal::none;
    return Lease(bytes);
}

std::int64_t inUse() {
    const std::lock_guard lock(account().mutex);
    return account().inUse;
}

std::int64_t peakInUse() {
    const std::lock_guard lock(account().mutex);
    return account().peak;
}

void resetPeak() {
    const std::lock_guard lock(account().mutex);
    account().peak = account().inUse;
}

}  // namespace conversion_memory
