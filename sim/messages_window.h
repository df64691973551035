#pragma once
// The simulated Messages window: its element tree, built from chat.db and the window's own state
// (the open conversation, the focus, the search, the draft, the transcript's scroll position, an
// open context menu), and what keys, typing, clicks, actions and attribute writes do to it.
// Not thread-safe: SimulatedMessagesApp calls it under its lock.

#include "platform/accessibility.h"
#include "platform/adaptive_image_glyph.h"
#include "sim/messages_store.h"
#include "sim/simulated_messages_app.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace messages_sim {

// One element of the window, keyed by a text that stays the same while the thing it shows exists.
struct WindowNode {
    QString key;
    QHash<QString, platform::ax::Value> attributes;  // everything but AXChildren, AXPosition, AXSize
    QStringList children;                            // keys
    QStringList actions;
    QSet<QString> settable;
    platform::ax::Rect frame;
};

class MessagesWindow {
public:
    explicit MessagesWindow(const AppOptions* options);
    ~MessagesWindow();

    // Reads chat.db again when another connection changed it (or `force`), and rebuilds the tree.
    void refresh(bool force = false);

    const WindowNode* node(const QString& key);
    static QString rootKey() { return QStringLiteral("app"); }
    QString focusKey() const;
    // The deepest element at a global point, when it is inside the window (or its context menu).
    std::optional<QString> hitTest(platform::ax::Point point);
    bool contains(platform::ax::Point point) const;
    platform::ax::Rect frame() const;
    std::optional<platform::ax::Rect> contextMenuFrame() const;

    // Effects; each returns an AX error code.
    int perform(const QString& key, const QString& action);
    int set(const QString& key, const QString& attribute, const platform::ax::Value& value);
    // A key-down (key-ups do nothing); typed text; a right-button release at a point.
    void keyDown(std::uint16_t virtualKey, std::uint64_t flags);
    void typed(const QString& text);
    void rightClick(platform::ax::Point point);
    void paste(const QString& text);
    // Stickers: a left double click (its second release) at a point; a glyph pasted into the
    // compose field; the sticker picker's window while it shows.
    void doubleClick(platform::ax::Point point);
    void pasteGlyph(const platform::glyph::AdaptiveImageGlyph& glyph);
    std::optional<std::pair<std::uint32_t, platform::ax::Rect>> stickerPickerWindow();
    bool stickerPickerOpen() const { return m_picker.visible(); }

    bool openConversation(const QString& chatGuid);
    // Opens (or starts) the one-to-one conversation with an address, as an imessage:// URL does.
    void openAddress(const QString& address);

    std::optional<QString> openGuid() const;
    QString openName() const;
    QString draft() const { return m_draft; }
    QString search() const { return m_search; }
    bool searching() const { return m_searching; }
    bool menuOpen() const { return m_menuFor.has_value(); }

    // --- New message, "+" menu, effect picker, context-menu extras, emoji picker
    //     (messages_window_gestures.cpp) ---
    // Opens what a delayed appearance brought by now; every entry point calls it.
    void settleGestures();
    QStringList openSurfaces() const;
    // Windows over the main window besides the context menu: number, layer, frame.
    struct ExtraWindow {
        std::uint32_t number = 0;
        int layer = 0;
        platform::ax::Rect frame;
    };
    std::vector<ExtraWindow> extraWindows() const;
    // The emoji-recents service recorded a use of the emoji.
    void recordEmojiUse(const QString& emoji);
    int emojiUses(const QString& emoji) const { return m_emojiUses.value(emoji); }
    // The index of the first bubble shown and the length of the open transcript (counted when
    // asked: the window itself reads only its page).
    int firstVisible();
    int transcriptLength();

private:
    struct OpenChat {
        QString guid;
        std::int64_t rowId = 0;  // 0: a new conversation not yet in chat.db
        QString name;
        QString address;  // a new one-to-one conversation's address
    };

    void rebuild();
    // The page at m_fromBottom (clamped at the top); after a change of chat.db, the same page.
    void loadPage();
    void reloadTranscript();
    void scrollToBottom();
    // A page scroll of the transcript, now or when its latency has passed.
    void scrollByPage(bool up);
    void applyScroll(bool up);
    static constexpr int kScrollUpSurface = 101;
    static constexpr int kScrollDownSurface = 102;
    bool openChat(const ChatSummary& chat);
    void sendDraft(const std::optional<QString>& expressiveSendStyle = std::nullopt);
    std::vector<ChatSummary> listedChats() const;
    std::optional<ChatSummary> chatForKey(const QString& key) const;
    QString conversationName(const ChatSummary& chat) const;
    WindowNode& add(const QString& key, const QString& parent, const QString& role, platform::ax::Rect frame);
    // The sticker parts of the tree (messages_window_stickers.cpp).
    void addStickerMenuItem(platform::ax::Rect menuFrame, int row);
    int stickerMenuRows() const;
    void addStickerPickerNodes();
    bool pressStickerMenuItem(const QString& key);
    std::optional<QString> hitStickerPicker(platform::ax::Point point);
    bool sendGlyphDraft();

    const AppOptions* m_options;
    std::unique_ptr<MessagesStore> m_reader;
    std::optional<std::int64_t> m_dataVersion;
    std::vector<ChatSummary> m_chats;
    std::vector<TranscriptMessage> m_transcript;  // the page shown, oldest first
    std::optional<OpenChat> m_open;
    int m_fromBottom = 0;  // messages below the page
    QString m_focus;       // "compose", "search" or empty
    QString m_draft;
    bool m_searching = false;
    QString m_search;
    int m_searchSelection = -1;
    std::optional<std::int64_t> m_menuFor;  // the bubble whose context menu is open
    platform::ax::Point m_menuAt;
    QHash<QString, WindowNode> m_nodes;
    bool m_dirty = true;

    // --- The gesture surfaces (messages_window_gestures.cpp) ---
    using Clock = std::chrono::steady_clock;
    const GestureOptions& gestures() const { return m_options->gestures; }
    // Hooks of the window's own handling; each returns true when it took the event.
    bool gestureKeyDown(std::uint16_t virtualKey, std::uint64_t flags);
    bool gestureTyped(const QString& text);
    bool gesturePerform(const QString& key, const QString& action, int* result);
    bool gestureSet(const QString& key, const QString& attribute, const platform::ax::Value& value, int* result);
    void addNewMessageView();
    void addComposeArea();
    void addGestureSurfaces();
    void addContextMenuExtras(platform::ax::Rect menuFrame);
    int contextMenuRows() const;
    bool composeFieldExposed() const;
    void openNewMessage();
    void commitRecipient();
    void closeNewMessage();
    void chooseAfterDelay(GestureOptions::Delay delay, int surface);
    void openPlusMenuItem(int index);
    void openContextMenu(std::int64_t bubbleRowId, platform::ax::Point at);
    void openEmojiPicker(std::int64_t bubbleRowId);
    void sendWithSelectedEffect();
    void closeEmojiPicker();
    QString pickerSlot(int index) const;
    QStringList paletteEmoji() const;
    // Writes a tapback on the message with this ROWID, as Messages does (a toggle removes it).
    void writeReaction(std::int64_t targetRowId, int classicIndex, const std::optional<QString>& emoji);

    struct NewMessage {
        QString toText;                    // what the To: field holds before it is committed
        bool committed = false;            // the recipient was confirmed (Return)
        std::optional<OpenChat> previous;  // the conversation open before
        QString previousDraft;
    };
    std::optional<NewMessage> m_newMessage;
    int m_tabsInView = 0;
    std::optional<int> m_plusMenu;         // the selected item, -1 for none
    std::optional<int> m_effectSelection;  // the picker is open on this effect
    int m_lastEffect = 0;
    struct EmojiPicker {
        std::uint32_t number = 0;
        std::int64_t targetRowId = 0;
        bool gridFocused = false;
        int selection = -1;
    };
    std::optional<EmojiPicker> m_emojiPicker;
    std::uint32_t m_nextPickerNumber = 300;
    struct Pending {
        Clock::time_point at;
        int surface = 0;  // what opens: see messages_window_gestures.cpp
        std::int64_t rowId = 0;
        platform::ax::Point point;
    };
    std::vector<Pending> m_pending;
    QHash<QString, int> m_emojiUses;
    QString m_primedEmoji;  // the last emoji whose uses reached the threshold

    // --- Stickers (messages_window_stickers.cpp) ---
    StickerPicker m_picker;
    std::optional<platform::glyph::AdaptiveImageGlyph> m_draftGlyph;
};

}  // namespace messages_sim
