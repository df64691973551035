#include "messages/automation/bubble_location.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "platform/grapheme_clusters.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QUrl>

#include <QCoroFuture>
#include <QCoroTimer>

#include <thread>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

QString orNil(const std::optional<QString>& text) { return text ? *text : QStringLiteral("nil"); }

bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// An element identifier names the chat GUID when it ends with it and the GUID does not continue a
// longer address or service name there: "ConversationRow-iMessage;-;+1555" names
// "iMessage;-;+1555", but "...;-;+15551" does not name "...;-;+1555", nor does "...;-;a@b.co.uk"
// name "...;-;a@b.co", nor "iMessage;-;x" name "Message;-;x".
bool namesGuid(const QString& identifier, const QString& guid) {
    if (guid.isEmpty() || !identifier.endsWith(guid)) return false;
    const qsizetype before = identifier.size() - guid.size() - 1;
    if (before < 0) return true;
    const QChar c = identifier.at(before);
    static const QString addressCharacters = QStringLiteral("+.@_%;");
    return !c.isLetterOrNumber() && !addressCharacters.contains(c);
}

std::optional<bool> copyBoolAttribute(const Element& element, const QString& attribute) {
    ax::Value value;
    if (ax::accessibility()->copyAttribute(element, attribute, &value) != ax::kSuccess) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    return std::nullopt;
}

bool select(const Element& element) {
    return ax::accessibility()->setAttribute(element, QStringLiteral("AXSelected"), ax::Value(true)) == ax::kSuccess;
}

// An entry's role and the texts it may show, read in this order.
struct EntryTexts {
    std::optional<QString> role;
    std::optional<QString> title;
    std::optional<QString> description;
    std::optional<QString> value;

    explicit EntryTexts(const Element& e)
        : role(copyStringAttribute(e, QStringLiteral("AXRole"))),
          title(copyStringAttribute(e, QStringLiteral("AXTitle"))),
          description(copyStringAttribute(e, QStringLiteral("AXDescription"))),
          value(copyStringAttribute(e, QStringLiteral("AXValue"))) {}

    // The first present, non-empty text of the title, the description and the value.
    std::optional<QString> shown() const {
        if (present(title)) return title;
        if (present(description)) return description;
        if (present(value)) return value;
        return std::nullopt;
    }
};

// Polls the open conversation until it is the chat or the check's time has run out.
bool awaitConversation(const Element& app, const QString& chatGuid, const std::optional<QString>& displayName) {
    const QDeadlineTimer deadline(tuning().navigationCheckTimeout);
    for (;;) {
        if (conversationIsOpen(app, chatGuid, displayName)) return true;
        if (deadline.hasExpired() || OperationDeadline::expired()) return false;
        std::this_thread::sleep_for(tuning().navigationCheckStep);
    }
}

// Presses (or selects) the first entry of the list whose shown text is the name, or failing
// that the first row, cell, text or button whose shown text contains it. At most one entry.
bool pressByDisplayName(const Element& list, const QString& name) {
    bool pressed = false;
    walkTree(list, tuning().groupSearchDepth, 0, [&](const Element& e, int depth) {
        if (pressed) return false;
        const EntryTexts entry(e);
        if (entry.shown() != name) return true;
        logger.info(QStringLiteral("    Found element matching displayName at depth ") + QString::number(depth) +
                    QStringLiteral(": role=") + entry.role.value_or(QStringLiteral("?")) + QStringLiteral(", title=") +
                    entry.title.value_or(QString()) + QStringLiteral(", desc=") +
                    entry.description.value_or(QString()));
        if (performAction(e, QStringLiteral("AXPress"))) {
            logger.info(QStringLiteral("    Successfully clicked element with displayName"));
            pressed = true;
            return false;
        }
        if (select(e)) {
            logger.info(QStringLiteral("    Successfully selected element with displayName"));
            pressed = true;
            return false;
        }
        return true;
    });
    if (pressed) return true;
    static const QStringList containerRoles{QStringLiteral("AXRow"), QStringLiteral("AXCell"),
                                            QStringLiteral("AXStaticText"), QStringLiteral("AXButton")};
    walkTree(list, tuning().groupSearchDepth, 0, [&](const Element& e, int depth) {
        if (pressed) return false;
        const EntryTexts entry(e);
        if (!entry.role || !containerRoles.contains(*entry.role)) return true;
        const auto shown = entry.shown();
        if (!shown || !shown->contains(name)) return true;
        logger.info(QStringLiteral("    Found ") + *entry.role + QStringLiteral(" containing displayName at depth ") +
                    QString::number(depth));
        if (!performAction(e, QStringLiteral("AXPress"))) return true;
        logger.info(QStringLiteral("    Successfully clicked ") + *entry.role);
        pressed = true;
        return false;
    });
    return pressed;
}

// Presses (or selects) the first entry of the list whose identifier names the chat GUID.
bool pressByChatGuid(const Element& list, const QString& chatGuid) {
    bool pressed = false;
    walkTree(list, tuning().groupSearchDepth, 0, [&](const Element& e, int depth) {
        if (pressed) return false;
        const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
        if (!present(identifier) || !namesGuid(*identifier, chatGuid)) return true;
        logger.info(QStringLiteral("    Found element with matching chatGuid at depth ") + QString::number(depth) +
                    QStringLiteral(": ") + *identifier);
        if (performAction(e, QStringLiteral("AXPress"))) {
            logger.info(QStringLiteral("    Successfully clicked chat element"));
        } else if (select(e)) {
            logger.info(QStringLiteral("    Successfully selected chat element"));
        } else {
            return true;
        }
        pressed = true;
        return false;
    });
    return pressed;
}

// The entry of the list whose identifier names the chat GUID.
std::optional<Element> rowNamingGuid(const Element& list, const QString& chatGuid) {
    std::optional<Element> row;
    if (chatGuid.isEmpty()) return row;
    walkTree(list, tuning().sidebarSearchDepth, 0, [&](const Element& e, int) {
        if (row) return false;
        const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
        if (present(identifier) && namesGuid(*identifier, chatGuid)) row = e;
        return !row;
    });
    return row;
}

bool focusIsSearchField(const Element& app) {
    ax::Value value;
    if (ax::accessibility()->copyAttribute(app, QStringLiteral("AXFocusedUIElement"), &value) != ax::kSuccess)
        return false;
    const auto* focused = std::get_if<Element>(&value);
    if (!focused) return false;
    return copyStringAttribute(*focused, QStringLiteral("AXRole")) == QLatin1String("AXTextField") &&
           copyStringAttribute(*focused, QStringLiteral("AXSubrole")) == QLatin1String("AXSearchField");
}

bool keyboardSearch(const QString& name) {
    const AutomationTuning& t = tuning();
    logger.info(QStringLiteral("  AX scan failed, trying keyboard search for: '") + name + QStringLiteral("'"));
    auto notFrontmost = [] {
        logger.warning(QStringLiteral("  Keyboard search stopped: Messages is not the frontmost app"));
        return false;
    };
    if (!keyPress(kKeyF, kCommandFlag)) return notFrontmost();
    std::this_thread::sleep_for(t.searchAfterFind);
    return true;
}

BubbleLocation failure(AutomationError::Kind kind, QString detail = {}) {
    return BubbleLocation{std::nullopt, AutomationError{kind, std::move(detail)}};
}

BubbleLocation timedOut() {
    logger.error(QStringLiteral("FAILED: locating the bubble took longer than ") +
                 QString::number(double(tuning().locateTimeout.count()) / 1000.0) + QStringLiteral(" s"));
    return failure(AutomationError::Kind::timeout, QStringLiteral("locateTargetBubble"));
}

QCoro::Task<BubbleLocation> locateOnWorker(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                           std::optional<TapbackNeighbors> neighbors) {
    const AutomationTuning t = tuning();
    const OperationDeadline deadline(t.locateTimeout);
    const auto a = ax::accessibility();
    a->setMessagingTimeout(t.elementCallTimeout);

    // 1. Trust and Messages.
    if (!a->isProcessTrusted()) {
        logger.error(QStringLiteral("FAILED: Accessibility not trusted"));
        co_return failure(AutomationError::Kind::accessibilityNotTrusted);
    }
    const std::optional<ax::RunningApplication> messages = runningOrLaunchedMessagesApp();
    if (!messages) {
        logger.error(QStringLiteral("FAILED: Messages.app not running and could not launch"));
        co_return failure(AutomationError::Kind::messagesAppNotFound);
    }
    a->activate(messages->pid);
    {
        QCoro::Task<> waiting = QCoro::sleepFor(t.afterActivate);
        co_await waiting;
    }
    if (!messagesIsFrontmost()) {
        logger.error(QStringLiteral("FAILED: Messages did not come to the front; nothing is sent to the window"));
        co_return failure(AutomationError::Kind::failedToActivateMessages);
    }
    const Element app = a->applicationElement(messages->pid);

    // 2. Text.
    const QString text = targetText.trimmed();
    if (text.isEmpty()) {
        logger.error(QStringLiteral("FAILED: targetMessageText is empty — cannot disambiguate target bubble"));
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("target bubble (empty text)"));
    }

    // 3. Duplicate-body gate.
    bool fastPathAllowed = true;
    if (neighbors && neighbors->occurrences >= 2) {
        logger.info(
            QStringLiteral("locateTargetBubble: body is duplicated in chat (occ=") +
            QString::number(neighbors->occurrences) +
            QStringLiteral(") — bypassing fast-path visible matches; routing through neighbor-verified scan (#146)"));
        fastPathAllowed = false;
    }

    auto found = [&](const Element& bubble) {
        rememberLastChat(chatGuid, app);
        return BubbleLocation{bubble, std::nullopt};
    };

    // 4. Same chat.
    const std::optional<QString> title = currentConversationTitle(app);
    const bool displayNameMatch = present(displayName) && title && *title == *displayName;
    const bool cachedMatch = lastChatGuid == chatGuid && lastChatTitle && title && *title == *lastChatTitle;
    // A matching title is a hint only: the open conversation must be the chat itself.
    if (fastPathAllowed && (displayNameMatch || cachedMatch) && conversationIsOpen(app, chatGuid, displayName)) {
        if (const auto bubble = findLatestBubble(app, text)) {
            logger.info(QStringLiteral("STEP 2: same-chat fast path (") +
                        (displayNameMatch ? QStringLiteral("displayName match") : QStringLiteral("cached chat match")) +
                        QStringLiteral(", title=\"") + orNil(title) + QStringLiteral("\") — no nav needed"));
            co_return BubbleLocation{bubble, std::nullopt};
        }
    }
    if (OperationDeadline::expired()) co_return timedOut();

    // 5. One-to-one chat by URL.
    if (const auto handle = handleFromChatGuid(chatGuid)) {
        if (const auto url = conversationUrl(*handle)) {
            logger.info(QStringLiteral("STEP 3a: 1:1 chat — opening ") + *url);
            a->openUrl(*url);
            {
                QCoro::Task<> waiting = QCoro::sleepFor(t.afterUrlOpen);
                co_await waiting;
            }
            if (!conversationIsOpen(app, chatGuid, displayName)) {
                logger.warning(QStringLiteral("  imessage:// URL did not open the chat (title=\"") +
                               orNil(currentConversationTitle(app)) +
                               QStringLiteral("\"); not searching its transcript"));
            } else if (fastPathAllowed) {
                if (const auto bubble = findLatestBubble(app, text)) co_return found(*bubble);
            }
            logger.info(QStringLiteral("  imessage:// URL navigation did not surface the bubble"));
        } else {
            logger.warning(QStringLiteral(
                "STEP 3a: 1:1 chat handle is neither a phone number nor an e-mail address — skipping imessage:// URL"));
        }
    } else {
        logger.info(QStringLiteral("STEP 3a: not a 1:1 chat (chatGuid=") + chatGuid +
                    QStringLiteral(") — skipping imessage:// URL"));
    }
    if (OperationDeadline::expired()) co_return timedOut();

    // 6. Sidebar.
    logger.info(QStringLiteral("STEP 3b: Scanning sidebar for entry with target text"));
    std::optional<Element> entry;
    if (const auto list = findElement(app, isConversationList)) {
        // Within the chat's own row when a row names its GUID: another chat's preview may show the
        // same text.
        const Element scope = rowNamingGuid(*list, chatGuid).value_or(*list);
        walkTree(scope, t.sidebarSearchDepth, 0, [&](const Element& e, int) {
            const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
            const auto description = copyStringAttribute(e, QStringLiteral("AXDescription"));
            if (role == QLatin1String("AXStaticText") && description && description->contains(text)) {
                entry = e;
                return false;
            }
            return true;
        });
    }
    if (entry) {
        logger.info(QStringLiteral("  Found sidebar entry; AXPress to navigate"));
        a->performAction(*entry, QStringLiteral("AXScrollToVisible"));
        const int result = a->performAction(*entry, QStringLiteral("AXPress"));
        logger.info(QStringLiteral("  AXPress result: ") + QString::number(result));
        {
            QCoro::Task<> waiting = QCoro::sleepFor(t.afterSidebarPress);
            co_await waiting;
        }
        const bool open = conversationIsOpen(app, chatGuid, displayName);
        if (open && fastPathAllowed) {
            if (const auto bubble = findLatestBubble(app, text)) co_return found(*bubble);
        }
        if (!open)
            logger.warning(QStringLiteral("  Sidebar entry opened another conversation (title=\"") +
                           orNil(currentConversationTitle(app)) + QStringLiteral("\")"));
        logger.warning(
            QStringLiteral("  Sidebar AXPress did not surface the bubble; falling through to navigateToGroupChat"));
    } else {
        logger.info(QStringLiteral("  No sidebar entry contains target text; falling through to navigateToGroupChat"));
    }
    if (OperationDeadline::expired()) co_return timedOut();

    // 7. Group chat.
    logger.info(QStringLiteral("STEP 3c: Trying navigateToGroupChat (displayName=") + orNil(displayName) +
                QStringLiteral(", chatGuid=") + chatGuid + QStringLiteral(")"));
    if (!navigateToGroupChat(displayName, chatGuid, app))
        logger.warning(QStringLiteral("  navigateToGroupChat returned false; will retry bubble lookup anyway"));
    {
        QCoro::Task<> waiting = QCoro::sleepFor(t.afterGroupNavigation);
        co_await waiting;
    }
    if (OperationDeadline::expired()) co_return timedOut();
    if (!conversationIsOpen(app, chatGuid, displayName)) {
        const QString chat = present(displayName) ? *displayName : chatGuid;
        logger.error(QStringLiteral("FAILED: could not open the conversation ") + chat + QStringLiteral(" (title=\"") +
                     orNil(currentConversationTitle(app)) +
                     QStringLiteral("\"); not searching another conversation's transcript"));
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Conversation: ") + chat);
    }
    if (fastPathAllowed) {
        if (const auto bubble = findLatestBubble(app, text)) co_return found(*bubble);
    }

    // 8. Transcript.
    logger.info(QStringLiteral(
        "STEP 4: Bubble still not found after navigation — scrolling transcript to look for older messages"));
    QCoro::Task<std::optional<Element>> scrolling =
        scrollTranscript(text, app, t.maxDownScrolls, t.maxUpScrolls, neighbors);
    const std::optional<Element> bubble = co_await scrolling;
    if (bubble) co_return found(*bubble);
    if (OperationDeadline::expired()) co_return timedOut();
    const QString quoted =
        QStringLiteral("\"") + platform::text::leadingGraphemeClusters(text, t.quotedTextLength) + QStringLiteral("\"");
    logger.error(QStringLiteral("FAILED: bubble with text ") + quoted +
                 QStringLiteral(" not found after navigation + scroll"));
    co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Bubble: ") + quoted);
}

}  // namespace

void rememberLastChat(const QString& chatGuid, const Element& app) {
    lastChatGuid = chatGuid;
    lastChatTitle = currentConversationTitle(app);
}

std::optional<QString> handleFromChatGuid(const QString& chatGuid) {
    const QStringList parts = chatGuid.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    if (parts.size() == 3 && parts[1] == QLatin1String("-") && !parts[2].isEmpty()) return parts[2];
    return std::nullopt;
}

std::optional<QString> conversationUrl(const QString& handle) {
    static const QRegularExpression phone(QStringLiteral("^\\+?[0-9]{3,15}$"));
    static const QRegularExpression address(
        QStringLiteral("^[A-Za-z0-9._+\\-]+@[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?)+$"));
    if (!phone.match(handle).hasMatch() && !address.match(handle).hasMatch()) return std::nullopt;
    // The handle is everything after the scheme, percent-encoded where it is not a plain URL
    // character (the checks above leave only "+" and "@" to keep as they are).
    const QByteArray encoded = QUrl::toPercentEncoding(handle, QByteArrayLiteral("+@"));
    return QStringLiteral("imessage://") + QString::fromLatin1(encoded);
}

std::optional<QString> openConversationIdentifier(const Element& app) {
    const auto list = findElement(app, isConversationList);
    if (!list) return std::nullopt;
    std::optional<QString> open;
    walkTree(*list, tuning().sidebarSearchDepth, 0, [&](const Element& e, int) {
        if (open) return false;
        if (copyBoolAttribute(e, QStringLiteral("AXSelected")) != true) return true;
        const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
        if (!present(identifier)) return true;
        open = identifier;
        return false;
    });
    return open;
}

bool conversationIsOpen(const Element& app, const QString& chatGuid, const std::optional<QString>& displayName) {
    // The selected conversation's identifier is the proof, either way.
    if (const auto open = openConversationIdentifier(app)) return !chatGuid.isEmpty() && namesGuid(*open, chatGuid);
    // Without it only the title is left: it proves the chat only while no other entry of the
    // conversation list shows the same name.
    const std::optional<QString> title = currentConversationTitle(app);
    if (!present(title)) return false;
    const auto handle = handleFromChatGuid(chatGuid);
    if (!(present(displayName) && *title == *displayName) && !(handle && *title == *handle)) return false;
    const auto list = findElement(app, isConversationList);
    if (!list) return true;
    int shown = 0;
    walkTree(*list, tuning().sidebarSearchDepth, 0, [&](const Element& e, int) {
        if (copyStringAttribute(e, QStringLiteral("AXRole")) == QLatin1String("AXStaticText") &&
            copyStringAttribute(e, QStringLiteral("AXDescription")) == *title)
            ++shown;
        return shown < 2;
    });
    if (shown >= 2)
        logger.warning(QStringLiteral("  The title \"") + *title +
                       QStringLiteral("\" is shown by more than one conversation; it does not prove which is open"));
    return shown < 2;
}

bool navigateToGroupChat(const std::optional<QString>& displayName, const QString& chatGuid, const Element& app) {
    const AutomationTuning& t = tuning();
    logger.info(QStringLiteral("  navigateToGroupChat: displayName=") + orNil(displayName) +
                QStringLiteral(", chatGuid=") + chatGuid);
    // Only the conversation list is searched; without one, neither search finds anything.
    // The chat GUID first: it names one conversation, where a display name may be shared.
    const auto list = findElement(app, isConversationList);
    if (!chatGuid.isEmpty()) {
        logger.info(QStringLiteral("  Searching AX tree for chatGuid: ") + chatGuid);
        if (list && pressByChatGuid(*list, chatGuid)) return awaitConversation(app, chatGuid, displayName);
    }
    if (present(displayName)) {
        logger.info(QStringLiteral("  Searching AX tree for displayName: '") + *displayName + QStringLiteral("'"));
        if (list && pressByDisplayName(*list, *displayName)) return awaitConversation(app, chatGuid, displayName);
    }
    if (!present(displayName)) {
        logger.warning(QStringLiteral("  Could not navigate to group chat - no displayName and AX scan failed"));
        return false;
    }

    // Keyboard search: every key is sent only while Messages is frontmost, and the name is typed
    // only into the search field.
    const QString name = *displayName;
    if (!keyboardSearch(name)) return false;
    if (!focusIsSearchField(app)) {
        logger.warning(
            QStringLiteral("  Keyboard search: the search field did not take the focus; not typing the name"));
        return false;
    }
    if (!typeText(name)) {
        logger.warning(QStringLiteral(
            "  Keyboard search: the name was not typed (a control character in it, or Messages lost the front)"));
        return false;
    }
    std::this_thread::sleep_for(t.searchAfterTyping);
    if (!keyPress(kKeyDownArrow)) return false;
    std::this_thread::sleep_for(t.searchAfterDown);
    if (!keyPress(kKeyReturn)) return false;
    std::this_thread::sleep_for(t.searchAfterReturn);
    if (!keyPress(kKeyEscape)) return false;
    logger.info(QStringLiteral("  Keyboard search navigation attempted"));
    return awaitConversation(app, chatGuid, displayName);
}

QCoro::Task<BubbleLocation> locateTargetBubble(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                               std::optional<TapbackNeighbors> neighbors) {
    QFuture<BubbleLocation> running =
        AutomationWorker::shared().runTask<BubbleLocation>([chatGuid, displayName, targetText, neighbors]() {
            return locateOnWorker(chatGuid, displayName, targetText, neighbors);
        });
    BubbleLocation result = co_await running;
    co_return result;
}

}  // namespace MessagesUIAutomation
