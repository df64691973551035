#include "sim/simulated_messages_app.h"

#include "sim/delivery_agent.h"
#include "sim/messages_database.h"
#include "sim/messages_window.h"
#include "sim/simulated_emoji_recents.h"
#include "sim/sticker_store_lock.h"

#include <QHash>

#include <mutex>
#include <thread>

namespace messages_sim {

namespace ax = platform::ax;
using ax::Element;
using ax::Point;
using ax::Rect;
using ax::Value;
using Clock = std::chrono::steady_clock;

namespace {

const QString kMessagesBundle = QStringLiteral("com.apple.MobileSMS");
const QString kMessagesUrl = QStringLiteral("file:///System/Applications/Messages.app/");

struct App {
    std::int64_t pid = 0;
    QString bundleIdentifier;
    QString name;
    bool isMessages = false;
    Rect windowFrame;  // decoys
    std::uint32_t windowNumber = 0;
};

QString describe(const Value& v) {
    if (const auto* s = std::get_if<QString>(&v)) return QStringLiteral("\"") + *s + QStringLiteral("\"");
    if (const auto* b = std::get_if<bool>(&v)) return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto* d = std::get_if<double>(&v)) return QString::number(*d);
    return QStringLiteral("?");
}

}  // namespace

struct SimulatedMessagesApp::State {
    mutable std::mutex mutex;
    AppOptions options;
    MessagesWindow window{&options};
    std::vector<App> apps;
    std::int64_t nextPid = 4100;
    std::uint32_t nextWindowNumber = 200;
    std::int64_t frontmost = 0;
    std::optional<std::pair<std::int64_t, Clock::time_point>> pendingActivation;
    std::optional<std::pair<std::int64_t, int>> stealAfter;  // pid, events still to be delivered before it
    QHash<QString, int> failingAttributes;
    QHash<QString, int> failingActions;
    QList<QVariantMap> extraWindows;
    bool windowListAvailable = true;
    std::vector<LoggedEvent> log;
    QHash<std::int64_t, int> received;
    QStringList openedUrls;
    int openCalls = 0;
    QHash<QString, std::uint64_t> ids;
    QHash<std::uint64_t, QString> keys;
    std::uint64_t nextId = 1;
    std::chrono::milliseconds messagingTimeout{std::chrono::seconds(6)};
    QList<ax::PasteboardItem> pasteboard;
    std::int64_t changeCount = 0;
    Point cursor;
    std::shared_ptr<SimulatedEmojiRecents> recents;
    // Moves sent rows to their later state when it falls due (no process of its own).
    DeliveryAgent deliveries;
    std::unique_ptr<StickerStoreLock> stickerStoreLock;

    const App* app(std::int64_t pid) const {
        for (const App& a : apps)
            if (a.pid == pid) return &a;
        return nullptr;
    }
    std::int64_t messagesPid() const {
        for (const App& a : apps)
            if (a.isMessages) return a.pid;
        return 0;
    }
    QString appName(std::int64_t pid) const {
        const App* a = app(pid);
        return a ? a->name : QString();
    }
    void settle() {
        if (pendingActivation && Clock::now() >= pendingActivation->second) {
            if (app(pendingActivation->first)) frontmost = pendingActivation->first;
            pendingActivation.reset();
        }
    }
    // After a posted event was delivered: a scheduled focus theft happens now.
    void afterEvent() {
        if (stealAfter && --stealAfter->second <= 0) {
            if (app(stealAfter->first)) frontmost = stealAfter->first;
            stealAfter.reset();
        }
    }
    std::int64_t startMessages() {
        if (const std::int64_t pid = messagesPid()) return pid;
        const std::int64_t pid = nextPid++;
        apps.push_back(App{pid, kMessagesBundle, QStringLiteral("Messages"), true, {}, 101});
        window.refresh(true);
        return pid;
    }
    Element element(std::int64_t pid, const QString& key) {
        auto it = ids.constFind(key);
        std::uint64_t id = 0;
        if (it == ids.constEnd()) {
            id = nextId++;
            ids.insert(key, id);
            keys.insert(id, key);
        } else {
            id = *it;
        }
        return Element{pid, id};
    }
    // The key of a Messages element, or of a decoy's ("decoy:<pid>:app" / ":window").
    std::optional<QString> keyOf(const Element& e) const {
        const auto it = keys.constFind(e.id);
        if (it == keys.constEnd()) return std::nullopt;
        return *it;
    }
    bool isWindowElement(const Element& e) const { return e.pid != 0 && e.pid == messagesPid(); }
    void record(LoggedEvent event) {
        event.frontmost = appName(frontmost);
        event.focus = window.focusKey();
        event.at = Clock::now();
        if (event.receiverPid) received[event.receiverPid] += 1;
        log.push_back(std::move(event));
    }
    // The application whose window is topmost at a point: the frontmost one's windows first.
    std::int64_t ownerAt(Point p) const {
        auto covers = [&](const App& a) { return a.isMessages ? window.contains(p) : a.windowFrame.contains(p); };
        if (const App* front = app(frontmost); front && covers(*front)) return front->pid;
        for (const App& a : apps)
            if (covers(a)) return a.pid;
        return 0;
    }
};

SimulatedMessagesApp::SimulatedMessagesApp(AppOptions options) : m_state(std::make_shared<State>()) {
    std::lock_guard lock(m_state->mutex);
    m_state->options = options;
    for (int i = 0; i < options.instances; ++i) {
        const std::int64_t pid = m_state->nextPid++;
        m_state->apps.push_back(
            App{pid, kMessagesBundle, QStringLiteral("Messages"), i == 0, {}, std::uint32_t(101 + i)});
    }
    m_state->window.refresh(true);
}

SimulatedMessagesApp::~SimulatedMessagesApp() = default;

// --- Control ---

void SimulatedMessagesApp::update(const std::function<void(AppOptions&)>& change) {
    std::lock_guard lock(m_state->mutex);
    change(m_state->options);
    m_state->window.refresh(true);
}

std::int64_t SimulatedMessagesApp::messagesPid() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->messagesPid();
}

std::int64_t SimulatedMessagesApp::addDecoyApplication(const QString& name, const QString& bundleIdentifier,
                                                       Rect frame) {
    std::lock_guard lock(m_state->mutex);
    const std::int64_t pid = m_state->nextPid++;
    m_state->apps.push_back(App{pid, bundleIdentifier, name, false, frame, m_state->nextWindowNumber++});
    return pid;
}

void SimulatedMessagesApp::bringToFront(std::int64_t pid) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->app(pid)) m_state->frontmost = pid;
}

void SimulatedMessagesApp::stealFocusAfterEvents(std::int64_t pid, int count) {
    std::lock_guard lock(m_state->mutex);
    m_state->stealAfter = std::make_pair(pid, count);
}

void SimulatedMessagesApp::failAttribute(const QString& attribute, int code) {
    std::lock_guard lock(m_state->mutex);
    if (code == 0) m_state->failingAttributes.remove(attribute);
    else m_state->failingAttributes.insert(attribute, code);
}

void SimulatedMessagesApp::failAction(const QString& action, int code) {
    std::lock_guard lock(m_state->mutex);
    if (code == 0) m_state->failingActions.remove(action);
    else m_state->failingActions.insert(action, code);
}

void SimulatedMessagesApp::addWindowDescription(const QVariantMap& description) {
    std::lock_guard lock(m_state->mutex);
    m_state->extraWindows << description;
}

void SimulatedMessagesApp::setWindowListAvailable(bool available) {
    std::lock_guard lock(m_state->mutex);
    m_state->windowListAvailable = available;
}

bool SimulatedMessagesApp::openConversation(const QString& chatGuid) {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.openConversation(chatGuid);
}

void SimulatedMessagesApp::holdStickerStoreLock(std::chrono::milliseconds duration) {
    auto holder = std::make_unique<StickerStoreLock>(stickersDatabasePath(), duration);
    holder->waitUntilTaken();
    std::unique_ptr<StickerStoreLock> previous;
    {
        std::lock_guard lock(m_state->mutex);
        previous = std::move(m_state->stickerStoreLock);
        m_state->stickerStoreLock = std::move(holder);
    }
}

void SimulatedMessagesApp::refresh() {
    std::lock_guard lock(m_state->mutex);
    m_state->window.refresh(true);
}

std::vector<LoggedEvent> SimulatedMessagesApp::events() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

void SimulatedMessagesApp::clearEvents() {
    std::lock_guard lock(m_state->mutex);
    m_state->log.clear();
    m_state->received.clear();
}

int SimulatedMessagesApp::eventsReceivedBy(std::int64_t pid) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received.value(pid);
}

std::optional<QString> SimulatedMessagesApp::openConversationGuid() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.openGuid();
}

QString SimulatedMessagesApp::openConversationName() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.openName();
}

QString SimulatedMessagesApp::composeText() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.draft();
}

QString SimulatedMessagesApp::searchText() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.search();
}

QString SimulatedMessagesApp::focusedElement() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.focusKey();
}

bool SimulatedMessagesApp::contextMenuOpen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.menuOpen();
}

bool SimulatedMessagesApp::stickerPickerOpen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.stickerPickerOpen();
}

QStringList SimulatedMessagesApp::openSurfaces() const {
    std::lock_guard lock(m_state->mutex);
    m_state->window.settleGestures();
    return m_state->window.openSurfaces();
}

std::shared_ptr<platform::emoji_recents::RecencyRuntime> SimulatedMessagesApp::emojiRecents() {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->recents) {
        const std::weak_ptr<State> weak = m_state;
        m_state->recents = std::make_shared<SimulatedEmojiRecents>(
            SimulatedEmojiRecents::Hooks{[weak] {
                                             const auto state = weak.lock();
                                             if (!state) return GestureOptions{};
                                             std::lock_guard lock(state->mutex);
                                             return state->options.gestures;
                                         },
                                         [weak](const QString& emoji) {
                                             const auto state = weak.lock();
                                             if (!state) return;
                                             std::lock_guard lock(state->mutex);
                                             state->window.recordEmojiUse(emoji);
                                         }});
    }
    return m_state->recents;
}

int SimulatedMessagesApp::emojiRecentsCalls() const {
    std::shared_ptr<SimulatedEmojiRecents> recents;
    {
        std::lock_guard lock(m_state->mutex);
        recents = m_state->recents;
    }
    return recents ? recents->calls() : 0;
}

int SimulatedMessagesApp::emojiUses(const QString& emoji) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.emojiUses(emoji);
}

QStringList SimulatedMessagesApp::openedUrls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->openedUrls;
}

int SimulatedMessagesApp::openApplicationCalls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->openCalls;
}

std::optional<Element> SimulatedMessagesApp::bubbleElement(std::int64_t messageRowId) {
    std::lock_guard lock(m_state->mutex);
    const QString key = QStringLiteral("bubble:%1").arg(messageRowId);
    if (!m_state->messagesPid() || !m_state->window.node(key)) return std::nullopt;
    return m_state->element(m_state->messagesPid(), key);
}

int SimulatedMessagesApp::firstVisibleBubble() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.firstVisible();
}

int SimulatedMessagesApp::transcriptLength() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->window.transcriptLength();
}

// --- Trust, system, workspace ---

bool SimulatedMessagesApp::isProcessTrusted() {
    std::lock_guard lock(m_state->mutex);
    return m_state->options.trusted;
}

ax::OsVersion SimulatedMessagesApp::operatingSystemVersion() {
    std::lock_guard lock(m_state->mutex);
    return m_state->options.osVersion;
}

std::vector<ax::RunningApplication> SimulatedMessagesApp::runningApplications(const QString& bundleIdentifier) {
    std::lock_guard lock(m_state->mutex);
    std::vector<ax::RunningApplication> out;
    for (const App& a : m_state->apps)
        if (a.bundleIdentifier == bundleIdentifier) out.push_back({a.pid, a.bundleIdentifier, a.name});
    return out;
}

std::optional<ax::RunningApplication> SimulatedMessagesApp::frontmostApplication() {
    std::lock_guard lock(m_state->mutex);
    m_state->settle();
    const App* a = m_state->app(m_state->frontmost);
    if (!a) return std::nullopt;
    return ax::RunningApplication{a->pid, a->bundleIdentifier, a->name};
}

std::optional<QString> SimulatedMessagesApp::applicationUrl(const QString& bundleIdentifier) {
    std::lock_guard lock(m_state->mutex);
    if (bundleIdentifier == kMessagesBundle) {
        if (!m_state->options.installed) return std::nullopt;
        return kMessagesUrl;
    }
    for (const App& a : m_state->apps)
        if (a.bundleIdentifier == bundleIdentifier)
            return QStringLiteral("file:///Applications/") + a.name + QStringLiteral(".app/");
    return std::nullopt;
}

void SimulatedMessagesApp::openApplication(const QString& applicationUrl, bool activates,
                                           ax::OpenCompletion completion) {
    std::shared_ptr<State> state = m_state;
    AppOptions options;
    {
        std::lock_guard lock(state->mutex);
        ++state->openCalls;
        state->record({LoggedEvent::Kind::openApplication, applicationUrl, {}, {}, {}, 0, 0});
        options = state->options;
        if (applicationUrl != kMessagesUrl || !options.installed) {
            std::thread([completion] {
                if (completion) completion(std::nullopt, QStringLiteral("The application could not be found."));
            }).detach();
            return;
        }
        // A late or missing completion does not keep the application from starting.
        if (options.launch != AppOptions::Launch::onTime && options.launch != AppOptions::Launch::error &&
            options.launchStartsApp) {
            const std::int64_t pid = state->startMessages();
            if (activates) state->frontmost = pid;
        }
    }
    if (options.launch == AppOptions::Launch::never) return;
    std::thread([state, options, activates, completion] {
        std::this_thread::sleep_for(options.launchLatency);
        std::optional<ax::RunningApplication> record;
        std::optional<QString> error;
        {
            std::lock_guard lock(state->mutex);
            if (options.launch == AppOptions::Launch::error) {
                error = QStringLiteral("The application could not be launched.");
            } else {
                if (options.launchStartsApp) {
                    const std::int64_t pid = state->startMessages();
                    if (activates) state->frontmost = pid;
                }
                if (const std::int64_t pid = state->messagesPid())
                    record = ax::RunningApplication{pid, kMessagesBundle, QStringLiteral("Messages")};
            }
        }
        if (completion) completion(record, error);
    }).detach();
}

bool SimulatedMessagesApp::activate(std::int64_t pid) {
    std::lock_guard lock(m_state->mutex);
    m_state->settle();
    const App* a = m_state->app(pid);
    m_state->record({LoggedEvent::Kind::activate, a ? a->name : QStringLiteral("?"), {}, {}, {}, 0, 0});
    if (!a) return false;
    if (a->isMessages && m_state->options.activationRefused) return false;
    if (a->isMessages && m_state->options.activationDelay.count() > 0) {
        m_state->pendingActivation = std::make_pair(pid, Clock::now() + m_state->options.activationDelay);
        return true;
    }
    m_state->frontmost = pid;
    return true;
}

bool SimulatedMessagesApp::openUrl(const QString& text) {
    std::lock_guard lock(m_state->mutex);
    m_state->openedUrls << text;
    m_state->record({LoggedEvent::Kind::openUrl, text, {}, {}, {}, 0, 0});
    if (!text.startsWith(QLatin1String("imessage:"))) return false;
    if (m_state->options.urlOpeningIgnored) return true;
    const std::int64_t pid = m_state->startMessages();
    m_state->frontmost = pid;
    const QString prefix = QStringLiteral("imessage://");
    if (!text.startsWith(prefix)) return true;
    m_state->window.openAddress(QUrl::fromPercentEncoding(text.mid(prefix.size()).toUtf8()));
    return true;
}

// --- Element tree ---

Element SimulatedMessagesApp::applicationElement(std::int64_t pid) {
    std::lock_guard lock(m_state->mutex);
    const App* a = m_state->app(pid);
    if (!a) return Element{pid, 0};
    if (a->isMessages) {
        m_state->window.refresh();
        return m_state->element(pid, MessagesWindow::rootKey());
    }
    return m_state->element(pid, QStringLiteral("decoy:%1:app").arg(pid));
}

void SimulatedMessagesApp::setMessagingTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_state->mutex);
    m_state->messagingTimeout = timeout;
}

bool SimulatedMessagesApp::elementCallDelay() {
    std::chrono::milliseconds latency;
    bool hang = false;
    {
        std::lock_guard lock(m_state->mutex);
        latency = m_state->options.callLatency;
        hang = m_state->options.callsHang;
        if (hang) latency = m_state->messagingTimeout;
    }
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    return !hang;
}

int SimulatedMessagesApp::copyAttribute(const Element& element, const QString& attribute, Value* value) {
    if (!elementCallDelay()) return ax::kCannotComplete;
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::optional<QString> key = s.keyOf(element);
    if (!key || !s.app(element.pid)) return ax::kInvalidUIElement;
    if (const int code = s.failingAttributes.value(attribute)) return code;
    if (!s.isWindowElement(element)) {
        // A decoy: an application with one window, or another instance of Messages with none.
        const bool isApp = key->endsWith(QLatin1String(":app"));
        const App* a = s.app(element.pid);
        if (attribute == QLatin1String("AXRole")) {
            *value = isApp ? QStringLiteral("AXApplication") : QStringLiteral("AXWindow");
        } else if (attribute == QLatin1String("AXTitle")) {
            *value = a->name;
        } else if (attribute == QLatin1String("AXChildren")) {
            std::vector<Element> children;
            if (isApp && !a->isMessages)
                children.push_back(s.element(element.pid, QStringLiteral("decoy:%1:window").arg(element.pid)));
            *value = children;
        } else {
            return ax::kAttributeUnsupported;
        }
        return ax::kSuccess;
    }
    if (*key == MessagesWindow::rootKey() && attribute == QLatin1String("AXChildren")) s.window.refresh();
    const WindowNode* n = s.window.node(*key);
    if (!n) return ax::kInvalidUIElement;
    if (attribute == QLatin1String("AXChildren")) {
        std::vector<Element> children;
        for (const QString& child : n->children) children.push_back(s.element(element.pid, child));
        *value = children;
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXPosition")) {
        *value = Point{n->frame.x, n->frame.y};
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXSize")) {
        *value = ax::Size{n->frame.width, n->frame.height};
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXFocusedUIElement") && *key == MessagesWindow::rootKey()) {
        const QString focus = s.window.focusKey();
        if (focus.isEmpty() || !s.window.node(focus)) return ax::kNoValue;
        *value = s.element(element.pid, focus);
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXFocused")) {
        *value = (*key == s.window.focusKey());
        return ax::kSuccess;
    }
    const auto it = n->attributes.constFind(attribute);
    if (it == n->attributes.constEnd()) return ax::kAttributeUnsupported;
    *value = *it;
    return ax::kSuccess;
}

int SimulatedMessagesApp::setAttribute(const Element& element, const QString& attribute, const Value& value) {
    if (!elementCallDelay()) return ax::kCannotComplete;
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::optional<QString> key = s.keyOf(element);
    LoggedEvent event{LoggedEvent::Kind::setAttribute,
                      attribute + QStringLiteral("=") + describe(value),
                      {},
                      {},
                      key.value_or(QStringLiteral("?")),
                      element.pid,
                      0};
    if (!key || !s.app(element.pid)) {
        event.result = ax::kInvalidUIElement;
    } else if (const int code = s.failingAttributes.value(attribute)) {
        event.result = code;
    } else if (!s.isWindowElement(element)) {
        event.result = ax::kAttributeUnsupported;
    } else {
        event.result = s.window.set(*key, attribute, value);
    }
    const int result = event.result;
    s.record(std::move(event));
    return result;
}

int SimulatedMessagesApp::copyActionNames(const Element& element, QStringList* names) {
    if (!elementCallDelay()) return ax::kCannotComplete;
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    const std::optional<QString> key = s.keyOf(element);
    if (!key || !s.app(element.pid)) return ax::kInvalidUIElement;
    if (!s.isWindowElement(element)) {
        *names = {};
        return ax::kSuccess;
    }
    const WindowNode* n = s.window.node(*key);
    if (!n) return ax::kInvalidUIElement;
    *names = n->actions;
    return ax::kSuccess;
}

int SimulatedMessagesApp::performAction(const Element& element, const QString& action) {
    if (!elementCallDelay()) return ax::kCannotComplete;
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::optional<QString> key = s.keyOf(element);
    LoggedEvent event{LoggedEvent::Kind::action, action, {}, {}, key.value_or(QStringLiteral("?")), element.pid, 0};
    if (!key || !s.app(element.pid)) {
        event.result = ax::kInvalidUIElement;
    } else if (const int code = s.failingActions.value(action)) {
        event.result = code;
    } else if (!s.isWindowElement(element)) {
        event.result = ax::kActionUnsupported;
    } else {
        event.result = s.window.perform(*key, action);
    }
    const int result = event.result;
    s.record(std::move(event));
    return result;
}

int SimulatedMessagesApp::elementAtPosition(Point point, Element* element) {
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::int64_t owner = s.ownerAt(point);
    if (!owner) return ax::kNoValue;
    if (owner == s.messagesPid()) {
        const std::optional<QString> hit = s.window.hitTest(point);
        if (!hit) return ax::kNoValue;
        *element = s.element(owner, *hit);
        return ax::kSuccess;
    }
    *element = s.element(owner, QStringLiteral("decoy:%1:window").arg(owner));
    return ax::kSuccess;
}

// --- Events ---

void SimulatedMessagesApp::postKeyboardEvent(const ax::KeyboardEvent& event) {
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::int64_t receiver = s.frontmost;
    LoggedEvent logged;
    if (event.unicode.isEmpty()) {
        logged.kind = LoggedEvent::Kind::key;
        logged.what = QStringLiteral("key %1 %2 flags=0x%3")
                          .arg(event.virtualKey)
                          .arg(event.keyDown ? QStringLiteral("down") : QStringLiteral("up"))
                          .arg(event.flags, 0, 16);
    } else {
        logged.kind = LoggedEvent::Kind::unicode;
        logged.what = QStringLiteral("unicode \"") + event.unicode + QStringLiteral("\"");
    }
    logged.target = s.appName(receiver);
    logged.receiverPid = receiver;
    s.record(logged);
    if (receiver && receiver == s.messagesPid() && event.keyDown) deliverKey(s, event);
    s.afterEvent();
}

void SimulatedMessagesApp::deliverKey(State& s, const ax::KeyboardEvent& event) {
    if (!event.unicode.isEmpty()) {
        s.window.typed(event.unicode);
    } else if (event.virtualKey == 9 && (event.flags & ax::kCommandFlag)) {
        if (!s.pasteboard.isEmpty()) {
            if (const auto glyph = platform::glyph::glyphFromItem(s.pasteboard.first())) {
                s.window.pasteGlyph(*glyph);
                return;
            }
        }
        QString pasted;
        if (!s.pasteboard.isEmpty()) {
            const ax::PasteboardItem& item = s.pasteboard.first();
            pasted = item.contains(QStringLiteral("public.utf8-plain-text"))
                         ? QString::fromUtf8(item.value(QStringLiteral("public.utf8-plain-text")))
                         : QString(QChar(0xFFFC));
        }
        s.window.paste(pasted);
    } else {
        s.window.keyDown(event.virtualKey, event.flags);
    }
}

void SimulatedMessagesApp::postMouseEvent(const ax::MouseEvent& event) {
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    s.settle();
    const std::int64_t owner = s.ownerAt(event.location);
    static const char* names[] = {"left-down", "left-up", "right-down", "right-up", "moved"};
    LoggedEvent logged{LoggedEvent::Kind::mouse,
                       QStringLiteral("%1 at (%2,%3) clicks=%4")
                           .arg(QLatin1String(names[int(event.type)]))
                           .arg(event.location.x)
                           .arg(event.location.y)
                           .arg(event.clickState),
                       {},
                       {},
                       {},
                       owner,
                       0};
    if (owner == s.messagesPid()) {
        logged.target = s.window.hitTest(event.location).value_or(QString());
    } else if (owner) {
        logged.target = s.appName(owner);
    }
    s.record(logged);
    s.cursor = event.location;
    if (owner && owner == s.messagesPid() && event.type == ax::MouseEventType::rightMouseUp)
        s.window.rightClick(event.location);
    if (owner && owner == s.messagesPid() && event.type == ax::MouseEventType::leftMouseUp && event.clickState == 2)
        s.window.doubleClick(event.location);
    s.afterEvent();
}

void SimulatedMessagesApp::warpMouseCursor(Point point) {
    std::lock_guard lock(m_state->mutex);
    m_state->cursor = point;
    m_state->record({LoggedEvent::Kind::warp, QStringLiteral("(%1,%2)").arg(point.x).arg(point.y), {}, {}, {}, 0, 0});
}

// --- Window list ---

std::optional<QList<QVariantMap>> SimulatedMessagesApp::copyWindowList(std::uint32_t) {
    std::lock_guard lock(m_state->mutex);
    State& s = *m_state;
    if (!s.windowListAvailable) return std::nullopt;
    auto describeWindow = [](std::uint32_t number, const QString& owner, std::int64_t pid, int layer, Rect r) {
        return QVariantMap{{QString::fromLatin1(ax::kWindowNumber), qlonglong(number)},
                           {QString::fromLatin1(ax::kWindowOwnerName), owner},
                           {QString::fromLatin1(ax::kWindowOwnerPID), qlonglong(pid)},
                           {QString::fromLatin1(ax::kWindowLayer), layer},
                           {QString::fromLatin1(ax::kWindowBounds), QVariantMap{{QStringLiteral("X"), r.x},
                                                                                {QStringLiteral("Y"), r.y},
                                                                                {QStringLiteral("Width"), r.width},
                                                                                {QStringLiteral("Height"), r.height}}},
                           {QString::fromLatin1(ax::kWindowAlpha), 1.0}};
    };
    QList<QVariantMap> out;
    if (const std::int64_t pid = s.messagesPid()) {
        if (const auto picker = s.window.stickerPickerWindow())
            out << describeWindow(picker->first, QStringLiteral("Messages"), pid, 101, picker->second);
        if (const auto menu = s.window.contextMenuFrame())
            out << describeWindow(102, QStringLiteral("Messages"), pid, 101, *menu);
        out << describeWindow(101, QStringLiteral("Messages"), pid, 0, s.window.frame());
        s.window.settleGestures();
        for (const MessagesWindow::ExtraWindow& w : s.window.extraWindows())
            out << describeWindow(w.number, QStringLiteral("Messages"), pid, w.layer, w.frame);
    }
    for (const App& a : s.apps)
        if (!a.isMessages && a.windowFrame.width > 0)
            out << describeWindow(a.windowNumber, a.name, a.pid, 0, a.windowFrame);
    out << s.extraWindows;
    return out;
}

// --- Pasteboard ---

std::int64_t SimulatedMessagesApp::pasteboardChangeCount() {
    std::lock_guard lock(m_state->mutex);
    return m_state->changeCount;
}

std::int64_t SimulatedMessagesApp::clearPasteboard() {
    std::lock_guard lock(m_state->mutex);
    m_state->pasteboard.clear();
    return ++m_state->changeCount;
}

bool SimulatedMessagesApp::writePasteboard(const QList<ax::PasteboardItem>& items) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->options.pasteboardRefusesWrites) return false;
    m_state->pasteboard << items;
    ++m_state->changeCount;
    return true;
}

QList<ax::PasteboardItem> SimulatedMessagesApp::pasteboardItems() {
    std::lock_guard lock(m_state->mutex);
    return m_state->pasteboard;
}

}  // namespace messages_sim
