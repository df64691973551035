#pragma once
// Limits of the platform layer. Tests shrink them.

#include <cstdint>

namespace platform {

struct UserDefaultsTuning {
    // A settings file larger than this is not read (nor written): settings are a few kilobytes,
    // and a file of any size, or a link to an endless device, must not fill the memory.
    std::int64_t maxFileBytes = 16 * 1024 * 1024;
};

}  // namespace platform
