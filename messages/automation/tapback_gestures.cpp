#include "messages/automation/tapback_gestures.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/bubble_location.h"
#include "messages/automation/window_undo.h"
#include "platform/emoji_recents.h"
#include "platform/grapheme_clusters.h"

#include <QLocale>

#include <QCoroFuture>
#include <QCoroTimer>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace MessagesUIAutomation {

namespace ax = platform::ax;
namespace recents = platform::emoji_recents;

namespace {

const QString kSeparator = QString(58, QChar(0x2550));
const QString kAddEmojiIdentifier = QStringLiteral("add_emoji_as_tapback");
const QString kStickersFramework = QStringLiteral("/System/Library/PrivateFrameworks/Stickers.framework/Stickers");
const QString kRecencyFramework = QStringLiteral(
    "/System/Library/PrivateFrameworks/Stickers.framework/Support/RecencyService.framework/RecencyService");
const QString kFacadeClass = QStringLiteral("_STKImageGlyphRecencyObjCFacade");
const QString kDidUseEmoji = QStringLiteral("didUseEmoji:completionHandler:");
constexpr std::uint32_t kOnScreenWindows = ax::kWindowListOptionOnScreenOnly | ax::kWindowListExcludeDesktopElements;

QCoro::Task<void> suspendFor(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    QCoro::Task<> sleeping = QCoro::sleepFor(duration);
    co_await sleeping;
}

AutomationError error(AutomationError::Kind kind, QString detail = {}) {
    return AutomationError{kind, std::move(detail)};
}

AutomationError notFrontmost() {
    logger.error(QStringLiteral("FAILED: Messages is not the frontmost app; no further keys are sent"));
    return error(AutomationError::Kind::failedToActivateMessages);
}

// A number as the platform writes a double: "600.0", "0.5".
QString doubleText(double value) {
    if (value == double(qint64(value))) return QString::number(qint64(value)) + QStringLiteral(".0");
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString rectText(const ax::Rect& r) {
    return QStringLiteral("(") + doubleText(r.x) + QStringLiteral(", ") + doubleText(r.y) + QStringLiteral(", ") +
           doubleText(r.width) + QStringLiteral(", ") + doubleText(r.height) + QStringLiteral(")");
}

// The start every tapback gesture shares: the bubble scrolled into view, right-clicked at its
// centre, and Messages' application element for the menu that opened.
struct OpenedMenu {
    Element app;
    std::optional<AutomationError> error;
};

QCoro::Task<OpenedMenu> rightClickBubble(Element bubble) {
    const AutomationTuning t = tuning();
    const auto a = ax::accessibility();
    a->performAction(bubble, QStringLiteral("AXScrollToVisible"));
    {
        QCoro::Task<> waiting = suspendFor(t.afterBubbleScroll);
        co_await waiting;
    }
    const auto center = elementCenter(bubble);
    if (!center)
        co_return OpenedMenu{
            {}, error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("bubble position/size"))};
    logger.info(QStringLiteral("STEP 5: Right-click bubble at (") + QString::number(qint64(center->x)) +
                QStringLiteral(",") + QString::number(qint64(center->y)) + QStringLiteral(")"));
    if (!rightClick(center->x, center->y)) {
        logger.error(
            QStringLiteral("FAILED: the bubble's centre is not on Messages' window (another window covers "
                           "it); no click sent"));
        co_return OpenedMenu{{}, error(AutomationError::Kind::failedToActivateMessages)};
    }
    {
        QCoro::Task<> waiting = suspendFor(t.afterBubbleRightClick);
        co_await waiting;
    }
    const auto running = a->runningApplications(kMessagesBundleIdentifier);
    if (running.empty()) co_return OpenedMenu{{}, error(AutomationError::Kind::messagesAppNotFound)};
    co_return OpenedMenu{a->applicationElement(running.front().pid), std::nullopt};
}

void logBanner(const QString& text) {
    logger.info(kSeparator);
    logger.info(text);
    logger.info(kSeparator);
}

QCoro::Task<AutomationResult> classicOnWorker(Element bubble, QString tapbackId, QString reactionType, QString action) {
    const AutomationTuning t = tuning();
    const OperationDeadline deadline(t.gestureTimeout);
    const auto a = ax::accessibility();
    a->setMessagingTimeout(t.elementCallTimeout);

    QCoro::Task<OpenedMenu> opening = rightClickBubble(bubble);
    const OpenedMenu opened = co_await opening;
    if (opened.error) co_return opened.error;
    WindowUndo undo;
    undo.app = opened.app;
    undo.menus = true;
    undo.minimumEscapes = 1;  // whatever the right-click opened, also when it is not seen yet

    const MenuItemFinder finder = menuItemFinder(tapbackId);
    walkTree(opened.app, t.menuSearchDepth, 0, finder.visitor);
    if (!*finder.found) {
        logger.error(QStringLiteral("FAILED: Tapback button id=") + tapbackId +
                     QStringLiteral(" not found after right-click — popover may not have opened"));
        undo.run();
        if (OperationDeadline::expired()) co_return error(AutomationError::Kind::timeout, QStringLiteral("tapback"));
        co_return error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Tapback button id=") + tapbackId);
    }
    const int result = a->performAction(**finder.found, QStringLiteral("AXPress"));
    if (result != ax::kSuccess) {
        logger.error(QStringLiteral("FAILED: AXPress on ") + tapbackId + QStringLiteral(" returned ") +
                     QString::number(result));
        undo.run();
        co_return error(AutomationError::Kind::failedToPerformAction,
                        QStringLiteral("AXPress on ") + tapbackId + QStringLiteral(" (AXError ") +
                            QString::number(result) + QStringLiteral(")"));
    }
    {
        QCoro::Task<> waiting = suspendFor(t.afterTapbackPress);
        co_await waiting;
    }
    logBanner(QStringLiteral("MessagesUIAutomation - CLASSIC TAPBACK ") + action.toUpper() + QStringLiteral(" ") +
              reactionType.toUpper() + QStringLiteral(" SENT (id=") + tapbackId + QStringLiteral(")"));
    co_return std::nullopt;
}

// Path A: the emoji in the menu's inline palette.
QCoro::Task<AutomationResult> paletteTapback(const Element& app, const QString& emoji, const QString& action,
                                             const WindowUndo& undo) {
    const auto a = ax::accessibility();
    const auto palette = findElement(app, isTapbackDetailsPalette);
    if (!palette) {
        logger.info(
            QStringLiteral("Path A: no Tapback Details inline palette in menu — returning EMOJI_NOT_IN_RECENTS "
                           "so caller can prime + retry via big-picker"));
        undo.run();
        co_return emojiNotInRecents(emoji);
    }
    const auto item = findMenuItem(*palette, emoji);
    if (!item) {
        logger.info(QStringLiteral("Path A: Tapback Details palette has no item id=") + emoji +
                    QStringLiteral(" — returning EMOJI_NOT_IN_RECENTS so caller can prime + retry via big-picker"));
        undo.run();
        co_return emojiNotInRecents(emoji);
    }
    const int result = a->performAction(*item, QStringLiteral("AXPress"));
    if (result != ax::kSuccess) {
        logger.error(QStringLiteral("Path A: AXPress on Tapback Details palette item ") + emoji +
                     QStringLiteral(" returned ") + QString::number(result));
        undo.run();
        co_return error(AutomationError::Kind::failedToPerformAction,
                        QStringLiteral("Tapback Details palette item ") + emoji + QStringLiteral(" AXPress (AXError ") +
                            QString::number(result) + QStringLiteral(")"));
    }
    {
        QCoro::Task<> waiting = suspendFor(tuning().afterTapbackPress);
        co_await waiting;
    }
    logBanner(QStringLiteral("MessagesUIAutomation - EMOJI TAPBACK ") + action.toUpper() + QStringLiteral(" ") + emoji +
              QStringLiteral(" SENT (path A: Tapback Details palette)"));
    co_return std::nullopt;
}

// The button that opens the emoji picker: in the palette, else anywhere in the menu.
std::optional<Element> findAddEmojiButton(const Element& app) {
    const AutomationTuning& t = tuning();
    if (const auto palette = findElement(app, isTapbackDetailsPalette)) {
        const ElementCollector collector = menuItemAndButtonCollector();
        walkTree(*palette, t.paletteSearchDepth, 0, collector.visitor);
        for (const Element& e : *collector.elements)
            if (isAddEmojiButton(e)) return e;
        logger.info(
            QStringLiteral("Big picker probe: the Tapback Details palette has no add_emoji_as_tapback "
                           "button; scanning the whole menu"));
    } else {
        logger.info(QStringLiteral("Big picker probe: no Tapback Details palette in menu; scanning the whole menu"));
    }
    const MenuItemFinder finder = menuItemFinder(kAddEmojiIdentifier);
    walkTree(app, t.menuSearchDepth, 0, finder.visitor);
    if (*finder.found)
        logger.info(
            QStringLiteral("Big picker probe: found add_emoji_as_tapback via global menu scan (no palette "
                           "wrapper or palette miss)"));
    return *finder.found;
}

// Path B: the emoji picker's first slot, which the priming filled with the emoji.
QCoro::Task<AutomationResult> pickerTapback(const Element& app, const QString& emoji, const QString& action,
                                            WindowUndo undo) {
    const AutomationTuning t = tuning();
    const auto a = ax::accessibility();
    const auto button = findAddEmojiButton(app);
    if (!button) {
        logger.error(
            QStringLiteral("Big picker probe: no add_emoji_as_tapback button found via palette OR global "
                           "scan — emoji tapback unavailable"));
        undo.run();
        co_return emojiNotInRecents(emoji);
    }
    const std::map<std::uint32_t, WindowSnapshot> before = windowListSnapshot(kOnScreenWindows);
    // Without the windows before the press, any window would pass for the picker, the main window
    // included, and the keys would go to the conversation.
    if (before.empty()) {
        logger.error(
            QStringLiteral("Big picker probe: the window list is empty — the picker's window could not be "
                           "told apart; not opening it"));
        undo.run();
        co_return error(AutomationError::Kind::failedToFindUIElement,
                        QStringLiteral("emoji picker window (window list unavailable)"));
    }
    auto newWindows = [&before] {
        std::map<std::uint32_t, WindowSnapshot> out;
        for (const auto& [number, window] : windowListSnapshot(kOnScreenWindows))
            if (!before.count(number)) out.emplace(number, window);
        return out;
    };
    undo.stillOpen = [newWindows, pid = app.pid] {
        for (const auto& [number, window] : newWindows())
            if (window.ownerPid == pid) return true;
        return false;
    };
    const int result = a->performAction(*button, QStringLiteral("AXPress"));
    if (result != ax::kSuccess) {
        logger.error(QStringLiteral("Big picker probe: AXPress on add_emoji_as_tapback returned ") +
                     QString::number(result) + QStringLiteral(" — picker infrastructure failure, not a recents miss"));
        undo.run();
        co_return error(
            AutomationError::Kind::failedToPerformAction,
            QStringLiteral("add_emoji_as_tapback AXPress (AXError ") + QString::number(result) + QStringLiteral(")"));
    }
    const std::int64_t pid = app.pid;
    std::map<std::uint32_t, WindowSnapshot> fresh;
    int polls = 0;
    {
        QCoro::Task<> waiting = suspendFor(t.pickerPollStep);
        co_await waiting;
    }
    for (;;) {
        fresh = newWindows();
        bool ours = false;
        for (const auto& [number, window] : fresh) ours = ours || window.ownerPid == pid;
        if (ours) break;
        if (++polls >= t.pickerPolls) break;
        QCoro::Task<> waiting = suspendFor(t.pickerPollStep);
        co_await waiting;
    }
    std::optional<WindowSnapshot> picker;
    for (const auto& [number, window] : fresh) {
        if (window.ownerPid != pid) continue;
        const double area = window.bounds.width * window.bounds.height;
        if (!picker || area > picker->bounds.width * picker->bounds.height) picker = window;
    }
    if (!picker) {
        logger.info(
            QStringLiteral("Big picker probe: no new window detected — picker did not open via more-emoji press"));
        undo.run();
        co_return emojiNotInRecents(emoji);
    }
    a->activate(picker->ownerPid);
    {
        QCoro::Task<> waiting = suspendFor(t.afterPickerActivate);
        co_await waiting;
    }
    const bool large = picker->bounds.width >= t.largePickerWidth || picker->bounds.height >= t.largePickerHeight;
    const QString label = large ? QStringLiteral("Tab+Down+Return") : QStringLiteral("Down+Return");
    // Each key, then its wait; the large picker wants a Tab first.
    struct KeyStep {
        std::uint16_t key;
        std::chrono::milliseconds after;
    };
    std::vector<KeyStep> steps;
    if (large) steps.push_back({kKeyTab, t.afterPickerTab});
    steps.push_back({kKeyDownArrow, t.afterPickerDown});
    steps.push_back({kKeyReturn, t.afterPickerReturn});
    for (const KeyStep& step : steps) {
        if (!keyPress(step.key)) {
            const AutomationError lost = notFrontmost();
            undo.run();
            co_return lost;
        }
        QCoro::Task<> waiting = suspendFor(step.after);
        co_await waiting;
    }
    if (undo.stillOpen()) {
        logger.warning(QStringLiteral("Big picker probe: the picker is still open after Return; closing it"));
        WindowUndo closing = undo;
        closing.menus = false;
        closing.run();
    }
    logBanner(QStringLiteral("MessagesUIAutomation - EMOJI TAPBACK ") + action.toUpper() + QStringLiteral(" ") + emoji +
              QStringLiteral(" DISPATCHED (path B big-picker: ") + label +
              QStringLiteral(" after window activate, picker frame=") + rectText(picker->bounds) + QStringLiteral(")"));
    co_return std::nullopt;
}

QCoro::Task<AutomationResult> emojiOnWorker(Element bubble, QString emoji, QString action, bool bigPicker) {
    const AutomationTuning t = tuning();
    const OperationDeadline deadline(t.gestureTimeout);
    ax::accessibility()->setMessagingTimeout(t.elementCallTimeout);
    QCoro::Task<OpenedMenu> opening = rightClickBubble(bubble);
    const OpenedMenu opened = co_await opening;
    if (opened.error) co_return opened.error;
    WindowUndo undo;
    undo.app = opened.app;
    undo.menus = true;
    undo.minimumEscapes = 1;
    AutomationResult result;
    if (!bigPicker) {
        QCoro::Task<AutomationResult> pressing = paletteTapback(opened.app, emoji, action, undo);
        result = co_await pressing;
    } else {
        QCoro::Task<AutomationResult> picking = pickerTapback(opened.app, emoji, action, undo);
        result = co_await picking;
    }
    // Searches cut short by the deadline find nothing: that is a timeout, not a recents miss
    // (which would send the caller on to priming and the picker).
    if (result && OperationDeadline::expired())
        co_return error(AutomationError::Kind::timeout, QStringLiteral("tapback"));
    co_return result;
}

QCoro::Task<AutomationResult> sendEmojiOnWorker(QString chatGuid, std::optional<QString> displayName,
                                                QString targetText, QString emoji, QString action) {
    const AutomationTuning t = tuning();
    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - SENDING EMOJI TAPBACK"));
    logger.info(QStringLiteral("  chatGuid: ") + chatGuid);
    logger.info(QStringLiteral("  displayName: ") + displayName.value_or(QStringLiteral("nil")));
    logger.info(QStringLiteral("  emoji: ") + emoji);
    logger.info(QStringLiteral("  action: ") + action);
    logger.info(QStringLiteral("  target text: \"") +
                platform::text::leadingGraphemeClusters(targetText, t.quotedTextLength) + QStringLiteral("\""));
    logger.info(kSeparator);

    QCoro::Task<BubbleLocation> locating = locateTargetBubble(chatGuid, displayName, targetText, std::nullopt);
    const BubbleLocation first = co_await locating;
    if (!first.bubble) co_return first.error;

    QCoro::Task<AutomationResult> phaseOne = emojiOnWorker(*first.bubble, emoji, action, false);
    const AutomationResult one = co_await phaseOne;
    if (!one || !isEmojiNotInRecents(*one)) co_return one;

    logger.info(QStringLiteral("Path A miss for ") + emoji +
                QStringLiteral(" — falling through to prime + big-picker (Phase 2)"));
    logBanner(QStringLiteral("MessagesUIAutomation - #140 PRIMING ") + emoji +
              QStringLiteral(" BEFORE BIG-PICKER OPEN"));
    if (!primeEmojiRecent(emoji, t.primeIterations, t.primeMinSuccesses, double(t.primeCallTimeout.count()) / 1000.0)) {
        logger.error(
            QStringLiteral("Prime did not reach the override threshold — aborting Phase 2 before keyboard "
                           "input to avoid applying the wrong glyph to the target bubble"));
        co_return emojiNotInRecents(emoji);
    }
    {
        QCoro::Task<> waiting = suspendFor(t.afterPrime);
        co_await waiting;
    }
    QCoro::Task<BubbleLocation> relocating = locateTargetBubble(chatGuid, displayName, targetText, std::nullopt);
    const BubbleLocation second = co_await relocating;
    if (!second.bubble) co_return second.error;
    QCoro::Task<AutomationResult> phaseTwo = emojiOnWorker(*second.bubble, emoji, action, true);
    const AutomationResult two = co_await phaseTwo;
    co_return two;
}

}  // namespace

std::optional<QString> tapbackButtonIdentifier(const QString& reactionType) {
    static const std::map<QString, QString> identifiers{
        {QStringLiteral("love"), QStringLiteral("heart")},
        {QStringLiteral("like"), QStringLiteral("thumbs_up")},
        {QStringLiteral("dislike"), QStringLiteral("thumbs_down")},
        {QStringLiteral("laugh"), QStringLiteral("ha_ha!")},
        {QStringLiteral("emphasize"), QStringLiteral("exclamation_mark")},
        {QStringLiteral("question"), QStringLiteral("question_mark")},
    };
    const auto it = identifiers.find(reactionType);
    if (it == identifiers.end()) return std::nullopt;
    return it->second;
}

AutomationError emojiNotInRecents(const QString& emoji) {
    return AutomationError{AutomationError::Kind::failedToFindUIElement,
                           kEmojiNotInRecents + QStringLiteral(": ") + emoji};
}

bool isEmojiNotInRecents(const AutomationError& e) {
    return e.kind == AutomationError::Kind::failedToFindUIElement && e.detail.startsWith(kEmojiNotInRecents);
}

bool isTapbackDetailsPalette(const Element& e) {
    return copyStringAttribute(e, QStringLiteral("AXSubrole")) == QLatin1String("AXInlinePalette") &&
           copyStringAttribute(e, QStringLiteral("AXTitle")) == QLatin1String("Tapback Details");
}

bool isAddEmojiButton(const Element& e) {
    if (copyStringAttribute(e, QStringLiteral("AXIdentifier")) == kAddEmojiIdentifier) return true;
    const QString description = copyStringAttribute(e, QStringLiteral("AXDescription")).value_or(QString()).toLower();
    for (const char* word : {"more emoji", "add custom", "emoji picker"})
        if (description.contains(QLatin1String(word))) return true;
    const QString title = copyStringAttribute(e, QStringLiteral("AXTitle")).value_or(QString()).toLower();
    for (const char* word : {"add emoji as tapback", "more emoji", "add custom", "emoji picker"})
        if (title.contains(QLatin1String(word))) return true;
    return false;
}

bool primeEmojiRecent(const QString& emoji, int iterations, int minSuccesses, double timeoutSeconds) {
    const auto runtime = recents::recencyRuntime();
    if (!runtime->loadFramework(kStickersFramework)) {
        logger.info(
            QStringLiteral("primeEmojiRecent: dlopen Stickers.framework failed — Apple may have moved the "
                           "framework; skipping prime"));
        return false;
    }
    if (!runtime->loadFramework(kRecencyFramework)) {
        logger.info(
            QStringLiteral("primeEmojiRecent: dlopen RecencyService failed — Apple may have moved the "
                           "framework; skipping prime"));
        return false;
    }
    const std::shared_ptr<recents::RecencyObject> facade =
        runtime->classIsObjectSubclass(kFacadeClass) ? runtime->makeInstance(kFacadeClass) : nullptr;
    if (!facade) {
        logger.info(
            QStringLiteral("primeEmojiRecent: _STKImageGlyphRecencyObjCFacade not found — Apple may have "
                           "renamed the class; skipping prime"));
        return false;
    }
    if (!facade->respondsToSelector(kDidUseEmoji)) {
        logger.info(
            QStringLiteral("primeEmojiRecent: didUseEmoji:completionHandler: selector not present; skipping prime"));
        return false;
    }
    if (!facade->hasMethodImplementation(kDidUseEmoji)) {
        logger.info(QStringLiteral("primeEmojiRecent: method IMP for ") + kDidUseEmoji +
                    QStringLiteral(" is nil; skipping prime"));
        return false;
    }
    if (iterations < 1) return false;

    // The completion may come late, after the wait gave up, or never: its box is shared, so a late
    // call only signals a wait nobody is in any more.
    struct Box {
        std::mutex mutex;
        std::condition_variable done;
        bool called = false;
        std::optional<QString> error;
    };
    const auto timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    int successes = 0;
    std::optional<QString> lastError;
    for (int i = 1; i <= iterations; ++i) {
        auto box = std::make_shared<Box>();
        facade->didUseEmoji(emoji, [box](std::optional<QString> error) {
            std::lock_guard lock(box->mutex);
            box->error = std::move(error);
            box->called = true;
            box->done.notify_all();
        });
        std::unique_lock lock(box->mutex);
        if (!box->done.wait_for(lock, timeout, [&] { return box->called; })) {
            logger.error(QStringLiteral("primeEmojiRecent: iter ") + QString::number(i) +
                         QStringLiteral(" — stickersd XPC timed out (") + doubleText(timeoutSeconds) +
                         QStringLiteral("s); aborting after ") + QString::number(successes) + QStringLiteral("/") +
                         QString::number(iterations) + QStringLiteral(" successes"));
            return successes >= minSuccesses;
        }
        if (box->error) {
            logger.error(QStringLiteral("primeEmojiRecent: iter ") + QString::number(i) +
                         QStringLiteral(" — stickersd returned ") + *box->error);
            lastError = box->error;
        } else {
            ++successes;
        }
    }
    if (successes >= minSuccesses) {
        logger.info(QStringLiteral("primeEmojiRecent: ") + emoji + QStringLiteral(" primed ") +
                    QString::number(successes) + QStringLiteral("/") + QString::number(iterations) +
                    QStringLiteral("× via stickersd RecencyService"));
        return true;
    }
    logger.error(QStringLiteral("primeEmojiRecent: only ") + QString::number(successes) + QStringLiteral("/") +
                 QString::number(iterations) + QStringLiteral(" primes succeeded (need ≥") +
                 QString::number(minSuccesses) +
                 QStringLiteral(" to override chat-recent priority); treating as failure (last err: ") +
                 lastError.value_or(QStringLiteral("nil")) + QStringLiteral(")"));
    return false;
}

QCoro::Task<AutomationResult> performClassicTapbackGesture(Element bubble, QString tapbackId, QString reactionType,
                                                           QString action) {
    QFuture<AutomationResult> running = AutomationWorker::shared().runTask<AutomationResult>(
        [=]() { return classicOnWorker(bubble, tapbackId, reactionType, action); });
    AutomationResult result = co_await running;
    co_return result;
}

QCoro::Task<AutomationResult> performEmojiTapbackGesture(Element bubble, QString emoji, QString action,
                                                         bool bigPicker) {
    QFuture<AutomationResult> running = AutomationWorker::shared().runTask<AutomationResult>(
        [=]() { return emojiOnWorker(bubble, emoji, action, bigPicker); });
    AutomationResult result = co_await running;
    co_return result;
}

QCoro::Task<AutomationResult> sendEmojiTapback(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                               QString emoji, QString action) {
    const QString glyph = emoji.trimmed();
    if (glyph.isEmpty())
        co_return AutomationError{AutomationError::Kind::failedToFindUIElement, QStringLiteral("emoji glyph (empty)")};
    QFuture<AutomationResult> running = AutomationWorker::shared().runTask<AutomationResult>(
        [=]() { return sendEmojiOnWorker(chatGuid, displayName, targetText, glyph, action); });
    AutomationResult result = co_await running;
    co_return result;
}

}  // namespace MessagesUIAutomation
