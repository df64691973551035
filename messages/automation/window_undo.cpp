#include "messages/automation/window_undo.h"

#include "logging/scribe_center.h"
#include "messages/automation/ui_send.h"

#include <thread>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

bool isOpenMenu(const Element& element) {
    return copyStringAttribute(element, QStringLiteral("AXRole")) == QLatin1String("AXMenu");
}

bool isEffectPicker(const Element& element) {
    return copyStringAttribute(element, QStringLiteral("AXIdentifier")) == QLatin1String("MessageEffectsPicker");
}

int WindowUndo::run() const {
    const AutomationTuning& t = tuning();
    const auto a = ax::accessibility();
    auto menuOpen = [&] {
        return menus && (findElement(app, isOpenMenu).has_value() || findElement(app, isEffectPicker).has_value());
    };
    auto surfaceOpen = [&] { return menuOpen() || (stillOpen && stillOpen()); };
    auto newMessageOpen = [&] {
        return newMessage && (findElement(app, isToField).has_value() || currentConversationTitle(app) != titleBefore);
    };
    // Escape goes to the frontmost application: Messages must be it, or the key would reach
    // whatever took its place.
    bool activationTried = false;
    auto escape = [&]() -> bool {
        if (keyPress(kKeyEscape)) return true;
        if (activationTried) return false;
        activationTried = true;
        for (const auto& running : a->runningApplications(kMessagesBundleIdentifier))
            if (running.pid == app.pid) a->activate(running.pid);
        std::this_thread::sleep_for(t.afterEscape);
        return keyPress(kKeyEscape);
    };

    int presses = 0;
    bool stuck = false;
    while (!stuck && presses < t.cleanupEscapeLimit && (presses < minimumEscapes || surfaceOpen())) {
        if (!escape()) {
            stuck = true;
            break;
        }
        ++presses;
        std::this_thread::sleep_for(t.afterEscape);
    }
    if (composeField && composeText) {
        const QString current = copyStringAttribute(*composeField, QStringLiteral("AXValue")).value_or(QString());
        if (current != *composeText &&
            a->setAttribute(*composeField, QStringLiteral("AXValue"), ax::Value(*composeText)) != ax::kSuccess)
            logger.warning(QStringLiteral("  Could not put the compose field's text back"));
    }
    while (!stuck && presses < t.cleanupEscapeLimit && newMessageOpen()) {
        if (!escape()) {
            stuck = true;
            break;
        }
        ++presses;
        std::this_thread::sleep_for(t.afterEscape);
    }
    if (stuck || surfaceOpen() || newMessageOpen())
        logger.warning(QStringLiteral("  Could not close everything the gesture opened (Messages is not the frontmost "
                                      "app, or it did not react to ") +
                       QString::number(presses) + QStringLiteral(" Escape press(es))"));
    else if (presses > 0)
        logger.info(QStringLiteral("  Closed what the gesture opened: ") + QString::number(presses) +
                    QStringLiteral(" Escape press(es)"));
    return presses;
}

}  // namespace MessagesUIAutomation
