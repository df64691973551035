#include "messages/automation/ax_primitives.h"

#include "logging/log_text.h"
#include "logging/scribe_center.h"

#include <QDeadlineTimer>
#include <QTextBoundaryFinder>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

AutomationTuning g_tuning;

std::optional<QDeadlineTimer> g_deadline;

std::optional<std::vector<Element>> children(ax::Accessibility& a, const Element& element) {
    ax::Value value;
    if (a.copyAttribute(element, QStringLiteral("AXChildren"), &value) != ax::kSuccess) return std::nullopt;
    if (const auto* list = std::get_if<std::vector<Element>>(&value)) return *list;
    return std::nullopt;
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

bool postKeyPair(ax::EventSource source, std::uint16_t keyCode, std::uint64_t flags) {
    const auto a = ax::accessibility();
    if (!messagesIsFrontmost()) return false;
    a->postKeyboardEvent({source, keyCode, true, flags, {}});
    a->postKeyboardEvent({source, keyCode, false, flags, {}});
    return true;
}

}  // namespace

const AutomationTuning& tuning() {
    // Read from automation jobs only, which run one at a time; tests set it between them.
    return g_tuning;
}

void setTuning(const AutomationTuning& t) {
    // Between automation jobs only (the app at start, tests between cases).
    g_tuning = t;
    ax::accessibility()->setMessagingTimeout(t.elementCallTimeout);
}

OperationDeadline::OperationDeadline(std::chrono::milliseconds timeout) : m_previous(g_deadline) {
    // An operation inside another ends no later than the outer one.
    QDeadlineTimer mine(timeout);
    if (m_previous && m_previous->deadlineNSecs() < mine.deadlineNSecs()) mine = *m_previous;
    g_deadline = mine;
}

OperationDeadline::~OperationDeadline() { g_deadline = m_previous; }

bool OperationDeadline::expired() { return g_deadline && g_deadline->hasExpired(); }

std::optional<Element> findElement(const Element& root, const Predicate& predicate) {
    const auto a = ax::accessibility();
    const int depthLimit = tuning().searchDepthLimit;
    std::int64_t budget = tuning().searchElementLimit;
    std::unordered_set<Element> seen;
    std::vector<std::pair<Element, int>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        if (!seen.insert(element).second) continue;  // a cycle in the tree
        if (--budget < 0 || OperationDeadline::expired()) return std::nullopt;
        if (predicate(element)) return element;
        if (depth + 1 >= depthLimit) continue;
        const auto kids = children(*a, element);
        if (!kids) continue;
        for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
    return std::nullopt;
}

std::optional<Element> findMenuItem(const Element& root, const QString& identifier) {
    return findElement(root, [&](const Element& e) {
        if (copyStringAttribute(e, QStringLiteral("AXRole")) != QLatin1String("AXMenuItem")) return false;
        const auto id = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
        return id && *id == identifier;
    });
}

void walkTree(const Element& element, int maxDepth, int depth, const Visitor& visitor) {
    const auto a = ax::accessibility();
    std::int64_t budget = tuning().searchElementLimit;
    std::unordered_set<Element> seen;
    std::vector<std::pair<Element, int>> stack{{element, depth}};
    while (!stack.empty()) {
        const auto [current, level] = stack.back();
        stack.pop_back();
        if (level >= maxDepth) continue;
        if (!seen.insert(current).second) continue;
        if (--budget < 0 || OperationDeadline::expired()) return;
        ++elementsVisited;
        if (!visitor(current, level)) continue;
        ++ipcCalls;
        const auto kids = children(*a, current);
        if (!kids) continue;
        for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(*it, level + 1);
    }
}

std::optional<QString> copyStringAttribute(const Element& element, const QString& attribute) {
    ++ipcCalls;
    ax::Value value;
    if (ax::accessibility()->copyAttribute(element, attribute, &value) != ax::kSuccess) return std::nullopt;
    if (const auto* text = std::get_if<QString>(&value)) return *text;
    return std::nullopt;
}

bool performAction(const Element& element, const QString& action) {
    const auto a = ax::accessibility();
    QStringList names;
    if (a->copyActionNames(element, &names) != ax::kSuccess) return false;
    if (!names.contains(action)) {
        logger.warning(QStringLiteral("MessagesUIAutomation - Action ") + action +
                       QStringLiteral(" not supported. Available: ") + quotedList(names));
        return false;
    }
    const int result = a->performAction(element, action);
    if (result != ax::kSuccess) {
        logger.warning(QStringLiteral("MessagesUIAutomation - Action ") + action +
                       QStringLiteral(" failed with error: ") + QString::number(result));
        return false;
    }
    logger.info(QStringLiteral("MessagesUIAutomation - Performed action ") + action + QStringLiteral(" successfully"));
    return true;
}

bool messagesIsFrontmost() {
    const auto front = ax::accessibility()->frontmostApplication();
    return front && front->bundleIdentifier == kMessagesBundleIdentifier;
}

bool keyPress(std::uint16_t keyCode, std::uint64_t flags) {
    return postKeyPair(ax::EventSource::hidSystemState, keyCode, flags);
}

bool keyPress(std::uint16_t keyCode) { return postKeyPair(ax::EventSource::combinedSessionState, keyCode, 0); }

bool typeText(const QString& text) {
    if (hasControlCharacter(text)) return false;
    const auto a = ax::accessibility();
    const std::chrono::milliseconds pause = tuning().typingPause;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = graphemes.toNextBoundary();
        if (end <= start) end = text.size();
        // Checked before every character: an application that takes the focus while we type
        // gets none of what follows.
        if (!messagesIsFrontmost()) return false;
        a->postKeyboardEvent({ax::EventSource::hidSystemState, 0, true, 0, text.mid(start, end - start)});
        a->postKeyboardEvent({ax::EventSource::hidSystemState, 0, false, 0, {}});
        std::this_thread::sleep_for(pause);
        start = end;
    }
    return true;
}

bool rightClick(double x, double y) {
    const auto a = ax::accessibility();
    const ax::Point point{x, y};
    Element hit;
    if (a->elementAtPosition(point, &hit) != ax::kSuccess) return false;
    bool ours = false;
    for (const auto& app : a->runningApplications(kMessagesBundleIdentifier)) ours = ours || app.pid == hit.pid;
    if (!ours) return false;
    a->postMouseEvent({ax::EventSource::hidSystemState, ax::MouseEventType::rightMouseDown, point, 1});
    std::this_thread::sleep_for(tuning().rightClickHold);
    a->postMouseEvent({ax::EventSource::hidSystemState, ax::MouseEventType::rightMouseUp, point, 1});
    return true;
}

std::optional<ax::Point> elementCenter(const Element& element) {
    const auto a = ax::accessibility();
    ax::Value position;
    if (a->copyAttribute(element, QStringLiteral("AXPosition"), &position) != ax::kSuccess) return std::nullopt;
    ax::Value size;
    if (a->copyAttribute(element, QStringLiteral("AXSize"), &size) != ax::kSuccess) return std::nullopt;
    const auto* p = std::get_if<ax::Point>(&position);
    const auto* s = std::get_if<ax::Size>(&size);
    if (!p || !s) return std::nullopt;
    return ax::Point{p->x + s->width / 2, p->y + s->height / 2};
}

std::optional<ax::RunningApplication> launchMessagesApp() {
    const auto a = ax::accessibility();
    const std::optional<QString> url = a->applicationUrl(kMessagesBundleIdentifier);
    if (!url) return std::nullopt;
    // The completion may run on any thread, after the wait below has given up: the box it writes
    // is shared and guarded, so a late completion never writes into a finished call.
    struct Box {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<ax::RunningApplication> app;
    };
    auto box = std::make_shared<Box>();
    a->openApplication(*url, true, [box](std::optional<ax::RunningApplication> app, std::optional<QString>) {
        std::lock_guard lock(box->mutex);
        box->app = std::move(app);
        box->finished = true;
        box->done.notify_all();
    });
    {
        std::unique_lock lock(box->mutex);
        box->done.wait_for(lock, tuning().launchTimeout, [&] { return box->finished; });
        if (box->finished && box->app) return box->app;
    }
    // Late, failed or without a record: Messages may be running all the same.
    const auto running = a->runningApplications(kMessagesBundleIdentifier);
    if (!running.empty()) return running.front();
    return std::nullopt;
}

std::optional<ax::RunningApplication> runningOrLaunchedMessagesApp() {
    const auto running = ax::accessibility()->runningApplications(kMessagesBundleIdentifier);
    if (!running.empty()) return running.front();
    return launchMessagesApp();
}

std::map<std::uint32_t, WindowSnapshot> windowListSnapshot(std::uint32_t options) {
    std::map<std::uint32_t, WindowSnapshot> out;
    const auto list = ax::accessibility()->copyWindowList(options);
    if (!list) return out;
    const double minAlpha = tuning().windowMinimumAlpha;
    const double minSide = tuning().windowMinimumSide;
    for (const QVariantMap& w : *list) {
        const std::uint32_t number = w.value(QString::fromLatin1(ax::kWindowNumber)).toUInt();
        WindowSnapshot s;
        const QVariant owner = w.value(QString::fromLatin1(ax::kWindowOwnerName));
        s.ownerName = owner.isValid() ? owner.toString() : QStringLiteral("?");
        s.ownerPid = w.value(QString::fromLatin1(ax::kWindowOwnerPID)).toLongLong();
        s.layer = w.value(QString::fromLatin1(ax::kWindowLayer)).toLongLong();
        const QVariantMap b = w.value(QString::fromLatin1(ax::kWindowBounds)).toMap();
        s.bounds = {b.value(QStringLiteral("X")).toDouble(), b.value(QStringLiteral("Y")).toDouble(),
                    b.value(QStringLiteral("Width")).toDouble(), b.value(QStringLiteral("Height")).toDouble()};
        const QVariant alpha = w.value(QString::fromLatin1(ax::kWindowAlpha));
        if (!alpha.isValid() || alpha.toDouble() <= minAlpha) continue;
        if (s.bounds.width <= minSide || s.bounds.height <= minSide) continue;
        out[number] = s;
    }
    return out;
}

QStringList hexCodepoints(const QString& text) {
    QStringList out;
    for (const char32_t scalar : text.toUcs4()) out << QString::number(quint32(scalar), 16).toUpper();
    return out;
}

namespace {

bool identifierIs(const Element& e, const char* identifier) {
    return copyStringAttribute(e, QStringLiteral("AXIdentifier")) == QLatin1String(identifier);
}

}  // namespace

bool isMainWindow(const Element& e) {
    const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
    const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
    return role == QLatin1String("AXWindow") && identifier == QLatin1String("SceneWindow");
}

bool isConversationTitle(const Element& e) { return identifierIs(e, "ConversationTitle"); }
bool isConversationList(const Element& e) { return identifierIs(e, "ConversationList"); }
bool isTranscriptCollectionView(const Element& e) { return identifierIs(e, "TranscriptCollectionView"); }
bool isMessageBodyField(const Element& e) { return identifierIs(e, "messageBodyField"); }

bool isSendButton(const Element& e) {
    const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
    const auto description = copyStringAttribute(e, QStringLiteral("AXDescription"));
    const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
    return role == QLatin1String("AXButton") &&
           (identifier == QLatin1String("sendButton") || description == QLatin1String("Send"));
}

std::optional<QString> currentConversationTitle(const Element& app) {
    if (const auto window = findElement(app, isMainWindow)) {
        const auto title = copyStringAttribute(*window, QStringLiteral("AXTitle"));
        if (title && !title->isEmpty() && *title != QLatin1String("Messages")) return title;
    }
    if (const auto titleElement = findElement(app, isConversationTitle))
        return copyStringAttribute(*titleElement, QStringLiteral("AXDescription"));
    return std::nullopt;
}

MenuItemFinder menuItemFinder(const QString& identifier) {
    auto found = std::make_shared<std::optional<Element>>();
    return {found, [found, identifier](const Element& e, int) {
                const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
                const auto id = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
                if (role == QLatin1String("AXMenuItem") && id == identifier) {
                    *found = e;
                    return false;
                }
                return true;
            }};
}

ElementCollector menuItemAndButtonCollector() {
    auto elements = std::make_shared<std::vector<Element>>();
    return {elements, [elements](const Element& e, int) {
                const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
                if (role == QLatin1String("AXMenuItem") || role == QLatin1String("AXButton")) elements->push_back(e);
                return true;
            }};
}

}  // namespace MessagesUIAutomation
