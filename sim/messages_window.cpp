#include "sim/messages_window.h"

#include "sim/messages_config.h"
#include "sim/window_keys.h"

#include <algorithm>

namespace messages_sim {

using platform::ax::Point;
using platform::ax::Rect;
using platform::ax::Value;
namespace ax = platform::ax;

namespace {

using namespace window_keys;

constexpr Rect kWindowFrame{100, 100, 1000, 700};
constexpr double kRowHeight = 60;
constexpr double kBubbleStep = 55;

const QStringList kTapbackItems{
    QStringLiteral("heart"),  QStringLiteral("thumbs_up"),        QStringLiteral("thumbs_down"),
    QStringLiteral("ha_ha!"), QStringLiteral("exclamation_mark"), QStringLiteral("question_mark")};

QString rowKey(const QString& guid) { return QStringLiteral("row:") + guid; }

}  // namespace

MessagesWindow::MessagesWindow(const AppOptions* options) : m_options(options) {}

MessagesWindow::~MessagesWindow() = default;

void MessagesWindow::refresh(bool force) {
    if (!m_reader || !m_reader->isOpen()) {
        m_reader = std::make_unique<MessagesStore>(Config{});
        QString error;
        if (!m_reader->open(&error)) {
            m_reader.reset();
            m_chats.clear();
            m_transcript.clear();
            m_dirty = true;
        }
    }
    if (m_reader) {
        const std::optional<std::int64_t> version = m_reader->dataVersion();
        if (force || !m_dataVersion || version != m_dataVersion) {
            m_dataVersion = version;
            m_chats = m_reader->chats();
            // A new conversation opened by address becomes the chat once a message created it.
            if (m_open && m_open->rowId == 0) {
                for (const ChatSummary& c : m_chats)
                    if (c.guid == m_open->guid) m_open->rowId = c.rowId;
            }
            reloadTranscript();
            m_dirty = true;
        }
    }
    if (m_dirty) rebuild();
}

void MessagesWindow::reloadTranscript() {
    // A page above the bottom stays on the messages it shows when newer ones arrive below it.
    if (m_reader && m_open && m_open->rowId && m_fromBottom > 0 && !m_transcript.empty())
        m_fromBottom = m_reader->transcriptAfter(m_open->rowId, m_transcript.back().date, m_transcript.back().rowId);
    loadPage();
}

void MessagesWindow::loadPage() {
    m_transcript.clear();
    if (!m_reader || !m_open || !m_open->rowId) {
        m_fromBottom = 0;
        return;
    }
    const int page = m_options->pageSize;
    m_transcript = m_reader->transcriptPage(m_open->rowId, m_fromBottom, page);
    if (int(m_transcript.size()) < page && m_fromBottom > 0) {
        // Past the top: the page is the oldest messages.
        m_fromBottom = std::max(0, m_fromBottom + int(m_transcript.size()) - page);
        m_transcript = m_reader->transcriptPage(m_open->rowId, m_fromBottom, page);
    }
}

void MessagesWindow::scrollToBottom() {
    m_fromBottom = 0;
    loadPage();
}

void MessagesWindow::scrollByPage(bool up) {
    const auto latency = m_options->scrollLatency;
    if (!latency) return;
    if (latency->count() <= 0) return applyScroll(up);
    m_pending.push_back({Clock::now() + *latency, up ? kScrollUpSurface : kScrollDownSurface, 0, {}});
}

void MessagesWindow::applyScroll(bool up) {
    m_fromBottom = up ? m_fromBottom + m_options->pageSize : std::max(0, m_fromBottom - m_options->pageSize);
    loadPage();
    m_dirty = true;
}

int MessagesWindow::firstVisible() {
    const int length = transcriptLength();
    return std::max(0, length - m_options->pageSize - m_fromBottom);
}

int MessagesWindow::transcriptLength() {
    return (m_reader && m_open && m_open->rowId) ? m_reader->transcriptCount(m_open->rowId) : 0;
}

QString MessagesWindow::conversationName(const ChatSummary& chat) const {
    if (!chat.displayName.isEmpty()) return chat.displayName;
    if (chat.style == 43) return chat.handles.join(QStringLiteral(", "));
    if (!chat.handles.isEmpty()) return chat.handles.first();
    return chat.chatIdentifier;
}

std::vector<ChatSummary> MessagesWindow::listedChats() const {
    if (!m_searching || m_search.isEmpty()) return m_chats;
    std::vector<ChatSummary> out;
    for (const ChatSummary& c : m_chats)
        if (conversationName(c).contains(m_search, Qt::CaseInsensitive)) out.push_back(c);
    return out;
}

std::optional<ChatSummary> MessagesWindow::chatForKey(const QString& key) const {
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    if (colon < 0) return std::nullopt;
    const QString kind = key.left(colon);
    if (kind != QLatin1String("row") && kind != QLatin1String("cell") && kind != QLatin1String("name") &&
        kind != QLatin1String("preview"))
        return std::nullopt;
    const QString guid = key.mid(colon + 1);
    for (const ChatSummary& c : m_chats)
        if (c.guid == guid) return c;
    return std::nullopt;
}

WindowNode& MessagesWindow::add(const QString& key, const QString& parent, const QString& role, Rect frame) {
    WindowNode& n = m_nodes[key];
    n = WindowNode{};
    n.key = key;
    n.frame = frame;
    n.attributes.insert(QStringLiteral("AXRole"), role);
    if (!parent.isEmpty()) m_nodes[parent].children << key;
    return n;
}

void MessagesWindow::rebuild() {
    m_dirty = false;
    m_nodes.clear();
    WindowNode& app = add(rootKey(), {}, QStringLiteral("AXApplication"), kWindowFrame);
    app.attributes.insert(QStringLiteral("AXTitle"), QStringLiteral("Messages"));

    WindowNode& window = add(QStringLiteral("window"), rootKey(), QStringLiteral("AXWindow"), kWindowFrame);
    window.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("SceneWindow"));
    QString title;
    switch (m_options->title) {
    case AppOptions::Title::conversationName:
        title = m_open ? m_open->name : m_newMessage ? QStringLiteral("New Message") : QStringLiteral("Messages");
        break;
    case AppOptions::Title::messages: title = QStringLiteral("Messages"); break;
    case AppOptions::Title::empty: break;
    }
    window.attributes.insert(QStringLiteral("AXTitle"), title);

    WindowNode& search =
        add(QStringLiteral("search"), QStringLiteral("window"), QStringLiteral("AXTextField"), {110, 110, 240, 30});
    search.attributes.insert(QStringLiteral("AXSubrole"), QStringLiteral("AXSearchField"));
    search.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("searchField"));
    search.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Search"));
    search.attributes.insert(QStringLiteral("AXValue"), m_search);
    search.settable = {QStringLiteral("AXValue"), QStringLiteral("AXFocused")};

    WindowNode& compose =
        add(QStringLiteral("compose-button"), QStringLiteral("window"), QStringLiteral("AXButton"), {360, 110, 30, 30});
    compose.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("composeButton"));
    compose.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Compose"));
    compose.actions = {QStringLiteral("AXPress")};

    if (m_options->sidebarPresent) {
        WindowNode& list =
            add(QStringLiteral("sidebar"), QStringLiteral("window"), QStringLiteral("AXTable"), {100, 150, 300, 650});
        list.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("ConversationList"));
        list.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Conversations"));
        const std::vector<ChatSummary> chats = listedChats();
        for (int i = 0; i < int(chats.size()); ++i) {
            const ChatSummary& c = chats[size_t(i)];
            const double y = 150 + i * kRowHeight;
            WindowNode& row =
                add(rowKey(c.guid), QStringLiteral("sidebar"), QStringLiteral("AXRow"), {100, y, 300, kRowHeight});
            if (m_options->sidebarRowsCarryGuid)
                row.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("ConversationRow-") + c.guid);
            const bool selected = m_searching ? (i == m_searchSelection) : (m_open && m_open->guid == c.guid);
            row.attributes.insert(QStringLiteral("AXSelected"), selected);
            row.settable = {QStringLiteral("AXSelected")};
            row.actions = {QStringLiteral("AXScrollToVisible")};
            WindowNode& cell = add(QStringLiteral("cell:") + c.guid, rowKey(c.guid), QStringLiteral("AXCell"),
                                   {100, y, 300, kRowHeight});
            cell.actions = {QStringLiteral("AXPress"), QStringLiteral("AXScrollToVisible")};
            WindowNode& name = add(QStringLiteral("name:") + c.guid, QStringLiteral("cell:") + c.guid,
                                   QStringLiteral("AXStaticText"), {110, y + 5, 280, 25});
            name.attributes.insert(QStringLiteral("AXDescription"), conversationName(c));
            name.actions = {QStringLiteral("AXPress"), QStringLiteral("AXScrollToVisible")};
            WindowNode& preview = add(QStringLiteral("preview:") + c.guid, QStringLiteral("cell:") + c.guid,
                                      QStringLiteral("AXStaticText"), {110, y + 30, 280, 25});
            preview.attributes.insert(QStringLiteral("AXDescription"), c.lastText);
            preview.actions = {QStringLiteral("AXPress"), QStringLiteral("AXScrollToVisible")};
        }
    }

    if (m_open) {
        add(QStringLiteral("header"), QStringLiteral("window"), QStringLiteral("AXGroup"), {400, 100, 700, 50});
        WindowNode& t =
            add(QStringLiteral("title"), QStringLiteral("header"), QStringLiteral("AXStaticText"), {600, 110, 300, 30});
        t.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("ConversationTitle"));
        t.attributes.insert(QStringLiteral("AXDescription"), m_open->name);

        if (m_options->transcriptPresent) {
            add(QStringLiteral("transcript-scroll"), QStringLiteral("window"), QStringLiteral("AXScrollArea"),
                {400, 150, 700, 490});
            WindowNode& tv = add(QStringLiteral("transcript"), QStringLiteral("transcript-scroll"),
                                 QStringLiteral("AXList"), {400, 150, 700, 490});
            tv.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("TranscriptCollectionView"));
            tv.actions = {QStringLiteral("AXScrollDownByPage"), QStringLiteral("AXScrollUpByPage")};
            for (int i = 0; i < int(m_transcript.size()); ++i) {
                const TranscriptMessage& m = m_transcript[size_t(i)];
                const double y = 160 + i * kBubbleStep;
                const QString cellKey = QStringLiteral("bubble-cell:%1").arg(m.rowId);
                add(cellKey, QStringLiteral("transcript"), QStringLiteral("AXGroup"), {400, y, 700, 50});
                WindowNode& b = add(QStringLiteral("bubble:%1").arg(m.rowId), cellKey, QStringLiteral("AXGroup"),
                                    {m.isFromMe ? 780.0 : 420.0, y, 300, 50});
                b.attributes.insert(QStringLiteral("AXIdentifier"), QStringLiteral("Sticker"));
                b.attributes.insert(QStringLiteral("AXDescription"), m.text);
                b.actions = {QStringLiteral("AXScrollToVisible"), QStringLiteral("AXShowMenu")};
            }
        }
    }
    addNewMessageView();
    addComposeArea();

    if (m_menuFor) {
        const Rect menuFrame = *contextMenuFrame();
        WindowNode& menu = add(QStringLiteral("menu"), rootKey(), QStringLiteral("AXMenu"), menuFrame);
        menu.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Tapback"));
        for (int i = 0; gestures().tapbackItemsPresent && i < kTapbackItems.size(); ++i) {
            WindowNode& item =
                add(QStringLiteral("menu:") + kTapbackItems[i], QStringLiteral("menu"), QStringLiteral("AXMenuItem"),
                    {menuFrame.x, menuFrame.y + i * 30, menuFrame.width, 30});
            item.attributes.insert(QStringLiteral("AXIdentifier"), kTapbackItems[i]);
            item.actions = {QStringLiteral("AXPress")};
        }
        addContextMenuExtras(menuFrame);
        addStickerMenuItem(menuFrame, contextMenuRows());
    }
    addGestureSurfaces();
    addStickerPickerNodes();
}

const WindowNode* MessagesWindow::node(const QString& key) {
    settleGestures();
    if (m_picker.justAppeared()) m_dirty = true;
    if (m_dirty) rebuild();
    const auto it = m_nodes.constFind(key);
    return it == m_nodes.constEnd() ? nullptr : &*it;
}

QString MessagesWindow::focusKey() const {
    if (m_focus == QLatin1String("compose") && ((!m_open && !m_newMessage) || !composeFieldExposed())) return {};
    if (m_focus == QLatin1String("to") && (!m_newMessage || !gestures().toFieldPresent)) return {};
    return m_focus;
}

platform::ax::Rect MessagesWindow::frame() const { return kWindowFrame; }

bool MessagesWindow::contains(Point p) const {
    return kWindowFrame.contains(p) || (contextMenuFrame() && contextMenuFrame()->contains(p)) ||
           (m_picker.visible() && m_picker.frame().contains(p));
}

std::optional<platform::ax::Rect> MessagesWindow::contextMenuFrame() const {
    if (!m_menuFor) return std::nullopt;
    return Rect{m_menuAt.x, m_menuAt.y, 200, 30.0 * (contextMenuRows() + stickerMenuRows())};
}

std::optional<QString> MessagesWindow::hitTest(Point p) {
    settleGestures();
    if (m_picker.justAppeared()) m_dirty = true;
    if (m_dirty) rebuild();
    if (const auto picker = hitStickerPicker(p)) return picker;
    const QString start = (m_menuFor && contextMenuFrame()->contains(p)) ? QStringLiteral("menu")
                          : kWindowFrame.contains(p)                     ? QStringLiteral("window")
                                                                         : QString();
    if (start.isEmpty()) return std::nullopt;
    QString current = start;
    for (;;) {
        const WindowNode* n = node(current);
        QString deeper;
        for (const QString& child : n->children) {
            const WindowNode* c = node(child);
            if (c && c->frame.contains(p)) deeper = child;
        }
        if (deeper.isEmpty()) return current;
        current = deeper;
    }
}

bool MessagesWindow::openChat(const ChatSummary& chat) {
    // Opening the conversation already open keeps what is typed in it.
    const bool same = m_open && m_open->guid == chat.guid;
    m_open = OpenChat{chat.guid, chat.rowId, conversationName(chat), {}};
    m_newMessage.reset();
    m_tabsInView = 0;
    m_plusMenu.reset();
    m_effectSelection.reset();
    scrollToBottom();
    m_focus = QStringLiteral("compose");
    if (!same) {
        m_draft.clear();
        m_draftGlyph.reset();
    }
    m_menuFor.reset();
    m_picker.close();
    m_dirty = true;
    return true;
}

bool MessagesWindow::openConversation(const QString& chatGuid) {
    refresh();
    for (const ChatSummary& c : m_chats)
        if (c.guid == chatGuid) return openChat(c);
    return false;
}

void MessagesWindow::openAddress(const QString& address) {
    refresh();
    for (const ChatSummary& c : m_chats)
        if (c.style != 43 && (c.chatIdentifier == address || c.handles.contains(address))) {
            openChat(c);
            return;
        }
    m_open = OpenChat{QStringLiteral("iMessage;-;") + address, 0, address, address};
    m_newMessage.reset();
    m_tabsInView = 0;
    m_plusMenu.reset();
    m_effectSelection.reset();
    m_transcript.clear();
    m_fromBottom = 0;
    m_focus = QStringLiteral("compose");
    m_draft.clear();
    m_menuFor.reset();
    m_dirty = true;
}

std::optional<QString> MessagesWindow::openGuid() const {
    if (!m_open) return std::nullopt;
    return m_open->guid;
}

QString MessagesWindow::openName() const { return m_open ? m_open->name : QString(); }

void MessagesWindow::sendDraft(const std::optional<QString>& expressiveSendStyle) {
    if (!m_open || m_draft.isEmpty()) return;
    if (sendGlyphDraft()) return;
    const QString text = m_draft;
    MessagesStore store(loadConfig());
    QString error;
    if (!store.open(&error) || !store.begin(&error)) return;
    std::optional<std::int64_t> chatId;
    std::int64_t handleId = 0;
    QString service = QStringLiteral("iMessage");
    if (m_open->rowId) {
        chatId = m_open->rowId;
        for (const ChatSummary& c : m_chats)
            if (c.rowId == m_open->rowId) {
                if (!c.service.isEmpty()) service = c.service;
                if (c.style != 43 && !c.handles.isEmpty())
                    handleId = store.findHandle(c.handles.first(), service).value_or(0);
            }
    } else {
        const auto handle = store.handle(m_open->address, service);
        if (handle) {
            handleId = *handle;
            chatId = store.oneToOneChat(m_open->address, *handle, service);
        }
    }
    const std::optional<std::int64_t> row =
        chatId ? store.insertMessage(text, handleId, service, *chatId, false) : std::nullopt;
    if (!row || (expressiveSendStyle && !store.setExpressiveSendStyle(*row, *expressiveSendStyle))) {
        store.rollback();
        return;
    }
    if (!store.commit(&error)) return;
    store.scheduleLater();
    m_draft.clear();
    m_newMessage.reset();
    refresh(true);
    scrollToBottom();
    m_dirty = true;
}

int MessagesWindow::perform(const QString& key, const QString& action) {
    const WindowNode* n = node(key);
    if (!n) return ax::kInvalidUIElement;
    if (!n->actions.contains(action)) return ax::kActionUnsupported;
    if (action == QLatin1String("AXPress") && pressStickerMenuItem(key)) return ax::kSuccess;
    if (int result = 0; gesturePerform(key, action, &result)) return result;
    if (action == QLatin1String("AXScrollToVisible") || action == QLatin1String("AXShowMenu")) return ax::kSuccess;
    if (action == QLatin1String("AXScrollDownByPage") || action == QLatin1String("AXScrollUpByPage")) {
        scrollByPage(action == QLatin1String("AXScrollUpByPage"));
        return ax::kSuccess;
    }
    if (action != QLatin1String("AXPress")) return ax::kSuccess;
    if (const auto chat = chatForKey(key)) {
        m_searching = false;
        m_search.clear();
        openChat(*chat);
        return ax::kSuccess;
    }
    if (key == QLatin1String("send")) {
        sendDraft();
        return ax::kSuccess;
    }
    if (key.startsWith(QLatin1String("menu:"))) {
        m_menuFor.reset();
        m_dirty = true;
    }
    return ax::kSuccess;
}

int MessagesWindow::set(const QString& key, const QString& attribute, const Value& value) {
    const WindowNode* n = node(key);
    if (!n) return ax::kInvalidUIElement;
    if (!n->settable.contains(attribute)) return ax::kAttributeUnsupported;
    if (int result = 0; gestureSet(key, attribute, value, &result)) return result;
    if (attribute == QLatin1String("AXFocused")) {
        const bool* on = std::get_if<bool>(&value);
        if (!on) return ax::kIllegalArgument;
        if (!*on) return ax::kSuccess;
        if (key == QLatin1String("compose")) {
            m_focus = key;
        } else if (key == QLatin1String("search")) {
            m_focus = key;
            m_searching = true;
        } else {
            return ax::kAttributeUnsupported;
        }
        m_dirty = true;
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXValue")) {
        const QString* text = std::get_if<QString>(&value);
        if (!text) return ax::kIllegalArgument;
        if (key == QLatin1String("compose")) {
            m_draft = *text;
            if (!m_draft.contains(QChar(platform::glyph::kObjectReplacementCharacter))) m_draftGlyph.reset();
        }
        if (key == QLatin1String("search")) {
            m_searching = true;
            m_search = *text;
            m_searchSelection = -1;
        }
        m_dirty = true;
        return ax::kSuccess;
    }
    if (attribute == QLatin1String("AXSelected")) {
        const bool* on = std::get_if<bool>(&value);
        if (!on) return ax::kIllegalArgument;
        if (*on) {
            if (const auto chat = chatForKey(key)) {
                m_searching = false;
                m_search.clear();
                openChat(*chat);
            }
        }
        return ax::kSuccess;
    }
    return ax::kAttributeUnsupported;
}

void MessagesWindow::keyDown(std::uint16_t virtualKey, std::uint64_t flags) {
    m_dirty = true;
    settleGestures();
    if (m_picker.visible()) {
        if (virtualKey == kEscape && !(flags & ax::kCommandFlag)) m_picker.close();
        return;
    }
    if (gestureKeyDown(virtualKey, flags)) return;
    if (m_menuFor) {
        if (virtualKey == kEscape && !(flags & ax::kCommandFlag)) m_menuFor.reset();
        return;
    }
    if (flags & ax::kCommandFlag) {
        if (virtualKey == kF) {
            m_focus = QStringLiteral("search");
            m_searching = true;
            m_search.clear();
            m_searchSelection = -1;
        }
        return;
    }
    if (m_focus == QLatin1String("search")) {
        const int results = int(listedChats().size());
        switch (virtualKey) {
        case kDown: m_searchSelection = std::min(m_searchSelection + 1, results - 1); break;
        case kReturn:
            if (m_searchSelection >= 0 && m_searchSelection < results) {
                const ChatSummary chosen = listedChats()[size_t(m_searchSelection)];
                m_searching = false;
                m_search.clear();
                m_searchSelection = -1;
                openChat(chosen);
            }
            break;
        case kEscape:
            m_searching = false;
            m_search.clear();
            m_searchSelection = -1;
            m_focus = m_open ? QStringLiteral("compose") : QString();
            break;
        default: break;
        }
        return;
    }
    if (focusKey() == QLatin1String("compose")) {
        if (virtualKey == kReturn) sendDraft();
        if (virtualKey == kTab) m_focus.clear();
    }
}

void MessagesWindow::typed(const QString& text) {
    // A typed control character acts as its key.
    if (text == QLatin1String("\r") || text == QLatin1String("\n") || text == QLatin1String("\r\n"))
        return keyDown(kReturn, 0);
    if (text == QLatin1String("\t")) return keyDown(kTab, 0);
    if (text == QLatin1String("\x1b")) return keyDown(kEscape, 0);
    m_dirty = true;
    settleGestures();
    if (gestureTyped(text)) return;
    if (m_menuFor) return;
    if (m_focus == QLatin1String("search")) {
        m_search += text;
        m_searchSelection = -1;
    } else if (focusKey() == QLatin1String("compose")) {
        m_draft += text;
    }
}

void MessagesWindow::paste(const QString& text) {
    if (focusKey() == QLatin1String("compose")) {
        m_draft += text;
        m_dirty = true;
    }
}

void MessagesWindow::rightClick(Point p) {
    const std::optional<QString> hit = hitTest(p);
    m_menuFor.reset();
    if (hit && hit->startsWith(QLatin1String("bubble:"))) openContextMenu(hit->mid(7).toLongLong(), p);
    m_dirty = true;
}

}  // namespace messages_sim
