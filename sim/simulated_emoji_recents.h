#pragma once
// The simulated Messages' emoji-recents service: its frameworks, facade class and selector exist
// or not as the switches say, and each call records the emoji as used (which moves it into the
// emoji picker's first slot) and completes on a thread of its own after a latency, with success,
// an error, or never, as scripted.

#include "platform/emoji_recents.h"
#include "sim/gesture_options.h"

#include <functional>
#include <memory>
#include <mutex>

namespace messages_sim {

class SimulatedEmojiRecents final : public platform::emoji_recents::RecencyRuntime,
                                    public std::enable_shared_from_this<SimulatedEmojiRecents> {
public:
    struct Hooks {
        std::function<GestureOptions()> options;        // the switches now
        std::function<void(const QString&)> recordUse;  // a call recorded the emoji
    };
    explicit SimulatedEmojiRecents(Hooks hooks);

    // Calls of didUseEmoji so far.
    int calls() const;

    bool loadFramework(const QString& path) override;
    bool classIsObjectSubclass(const QString& className) override;
    std::shared_ptr<platform::emoji_recents::RecencyObject> makeInstance(const QString& className) override;

private:
    class Facade;
    Hooks m_hooks;
    mutable std::mutex m_mutex;
    int m_calls = 0;
};

}  // namespace messages_sim
