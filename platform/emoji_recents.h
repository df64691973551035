#pragma once
// The system's private emoji-recents service, reached the way a program reaches a private
// framework: load the framework by path, look its facade class up by name, make one instance,
// check that it answers the selector and has an implementation for it, and call it with an emoji
// and a completion. The service records the emoji as used, which moves it up among the emoji the
// system considers recent (the first slots of the emoji picker).
//
// One implementation is installed for the process (setRecencyRuntime). Without one, no framework
// loads, so callers skip the service.
//
// Calls may come from any thread; implementations are thread-safe.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace platform::emoji_recents {

// The completion of one call: the error's localized description, or none for success. It may run
// on any thread, late, or never.
using UseCompletion = std::function<void(std::optional<QString> error)>;

// One instance of the facade class.
class RecencyObject {
public:
    virtual ~RecencyObject() = default;
    virtual bool respondsToSelector(const QString& selector) = 0;
    // Whether the class has a method implementation for the selector.
    virtual bool hasMethodImplementation(const QString& selector) = 0;
    // Calls the method for "didUseEmoji:completionHandler:" directly.
    virtual void didUseEmoji(const QString& emoji, UseCompletion completion) = 0;
};

class RecencyRuntime {
public:
    virtual ~RecencyRuntime() = default;
    // Dynamic loading of the framework at `path` with immediate binding; false when it fails.
    virtual bool loadFramework(const QString& path) = 0;
    // Whether a class of this name exists and is a subclass of the root object class.
    virtual bool classIsObjectSubclass(const QString& className) = 0;
    // A new instance (plain allocation and initialisation); null when the class has none.
    virtual std::shared_ptr<RecencyObject> makeInstance(const QString& className) = 0;
};

// The implementation of the process (one whose frameworks never load when none was installed).
std::shared_ptr<RecencyRuntime> recencyRuntime();
// Installs `implementation` for the process (app/ and tests); null restores the empty one.
void setRecencyRuntime(std::shared_ptr<RecencyRuntime> implementation);

}  // namespace platform::emoji_recents
