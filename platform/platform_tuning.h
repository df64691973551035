#pragma once
// Limits of the platform layer. Tests shrink them.

#include <chrono>
#include <cstdint>

namespace platform {

struct UserDefaultsTuning {
    // A settings file larger than this is not read (nor written): settings are a few kilobytes,
    // and a file of any size, or a link to an endless device, must not fill the memory.
    std::int64_t maxFileBytes = 16 * 1024 * 1024;
};

struct StateStoreTuning {
    // Changes of entries made within this window after the first one are committed together by
    // the store's writer thread. An unclean end loses at most this much of them.
    std::chrono::milliseconds writeCoalescing{500};
    // The same for numbers (the watermarks): none, so a crash takes a watermark back by at most
    // the commit that was running (what changes during a commit joins the next one).
    std::chrono::milliseconds numberCoalescing{0};
    // Entries of the recently-used map kept; past it, the least recently used go.
    int maxEntries = 5000;
    // A failed commit is tried again after this long.
    std::chrono::milliseconds retryDelay{2000};
};

}  // namespace platform
