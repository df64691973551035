#pragma once
// The simulated Messages as an application on the other side of the Accessibility interface: its
// running instances and activation, its window as an element tree (sidebar, conversation title,
// search field, transcript, compose field), the events posted to it, the window list and the
// pasteboard. The window shows what chat.db holds, and what is typed and sent in it is written
// into chat.db by the same store the scripting writes with, so the scripting, the window and the
// database stay one state.
//
// Other applications can be added as decoys: they own windows and can take the focus, so tests
// can see whether an event reached an application other than Messages. Every posted event and
// every performed action or set attribute is written, in order, into one event log.

#include "platform/accessibility.h"
#include "platform/emoji_recents.h"
#include "sim/gesture_options.h"
#include "sim/sticker_picker.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace messages_sim {

struct AppOptions {
    bool trusted = true;
    platform::ax::OsVersion osVersion{15, 0, 0};
    // Whether Messages is installed (has an application URL).
    bool installed = true;
    // Running instances of Messages at start: 0, 1 or 2.
    int instances = 1;
    // How the completion of opening Messages arrives.
    enum class Launch { onTime, late, never, error };
    Launch launch = Launch::onTime;
    std::chrono::milliseconds launchLatency{50};
    // Whether opening Messages starts it (also when the completion is late or never comes).
    bool launchStartsApp = true;
    // activate() refuses, or takes effect only after a delay.
    bool activationRefused = false;
    std::chrono::milliseconds activationDelay{0};
    // The main window's AXTitle: the open conversation's name, always "Messages", or empty.
    enum class Title { conversationName, messages, empty };
    Title title = Title::conversationName;
    // imessage:// URLs are ignored.
    bool urlOpeningIgnored = false;
    // Bubbles the transcript exposes at once (a page).
    int pageSize = 8;
    // How long after a page scroll the tree shows the new page; std::nullopt: page scrolls are
    // accepted but never move it.
    std::optional<std::chrono::milliseconds> scrollLatency = std::chrono::milliseconds(0);
    bool sidebarPresent = true;
    // The conversation list's rows carry the chat GUID in their identifier ("ConversationRow-" +
    // GUID); without it a row has no identifier and only its name tells the chats apart.
    bool sidebarRowsCarryGuid = true;
    bool transcriptPresent = true;
    // Latency of every element call; calls that never answer (they fail after the messaging timeout).
    std::chrono::milliseconds callLatency{0};
    bool callsHang = false;
    // The pasteboard refuses writes.
    bool pasteboardRefusesWrites = false;
    // The context menu's item that opens the sticker picker (its identifier; empty: no such item),
    // and how the picker behaves.
    QString stickerMenuIdentifier = QStringLiteral("attach_sticker\u2026");
    PickerOptions stickerPicker;
    // The new-message view, the "+" menu and effects, the context menu's extras, the emoji picker
    // and the emoji-recents service.
    GestureOptions gestures;
};

struct LoggedEvent {
    enum class Kind { key, unicode, mouse, warp, action, setAttribute, activate, openUrl, openApplication };
    Kind kind = Kind::key;
    QString what;                                // e.g. "key 36 down flags=0x0", "unicode \"a\"", "AXPress", "AXValue"
    QString frontmost;                           // name of the frontmost application when it happened
    QString focus;                               // Messages' focused element when it happened
    QString target;                              // the element acted on or hit, or the application that got a key
    std::int64_t receiverPid = 0;                // the application the event or action reached (0: none)
    int result = 0;                              // the AX result of an action or attribute write
    std::chrono::steady_clock::time_point at{};  // when it happened
};

class SimulatedMessagesApp final : public platform::ax::Accessibility {
public:
    explicit SimulatedMessagesApp(AppOptions options = {});
    ~SimulatedMessagesApp() override;
    SimulatedMessagesApp(const SimulatedMessagesApp&) = delete;
    SimulatedMessagesApp& operator=(const SimulatedMessagesApp&) = delete;

    // --- Control (tests) ---
    void update(const std::function<void(AppOptions&)>& change);
    // The first running instance of Messages, 0 when none runs.
    std::int64_t messagesPid() const;
    // Adds an application with one window at `frame`; its pid.
    std::int64_t addDecoyApplication(const QString& name, const QString& bundleIdentifier, platform::ax::Rect frame);
    // The application takes the focus now, or once `count` more events have been delivered.
    void bringToFront(std::int64_t pid);
    void stealFocusAfterEvents(std::int64_t pid, int count);
    // Element calls of this attribute (or action) fail with `code`; 0 clears the failure.
    void failAttribute(const QString& attribute, int code);
    void failAction(const QString& action, int code);
    // Extra window descriptions listed after the simulated ones; the list cannot be copied.
    void addWindowDescription(const QVariantMap& description);
    void setWindowListAvailable(bool available);
    // Opens a conversation as a user clicking it would; false when there is no such chat.
    bool openConversation(const QString& chatGuid);
    // Re-reads chat.db now.
    void refresh();
    // The stickers service holds its store's write lock for `duration` from now (released at the
    // latest when this Messages goes).
    void holdStickerStoreLock(std::chrono::milliseconds duration);

    std::vector<LoggedEvent> events() const;
    void clearEvents();
    // Events and actions that reached the application `pid`.
    int eventsReceivedBy(std::int64_t pid) const;
    std::optional<QString> openConversationGuid() const;
    QString openConversationName() const;
    QString composeText() const;
    QString searchText() const;
    // Messages' focused element ("compose", "search" or empty).
    QString focusedElement() const;
    bool contextMenuOpen() const;
    bool stickerPickerOpen() const;
    // What is open over the window: "context menu", "+ menu", "effect picker", "emoji picker",
    // "new message"; empty when nothing is.
    QStringList openSurfaces() const;
    // The emoji-recents service of this Messages (install it with setRecencyRuntime), how often
    // it was called and how often an emoji was recorded as used.
    std::shared_ptr<platform::emoji_recents::RecencyRuntime> emojiRecents();
    int emojiRecentsCalls() const;
    int emojiUses(const QString& emoji) const;
    QStringList openedUrls() const;
    int openApplicationCalls() const;
    // The element of the bubble showing the message with this ROWID, when it is on the page.
    std::optional<platform::ax::Element> bubbleElement(std::int64_t messageRowId);
    // The index of the first bubble shown and the number of messages in the open transcript.
    int firstVisibleBubble() const;
    int transcriptLength() const;

    // --- platform::ax::Accessibility ---
    bool isProcessTrusted() override;
    platform::ax::OsVersion operatingSystemVersion() override;
    std::vector<platform::ax::RunningApplication> runningApplications(const QString& bundleIdentifier) override;
    std::optional<platform::ax::RunningApplication> frontmostApplication() override;
    std::optional<QString> applicationUrl(const QString& bundleIdentifier) override;
    void openApplication(const QString& applicationUrl, bool activates,
                         platform::ax::OpenCompletion completion) override;
    bool activate(std::int64_t pid) override;
    bool openUrl(const QString& encodedUrl) override;
    platform::ax::Element applicationElement(std::int64_t pid) override;
    void setMessagingTimeout(std::chrono::milliseconds timeout) override;
    int copyAttribute(const platform::ax::Element& element, const QString& attribute,
                      platform::ax::Value* value) override;
    int setAttribute(const platform::ax::Element& element, const QString& attribute,
                     const platform::ax::Value& value) override;
    int copyActionNames(const platform::ax::Element& element, QStringList* names) override;
    int performAction(const platform::ax::Element& element, const QString& action) override;
    int elementAtPosition(platform::ax::Point point, platform::ax::Element* element) override;
    void postKeyboardEvent(const platform::ax::KeyboardEvent& event) override;
    void postMouseEvent(const platform::ax::MouseEvent& event) override;
    void warpMouseCursor(platform::ax::Point point) override;
    std::optional<QList<QVariantMap>> copyWindowList(std::uint32_t options) override;
    std::int64_t pasteboardChangeCount() override;
    std::int64_t clearPasteboard() override;
    bool writePasteboard(const QList<platform::ax::PasteboardItem>& items) override;
    QList<platform::ax::PasteboardItem> pasteboardItems() override;

    struct State;

private:
    // Waits as a slow or hung application would before an element call; false: the call fails.
    bool elementCallDelay();
    static void deliverKey(State& state, const platform::ax::KeyboardEvent& event);

    std::shared_ptr<State> m_state;
};

}  // namespace messages_sim
