#include "sim/simulated_emoji_recents.h"

#include <thread>

namespace messages_sim {

namespace {

const QString kStickersFramework = QStringLiteral("/System/Library/PrivateFrameworks/Stickers.framework/Stickers");
const QString kRecencyFramework = QStringLiteral(
    "/System/Library/PrivateFrameworks/Stickers.framework/Support/RecencyService.framework/RecencyService");
const QString kFacadeClass = QStringLiteral("_STKImageGlyphRecencyObjCFacade");
const QString kDidUseEmoji = QStringLiteral("didUseEmoji:completionHandler:");

}  // namespace

class SimulatedEmojiRecents::Facade final : public platform::emoji_recents::RecencyObject {
public:
    explicit Facade(std::shared_ptr<SimulatedEmojiRecents> service) : m_service(std::move(service)) {}

    bool respondsToSelector(const QString& selector) override {
        return selector == kDidUseEmoji && m_service->m_hooks.options().selectorPresent;
    }
    bool hasMethodImplementation(const QString& selector) override {
        const GestureOptions o = m_service->m_hooks.options();
        return selector == kDidUseEmoji && o.selectorPresent && o.implementationPresent;
    }
    void didUseEmoji(const QString& emoji, platform::emoji_recents::UseCompletion completion) override {
        const GestureOptions o = m_service->m_hooks.options();
        GestureOptions::PrimeOutcome outcome;
        {
            std::lock_guard lock(m_service->m_mutex);
            const int call = m_service->m_calls++;
            if (call < int(o.primeOutcomes.size())) outcome = o.primeOutcomes[size_t(call)];
        }
        if (outcome.kind == GestureOptions::PrimeOutcome::Kind::never) return;
        auto service = m_service;
        std::thread([service, emoji, outcome, completion, latency = o.primeLatency] {
            std::this_thread::sleep_for(latency);
            if (outcome.kind == GestureOptions::PrimeOutcome::Kind::success) service->m_hooks.recordUse(emoji);
            if (!completion) return;
            if (outcome.kind == GestureOptions::PrimeOutcome::Kind::error) completion(outcome.error);
            else completion(std::nullopt);
        }).detach();
    }

private:
    std::shared_ptr<SimulatedEmojiRecents> m_service;
};

SimulatedEmojiRecents::SimulatedEmojiRecents(Hooks hooks) : m_hooks(std::move(hooks)) {}

int SimulatedEmojiRecents::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool SimulatedEmojiRecents::loadFramework(const QString& path) {
    const GestureOptions o = m_hooks.options();
    if (path == kStickersFramework) return o.stickersFrameworkPresent;
    if (path == kRecencyFramework) return o.recencyFrameworkPresent;
    return false;
}

bool SimulatedEmojiRecents::classIsObjectSubclass(const QString& className) {
    return className == kFacadeClass && m_hooks.options().facadeClassPresent;
}

std::shared_ptr<platform::emoji_recents::RecencyObject> SimulatedEmojiRecents::makeInstance(const QString& className) {
    if (!classIsObjectSubclass(className)) return nullptr;
    return std::make_shared<Facade>(shared_from_this());
}

}  // namespace messages_sim
