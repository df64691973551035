// The simulated Messages window's gesture surfaces: the new-message view with its "To:" field,
// the "+" menu and the effect picker it opens, the extras of a bubble's context menu (the inline
// palette of recent emoji and the emoji picker's button), the emoji picker window, and the rows
// these write into chat.db (a send with its effect, classic and emoji tapbacks).

#include "sim/effect_picker.h"
#include "sim/messages_config.h"
#include "sim/messages_window.h"
#include "sim/window_keys.h"

#include <algorithm>

namespace messages_sim {

using platform::ax::Point;
using platform::ax::Rect;
using platform::ax::Value;
namespace ax = platform::ax;

namespace {

using namespace window_keys;

// What a delayed appearance opens.
enum Surface { kPlusMenu = 1, kEffectPicker = 2, kContextMenu = 3, kEmojiPicker = 4 };

// The "+" menu, in its fixed order.
const QStringList kPlusMenuItems{
    QStringLiteral("Photos"),  QStringLiteral("Camera"),          QStringLiteral("Stickers"),
    QStringLiteral("#images"), QStringLiteral("Audio"),           QStringLiteral("Location"),
    QStringLiteral("Apps"),    QStringLiteral("Message Effects"), QStringLiteral("Send Later")};
// The zero-based position of "Message Effects" in kPlusMenuItems, the one item that
// openPlusMenuItem acts on beyond closing the menu. Reordering the list means changing this index
// with it.
constexpr int kEffectsItem = 7;
// Nine rows of 30, one for each entry of kPlusMenuItems. addGestureSurfaces places item i at y =
// 360 + 30 * i, so "Message Effects" starts at 570; an added item needs a taller frame.
constexpr Rect kPlusMenuFrame{410, 360, 220, 30.0 * 9};
constexpr Rect kEffectPickerFrame{400, 150, 700, 490};

// The order is data: a name's index here becomes part of the row type that writeReaction stores,
// and it also indexes kClassicVerbs and kClassicNouns. "thumbs_up" is 1, giving type 2001, "Liked"
// and "a like". The three lists must stay parallel.
const QStringList kClassicTapbacks{
    QStringLiteral("heart"),  QStringLiteral("thumbs_up"),        QStringLiteral("thumbs_down"),
    QStringLiteral("ha_ha!"), QStringLiteral("exclamation_mark"), QStringLiteral("question_mark")};
// The text Messages gives a tapback row, by classic index; removals name the tapback.
const QStringList kClassicVerbs{QStringLiteral("Loved"),      QStringLiteral("Liked"),
                                QStringLiteral("Disliked"),   QStringLiteral("Laughed at"),
                                QStringLiteral("Emphasized"), QStringLiteral("Questioned")};
// Used only when a tapback is taken back, as in "Removed a like from “hi”", while kClassicVerbs
// gives "Liked “hi”".
const QStringList kClassicNouns{QStringLiteral("a heart"),        QStringLiteral("a like"),
                                QStringLiteral("a dislike"),      QStringLiteral("a laugh"),
                                QStringLiteral("an exclamation"), QStringLiteral("a question mark")};

// The emoji picker's slots after the first.
const QStringList kPickerSlots{QStringLiteral("😊"), QStringLiteral("🥲"), QStringLiteral("😍"), QStringLiteral("🙏"),
                               QStringLiteral("🔥")};
// Caps the inline palette. Six glyphs, each 28 wide, take 168 of the menu's width, and the emoji
// picker's button takes another 28 at the right edge, so a palette narrower than 196 would make
// them overlap.
constexpr int kPaletteSize = 6;

// An index outside kPickerEffects gives no identifier, and sendDraft then gets the same argument
// as for a send without an effect.
std::optional<QString> effectIdentifierAt(int index) {
    if (index < 0 || index >= int(kPickerEffects.size())) return std::nullopt;
    return QString::fromLatin1(kPickerEffects[size_t(index)].styleIdentifier);
}

QString effectNameAt(int index) {
    if (index < 0 || index >= int(kPickerEffects.size())) return {};
    return QString::fromLatin1(kPickerEffects[size_t(index)].name);
}

int effectCount() { return int(kPickerEffects.size()); }

// Decides where the keys go first when the emoji picker opens: either limit alone makes it large,
// so a 500 by 300 frame starts in the search field and a 400 by 600 one in the grid.
bool isLargePicker(const Rect& frame) { return frame.width >= 500 || frame.height >= 700; }

// Takes its argument by value because QString::remove edits in place. U+FE0F asks for the emoji
// presentation of the character before it; each occurrence goes, not just a trailing one.
QString withoutVariationSelector(QString glyph) { return glyph.remove(QChar(0xFE0F)); }

}  // namespace

// --- Appearance and state ---

void MessagesWindow::settleGestures() {
    // Nothing here runs on a timer: a delayed surface appears at the first call after its time has
    // come, which is why the entry points have to call this before they look at the state.
    if (m_pending.empty()) return;
    const Clock::time_point now = Clock::now();
    // Due entries leave m_pending before any of them is acted on, so an action that queues
    // something new cannot disturb the loop over the vector. They run in the order they were
    // queued, not by due time; of two context menus due together, the one queued last stays.
    std::vector<Pending> due;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->at <= now) {
            due.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const Pending& p : due) {
        switch (p.surface) {
        // -1 opens the menu with no item selected; the first Down then moves to item 0.
        case kPlusMenu: m_plusMenu = -1; break;
        // With effectPickerStale the picker reopens on the effect it was last closed or sent with:
        // leave it on 3 and it starts on 3 again. Otherwise it starts on 0.
        case kEffectPicker: m_effectSelection = gestures().effectPickerStale ? m_lastEffect : 0; break;
        case kContextMenu:
            m_menuFor = p.rowId;
            m_menuAt = p.point;
            break;
        case kEmojiPicker: openEmojiPicker(p.rowId); break;
        case kScrollUpSurface: applyScroll(true); break;
        case kScrollDownSurface: applyScroll(false); break;
        default: break;
        }
        m_dirty = true;
    }
}

// For surfaces that need no target, since the queued entry carries row 0 and an empty point.
// openContextMenu and the "more-emoji" press queue their own entries because they must pass a
// bubble along.
void MessagesWindow::chooseAfterDelay(GestureOptions::Delay delay, int surface) {
    // An empty delay means the surface does not appear at all, which differs from a delay of zero.
    if (!delay) return;  // never
    m_pending.push_back(Pending{Clock::now() + *delay, surface, 0, {}});
    // Settling at once lets a zero delay open its surface within this same call, as the steady
    // clock cannot have gone back since the entry was made.
    settleGestures();
}

QStringList MessagesWindow::openSurfaces() const {
    QStringList out;
    if (m_menuFor) out << QStringLiteral("context menu");
    if (m_plusMenu) out << QStringLiteral("+ menu");
    if (m_effectSelection) out << QStringLiteral("effect picker");
    if (m_emojiPicker) out << QStringLiteral("emoji picker");
    if (m_newMessage) out << QStringLiteral("new message");
    if (m_picker.visible()) out << QStringLiteral("sticker picker");
    return out;
}

// Lists only surfaces with a window of their own. The effect picker is left out because
// addGestureSurfaces hangs it under the main window's node.
std::vector<MessagesWindow::ExtraWindow> MessagesWindow::extraWindows() const {
    std::vector<ExtraWindow> out;
    if (m_plusMenu) out.push_back({103, 101, kPlusMenuFrame});
    // The "+" menu keeps one fixed window number, whereas the emoji picker's number is new at each
    // opening.
    if (m_emojiPicker) out.push_back({m_emojiPicker->number, 8, gestures().emojiPickerFrame});
    return out;
}

void MessagesWindow::recordEmojiUse(const QString& emoji) {
    const int uses = ++m_emojiUses[emoji];
    // Each use from the threshold on primes the emoji again, so the latest one to qualify wins.
    // With a threshold of 3, the third use of one emoji takes the first picker slot, and a later
    // third use of another replaces it.
    if (uses >= gestures().recentsThreshold) m_primedEmoji = emoji;
    m_dirty = true;
}

// With a setting of 0 the field is there from the start; with 2 it enters the tree after the
// second Tab. openNewMessage sets the count back to 0, which hides it again.
bool MessagesWindow::composeFieldExposed() const { return m_tabsInView >= gestures().composeFieldHiddenForTabs; }

// --- Tree ---

void MessagesWindow::addNewMessageView() {
    // The view can be open without its field in the tree; typing and Return still work on toText,
    // since they go by the focus and not by the node.
    if (!m_newMessage || !gestures().toFieldPresent) return;
    WindowNode& to =
        add(QStringLiteral("to-field"), QStringLiteral("window"), QStringLiteral("AXTextField"), {400, 100, 700, 40});
    to.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("To:"));
    to.attributes.insert(QStringLiteral("AXValue"), m_newMessage->toText);
    to.settable = {QStringLiteral("AXValue"), QStringLiteral("AXFocused")};
}

void MessagesWindow::addComposeArea() {
    // Without a conversation or a new-message view there is nothing to write to, so neither the
    // field nor its buttons exist.
    if (!m_open && !m_newMessage) return;
    if (gestures().plusButtonPresent) {
        WindowNode& addButton =
            add(QStringLiteral("add-button"), QStringLiteral("window"), QStringLiteral("AXButton"), {410, 650, 30, 30});
        addButton.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("add"));
        addButton.actions = {QStringLiteral("AXPress")};
    }
    // Only the text area depends on the Tab count; the send button below is added either way.
    if (composeFieldExposed()) {
        WindowNode& field =
            add(QStringLiteral("compose"), QStringLiteral("window"), QStringLiteral("AXTextArea"), {450, 650, 560, 30});
        field.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("messageBodyField"));
        field.attributes.insert(QStringLiteral("AXValue"), m_draft);
        field.settable = {QStringLiteral("AXValue"), QStringLiteral("AXFocused")};
    }
    WindowNode& send =
        add(QStringLiteral("send"), QStringLiteral("window"), QStringLiteral("AXButton"), {1020, 650, 30, 30});
    send.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("sendButton"));
    send.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Send"));
    send.actions = {QStringLiteral("AXPress")};
}

void MessagesWindow::addGestureSurfaces() {
    if (m_plusMenu) {
        // The menu's own attributes are set before the loop adds its items: nodes live in a QHash,
        // where an insertion may invalidate references to earlier ones. The same order is kept for
        // the palette.
        WindowNode& menu = add(QStringLiteral("plus-menu"), rootKey(), QStringLiteral("AXMenu"), kPlusMenuFrame);
        menu.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("add"));
        for (int i = 0; i < kPlusMenuItems.size(); ++i) {
            WindowNode& item =
                add(QStringLiteral("plus:%1").arg(i), QStringLiteral("plus-menu"), QStringLiteral("AXMenuItem"),
                    {kPlusMenuFrame.x, kPlusMenuFrame.y + i * 30, kPlusMenuFrame.width, 30});
            if (i != kEffectsItem || gestures().effectsItemLabelled)
                item.attributes.insert(QStringLiteral("AXTitle"), kPlusMenuItems[i]);
            // While the selection is -1 no index matches, and all items report false.
            item.attributes.insert(QStringLiteral("AXSelected"), *m_plusMenu == i);
            item.actions = {QStringLiteral("AXPress")};
        }
    }
    if (m_effectSelection) {
        WindowNode& picker = add(QStringLiteral("effect-picker"), QStringLiteral("window"), QStringLiteral("AXGroup"),
                                 kEffectPickerFrame);
        picker.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("MessageEffectsPicker"));
        picker.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Effects"));
        picker.attributes.insert(QStringLiteral("AXValue"), effectNameAt(*m_effectSelection));
    }
}

// Counts the rows that addContextMenuExtras fills, so the two must change together. With tapbacks,
// palette and a button in the menu that is 6 + 1 + 1 = 8. The button also counts when it belongs
// in a palette that is not shown. At least one row is returned, so the menu never has zero height.
int MessagesWindow::contextMenuRows() const {
    int rows = gestures().tapbackItemsPresent ? int(kClassicTapbacks.size()) : 0;
    if (gestures().palettePresent) ++rows;
    if (gestures().moreEmoji == GestureOptions::MoreEmoji::inMenu ||
        (!gestures().palettePresent && gestures().moreEmoji != GestureOptions::MoreEmoji::absent))
        ++rows;
    return std::max(rows, 1);
}

// Configured emoji come first, then those used in the open conversation that are not listed yet,
// cut to six: four configured ones leave room for two. gesturePerform calls this again to turn a
// pressed index into its glyph, so the order must not depend on anything that changes between
// drawing and pressing.
QStringList MessagesWindow::paletteEmoji() const {
    QStringList glyphs = gestures().recentEmoji;
    // A conversation not yet in chat.db has row 0 and so no reactions to read.
    if (m_reader && m_open && m_open->rowId)
        for (const QString& g : m_reader->recentReactionEmoji(m_open->rowId, kPaletteSize))
            if (!glyphs.contains(g)) glyphs << g;
    glyphs = glyphs.mid(0, kPaletteSize);
    if (gestures().paletteDropsVariationSelector)
        for (QString& g : glyphs) g = withoutVariationSelector(g);
    return glyphs;
}

void MessagesWindow::addContextMenuExtras(Rect menuFrame) {
    const GestureOptions& o = gestures();
    // The extras start below the classic tapbacks: with those present the first one is row 6, at
    // 180 below the menu's top.
    int row = o.tapbackItemsPresent ? int(kClassicTapbacks.size()) : 0;
    // The button carries either a description or an identifier, never both, so a client that looks
    // for just one of them misses the other form. The key is the same in both, and so is the
    // effect of a press.
    auto addMoreEmoji = [&](const QString& parent, Rect frame, bool described) {
        WindowNode& more = add(QStringLiteral("more-emoji"), parent, QStringLiteral("AXMenuItem"), frame);
        if (described) more.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("more emoji"));
        else more.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("add_emoji_as_tapback"));
        more.actions = {QStringLiteral("AXPress")};
    };
    // describedOnly sits in the same place as inPalette; it differs only in the attribute the
    // button is given.
    const bool inPalette =
        o.moreEmoji == GestureOptions::MoreEmoji::inPalette || o.moreEmoji == GestureOptions::MoreEmoji::describedOnly;
    if (o.palettePresent) {
        const Rect frame{menuFrame.x, menuFrame.y + row * 30, menuFrame.width, 30};
        ++row;
        WindowNode& palette = add(QStringLiteral("palette"), QStringLiteral("menu"), QStringLiteral("AXGroup"), frame);
        palette.attributes.insert(QStringLiteral("AXSubrole"), QStringLiteral("AXInlinePalette"));
        palette.attributes.insert(QStringLiteral("AXTitle"), QStringLiteral("Tapback Details"));
        const QStringList glyphs = paletteEmoji();
        for (int i = 0; i < glyphs.size(); ++i) {
            WindowNode& item = add(QStringLiteral("palette:%1").arg(i), QStringLiteral("palette"),
                                   QStringLiteral("AXMenuItem"), {frame.x + i * 28, frame.y, 28, 30});
            item.attributes.insert(QStringLiteral("AXIdentifier"), glyphs[i]);
            item.actions = {QStringLiteral("AXPress")};
        }
        if (inPalette)
            addMoreEmoji(QStringLiteral("palette"), {frame.x + frame.width - 28, frame.y, 28, 30},
                         o.moreEmoji == GestureOptions::MoreEmoji::describedOnly);
    }
    // Without a palette, a button meant for it moves to a menu row of its own. row has already
    // passed the palette's row, if there was one.
    if (o.moreEmoji == GestureOptions::MoreEmoji::inMenu || (!o.palettePresent && inPalette))
        addMoreEmoji(QStringLiteral("menu"), {menuFrame.x, menuFrame.y + row * 30, menuFrame.width, 30},
                     o.moreEmoji == GestureOptions::MoreEmoji::describedOnly);
}

// --- Opening and closing ---

void MessagesWindow::openNewMessage() {
    NewMessage view;
    // The open conversation and draft are saved before they are cleared below, because
    // closeNewMessage puts them back on Escape.
    view.previous = m_open;
    view.previousDraft = m_draft;
    m_open.reset();
    m_transcript.clear();
    m_fromBottom = 0;
    m_newMessage = view;
    m_focus = QStringLiteral("to");
    m_draft.clear();
    // Tabs are counted per view, so a compose field hidden behind Tabs has to be reached anew
    // here.
    m_tabsInView = 0;
    m_plusMenu.reset();
    m_effectSelection.reset();
    // The menu refers to a bubble of the transcript that was just cleared.
    m_menuFor.reset();
    m_dirty = true;
}

// Turns the text of the "To:" field into the open conversation. Blank text changes nothing and
// leaves the recipient unconfirmed. Callers run it before sendDraft, as the draft goes to m_open.
void MessagesWindow::commitRecipient() {
    if (!m_newMessage) return;
    const QString address = m_newMessage->toText.trimmed();
    if (address.isEmpty()) return;
    std::optional<OpenChat> chat;
    for (const ChatSummary& c : m_chats)
        if (c.style != 43 && (c.chatIdentifier == address || c.handles.contains(address))) {
            chat = OpenChat{c.guid, c.rowId, conversationName(c), {}};
            break;
        }
    // Row 0 marks a conversation that chat.db does not hold yet; the address serves as its name
    // too.
    if (!chat) chat = OpenChat{QStringLiteral("iMessage;-;") + address, 0, address, address};
    m_open = chat;
    scrollToBottom();
    m_newMessage->toText = address;
    m_newMessage->committed = true;
    m_dirty = true;
}

void MessagesWindow::closeNewMessage() {
    if (!m_newMessage) return;
    // A copy, since resetting m_newMessage destroys the saved conversation and draft that are
    // needed next.
    const NewMessage view = *m_newMessage;
    m_newMessage.reset();
    m_open = view.previous;
    scrollToBottom();
    m_draft = view.previousDraft;
    m_focus = m_open ? QStringLiteral("compose") : QString();
    m_dirty = true;
}

void MessagesWindow::openPlusMenuItem(int index) {
    // Choosing any item closes the menu, also those that open nothing.
    m_plusMenu.reset();
    m_dirty = true;
    if (index == kEffectsItem) chooseAfterDelay(gestures().effectPickerDelay, kEffectPicker);
}

void MessagesWindow::openContextMenu(std::int64_t bubbleRowId, Point at) {
    const GestureOptions::Delay delay = gestures().contextMenuDelay;
    if (!delay) return;
    m_pending.push_back(Pending{Clock::now() + *delay, kContextMenu, bubbleRowId, at});
    settleGestures();
}

// The target row is kept in the picker because the context menu it came from is already closed by
// the time a glyph is chosen.
void MessagesWindow::openEmojiPicker(std::int64_t bubbleRowId) {
    EmojiPicker picker;
    picker.number = m_nextPickerNumber++;
    picker.targetRowId = bubbleRowId;
    // With the grid focused, Down works at once; a large picker ignores it until a Tab has moved
    // the focus from the search field.
    picker.gridFocused = !isLargePicker(gestures().emojiPickerFrame);  // a large one starts in its search field
    m_emojiPicker = picker;
    m_dirty = true;
}

void MessagesWindow::closeEmojiPicker() {
    m_emojiPicker.reset();
    m_dirty = true;
}

// Slot 0 is the primed emoji, or the configured default when nothing is primed or recents are
// ignored. Later slots repeat the fixed list: slots 1 to 5 are its five entries, and slot 6 gives
// (6 - 1) % 5 = 0, the first again. Down may therefore go on without an upper limit.
QString MessagesWindow::pickerSlot(int index) const {
    if (index == 0)
        return !gestures().pickerIgnoresRecents && !m_primedEmoji.isEmpty() ? m_primedEmoji
                                                                            : gestures().pickerDefaultFirstSlot;
    return kPickerSlots.value((index - 1) % kPickerSlots.size());
}

void MessagesWindow::sendWithSelectedEffect() {
    const int selection = m_effectSelection.value_or(0);
    // Remembered for a picker that reopens on its last effect; Escape does the same in
    // gestureKeyDown.
    m_lastEffect = selection;
    m_effectSelection.reset();
    m_dirty = true;
    // The recipient must be settled before the send, or a draft in a new message would have no
    // conversation to go to.
    if (m_newMessage && !m_newMessage->committed) commitRecipient();
    sendDraft(effectIdentifierAt(selection));
}

// --- Events ---

bool MessagesWindow::gestureKeyDown(std::uint16_t virtualKey, std::uint64_t flags) {
    const bool command = flags & ax::kCommandFlag;
    if (m_emojiPicker) {
        // The picker window has the keys while it is open.
        switch (virtualKey) {
        case kEscape: closeEmojiPicker(); break;
        case kTab: m_emojiPicker->gridFocused = true; break;
        case kDown:
            // The selection starts at -1, so the first Down lands on slot 0.
            if (m_emojiPicker->gridFocused) m_emojiPicker->selection = std::max(0, m_emojiPicker->selection + 1);
            break;
        case kReturn:
            // Return with nothing selected leaves the picker open and writes nothing.
            if (m_emojiPicker->selection >= 0) {
                // Target and glyph are read first, because closing the picker discards both the
                // row and the selection.
                const std::int64_t target = m_emojiPicker->targetRowId;
                const QString glyph = pickerSlot(m_emojiPicker->selection);
                closeEmojiPicker();
                writeReaction(target, -1, glyph);
            }
            break;
        default: break;
        }
        return true;
    }
    if (m_menuFor) return false;  // the context menu: handled by the window
    if (m_plusMenu) {
        switch (virtualKey) {
        case kDown: m_plusMenu = std::min(*m_plusMenu + 1, int(kPlusMenuItems.size()) - 1); break;
        case kReturn:
            // Return without a selection just closes the menu.
            if (*m_plusMenu >= 0) openPlusMenuItem(*m_plusMenu);
            else m_plusMenu.reset();
            break;
        case kEscape: m_plusMenu.reset(); break;
        default: break;
        }
        return true;
    }
    if (m_effectSelection) {
        switch (virtualKey) {
        case kRight: m_effectSelection = std::min(*m_effectSelection + 1, effectCount() - 1); break;
        case kLeft: m_effectSelection = std::max(*m_effectSelection - 1, 0); break;
        case kReturn: sendWithSelectedEffect(); break;
        case kEscape:
            m_lastEffect = *m_effectSelection;
            m_effectSelection.reset();
            break;
        default: break;
        }
        return true;
    }
    if (command) {
        if (virtualKey != kN) return false;
        openNewMessage();
        return true;
    }
    if (virtualKey == kTab) {
        // Taken before the count goes up, to catch the one Tab that reveals the field. If it is
        // hidden for 2 Tabs, the second moves the focus into it, while the first and third are
        // left to the window.
        const bool wasExposed = composeFieldExposed();
        ++m_tabsInView;
        // From the "To:" field a Tab goes on to the compose focus even while the text area is not
        // in the tree yet.
        if (m_newMessage && focusKey() == QLatin1String("to")) {
            m_focus = QStringLiteral("compose");
            return true;
        }
        if (!wasExposed && composeFieldExposed() && (m_open || m_newMessage)) {
            m_focus = QStringLiteral("compose");
            return true;
        }
        return false;
    }
    if (!m_newMessage) return false;
    if (virtualKey == kEscape) {
        closeNewMessage();
        return true;
    }
    if (virtualKey == kReturn && focusKey() == QLatin1String("to")) {
        commitRecipient();
        return true;
    }
    // Return in the compose field confirms the recipient and sends in one step. Once it is
    // confirmed, the key falls through to the window's own handling.
    if (virtualKey == kReturn && focusKey() == QLatin1String("compose") && !m_newMessage->committed) {
        commitRecipient();
        sendDraft();
        return true;
    }
    return false;
}

bool MessagesWindow::gestureTyped(const QString& text) {
    if (m_emojiPicker || m_plusMenu || m_effectSelection) return true;  // their search and lists ignore it
    if (m_newMessage && focusKey() == QLatin1String("to")) {
        m_newMessage->toText += text;
        // Any edit after Return makes the recipient unconfirmed again, so the next Return or send
        // looks the address up anew.
        m_newMessage->committed = false;
        return true;
    }
    return false;
}

// Returns false for presses the window handles itself; *result then means nothing, even though it
// may have been set.
bool MessagesWindow::gesturePerform(const QString& key, const QString& action, int* result) {
    if (action != QLatin1String("AXPress")) return false;
    *result = ax::kSuccess;
    if (key == QLatin1String("compose-button")) {
        openNewMessage();
        return true;
    }
    if (key == QLatin1String("add-button")) {
        chooseAfterDelay(gestures().plusMenuDelay, kPlusMenu);
        return true;
    }
    if (key.startsWith(QLatin1String("plus:"))) {
        openPlusMenuItem(key.mid(5).toInt());
        return true;
    }
    if (key == QLatin1String("send")) {
        // An open effect picker comes first, so pressing Send uses the effect selected in it.
        if (m_effectSelection) {
            sendWithSelectedEffect();
            return true;
        }
        if (m_newMessage && !m_newMessage->committed) {
            commitRecipient();
            sendDraft();
            return true;
        }
        return false;
    }
    if (!m_menuFor) return false;
    // Copied before the branches below reset m_menuFor, which closes the menu.
    const std::int64_t target = *m_menuFor;
    if (key.startsWith(QLatin1String("menu:"))) {
        m_menuFor.reset();
        m_dirty = true;
        // "menu:thumbs_up" gives index 1. A name not in the list gives -1, and writeReaction
        // returns at once because there is no emoji either.
        writeReaction(target, int(kClassicTapbacks.indexOf(key.mid(5))), std::nullopt);
        return true;
    }
    if (key.startsWith(QLatin1String("palette:"))) {
        // An index past the end of the palette yields an empty string; the menu still closes, but
        // no reaction is written.
        const QString glyph = paletteEmoji().value(key.mid(8).toInt());
        m_menuFor.reset();
        m_dirty = true;
        if (!glyph.isEmpty()) writeReaction(target, -1, glyph);
        return true;
    }
    if (key == QLatin1String("more-emoji")) {
        m_menuFor.reset();
        m_dirty = true;
        const GestureOptions::Delay delay = gestures().emojiPickerDelay;
        // Without a delay the picker stays away, though the press has closed the menu and still
        // reports success.
        if (delay) m_pending.push_back(Pending{Clock::now() + *delay, kEmojiPicker, target, {}});
        settleGestures();
        return true;
    }
    return false;
}

bool MessagesWindow::gestureSet(const QString& key, const QString& attribute, const Value& value, int* result) {
    if (key != QLatin1String("to-field") || !m_newMessage) return false;
    *result = ax::kSuccess;
    if (attribute == QLatin1String("AXFocused")) {
        const bool* on = std::get_if<bool>(&value);
        // Setting the focus to false is accepted but leaves it where it is; only a value that is
        // not a bool is refused.
        if (!on) *result = ax::kIllegalArgument;
        else if (*on) m_focus = QStringLiteral("to");
    } else if (attribute == QLatin1String("AXValue")) {
        const QString* text = std::get_if<QString>(&value);
        if (!text) {
            *result = ax::kIllegalArgument;
        } else {
            m_newMessage->toText = *text;
            m_newMessage->committed = false;
        }
    } else {
        *result = ax::kAttributeUnsupported;
    }
    m_dirty = true;
    return true;
}

// --- chat.db ---

void MessagesWindow::writeReaction(std::int64_t targetRowId, int classicIndex, const std::optional<QString>& emoji) {
    if (!m_open || (classicIndex < 0 && !emoji)) return;
    MessagesStore store(loadConfig());
    QString error;
    if (!store.open(&error) || !store.begin(&error)) return;
    const std::optional<ReactionTarget> target = store.reactionTarget(targetRowId);
    if (!target) {
        store.rollback();
        return;
    }
    // These defaults stand when the target's chat is not in m_chats. The handle also stays 0 for
    // chats of style 43 and for those without handles.
    QString service = QStringLiteral("iMessage");
    std::int64_t handleId = 0;
    for (const ChatSummary& c : m_chats)
        if (c.rowId == target->chatId) {
            if (!c.service.isEmpty()) service = c.service;
            if (c.style != 43 && !c.handles.isEmpty())
                handleId = store.findHandle(c.handles.first(), service).value_or(0);
        }
    const std::optional<OwnReaction> latest = store.latestOwnReaction(target->guid);
    Reaction r;
    r.targetGuid = target->guid;
    r.chatId = target->chatId;
    r.handleId = handleId;
    r.service = service;
    // QString::size counts UTF-16 units, so an emoji outside the basic plane adds 2.
    r.targetLength = int(target->text.size());
    const QString quoted = QStringLiteral("“") + target->text + QStringLiteral("”");
    if (classicIndex >= 0) {
        r.type = 2000 + classicIndex;
        // Repeating the latest tapback removes it: after 2001, another "thumbs_up" writes 3001.
        // Choosing "heart" after 2001 writes just 2000, with no removal row for the old one.
        if (latest && latest->type == r.type) {
            r.type = 3000 + classicIndex;
            r.text = QStringLiteral("Removed ") + kClassicNouns.value(classicIndex) + QStringLiteral(" from ") + quoted;
        } else {
            r.text = kClassicVerbs.value(classicIndex) + QStringLiteral(" ") + quoted;
        }
    } else {
        r.type = 2006;
        r.emoji = emoji;
        // The type alone is not enough here, as all emoji share 2006. The glyphs are compared
        // exactly, so one with U+FE0F and one without count as different and do not cancel each
        // other.
        if (latest && latest->type == 2006 && latest->emoji == emoji) {
            r.type = 3006;
            r.text = QStringLiteral("Removed ") + *emoji + QStringLiteral(" from ") + quoted;
        } else {
            r.text = QStringLiteral("Reacted ") + *emoji + QStringLiteral(" to ") + quoted;
        }
    }
    if (!store.insertReaction(r) || !store.commit(&error)) {
        store.rollback();
        return;
    }
    store.scheduleLater();
    // Forced, so the tree shows the new row without relying on the check for changes made by other
    // connections.
    refresh(true);
}

}  // namespace messages_sim
