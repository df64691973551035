#include "platform/emoji_recents.h"

#include <mutex>

namespace platform::emoji_recents {
namespace {

// A system without the private frameworks.
class NoRecencyRuntime final : public RecencyRuntime {
public:
    bool loadFramework(const QString&) override { return false; }
    bool classIsObjectSubclass(const QString&) override { return false; }
    std::shared_ptr<RecencyObject> makeInstance(const QString&) override { return nullptr; }
};

std::mutex g_mutex;
std::shared_ptr<RecencyRuntime> g_installed;

}  // namespace

std::shared_ptr<RecencyRuntime> recencyRuntime() {
    std::lock_guard lock(g_mutex);
    if (g_installed) return g_installed;
    static const std::shared_ptr<RecencyRuntime> none = std::make_shared<NoRecencyRuntime>();
    return none;
}

void setRecencyRuntime(std::shared_ptr<RecencyRuntime> implementation) {
    std::lock_guard lock(g_mutex);
    g_installed = std::move(implementation);
}

}  // namespace platform::emoji_recents
