#include "app/shell_tuning.h"

#include <mutex>

namespace {
std::mutex& tuningMutex() {
    static std::mutex m;
    return m;
}
ShellTuning& tuningStorage() {
    static ShellTuning t;
    return t;
}
}  // namespace

const ShellTuning& shellTuning() {
    std::lock_guard lock(tuningMutex());
    return tuningStorage();
}

void setShellTuning(const ShellTuning& tuning) {
    std::lock_guard lock(tuningMutex());
    tuningStorage() = tuning;
}
