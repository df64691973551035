// A send with a message effect, worked through the Messages window the way a user does it: bring
// Messages to the front, open the conversation (or start one and enter the recipient), put the
// text into the compose field, open the "+" menu, choose "Message Effects", move the picker to the
// effect and send. Every step is checked before the next one acts on it: nothing is typed unless
// the field that should take it was found and focused, no effect is chosen unless the menu and
// then the picker opened, and a failure closes what the send opened and puts the compose field's
// text back, so the next job finds the window as this one found it.

#include "messages/automation/ui_send.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/bubble_location.h"
#include "messages/automation/messages_ui_automation.h"
#include "messages/automation/window_undo.h"

#include <QCoroFuture>
#include <QCoroTimer>

#include <thread>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

constexpr std::uint16_t kKeyN = 45;

const QString kSeparator = QString(58, QChar(0x2550));

QString orNil(const std::optional<QString>& text) { return text ? *text : QStringLiteral("nil"); }
QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QCoro::Task<void> suspendFor(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    QCoro::Task<> sleeping = QCoro::sleepFor(duration);
    co_await sleeping;
}

int setFocused(const Element& element) {
    return ax::accessibility()->setAttribute(element, QStringLiteral("AXFocused"), ax::Value(true));
}

int setValue(const Element& element, const QString& text) {
    return ax::accessibility()->setAttribute(element, QStringLiteral("AXValue"), ax::Value(text));
}

AutomationError error(AutomationError::Kind kind, QString detail = {}) {
    return AutomationError{kind, std::move(detail)};
}

AutomationError notFrontmost() {
    logger.error(QStringLiteral("FAILED: Messages is not the frontmost app; no further keys are sent"));
    return error(AutomationError::Kind::failedToActivateMessages);
}

AutomationError timedOut() {
    logger.error(QStringLiteral("FAILED: the send took longer than ") +
                 QString::number(double(tuning().sendTimeout.count()) / 1000.0) + QStringLiteral(" s"));
    return error(AutomationError::Kind::timeout, QStringLiteral("sendMessage"));
}

// Puts `text` into a field found and focused by the caller: through its value, else by typing
// (into the focused field only). False when neither worked.
bool fillField(const Element& field, const QString& text, int focusResult, const QString& resultLabel,
               const QString& fallbackLine, bool fallbackIsWarning, bool* typed) {
    const int result = setValue(field, text);
    logger.info(resultLabel + QString::number(result) + QStringLiteral(" (0=success)"));
    *typed = false;
    if (result == ax::kSuccess) return true;
    if (fallbackIsWarning) logger.warning(fallbackLine);
    else logger.info(fallbackLine);
    if (focusResult != ax::kSuccess) {
        logger.error(QStringLiteral("  FAILED: the field did not take the focus (") + QString::number(focusResult) +
                     QStringLiteral("); not typing into whatever has it"));
        return false;
    }
    *typed = true;
    if (!typeText(text)) {
        logger.error(QStringLiteral(
            "  FAILED: typing was refused (a line break or other control character in the text, or Messages lost the "
            "front)"));
        return false;
    }
    return true;
}

QCoro::Task<SendResult> sendOnWorker(SendRequest r) {
    const AutomationTuning t = tuning();
    const OperationDeadline deadline(t.sendTimeout);
    const auto a = ax::accessibility();
    a->setMessagingTimeout(t.elementCallTimeout);
    const bool isGroupSend = r.chatGuid.has_value();

    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - STARTING SEND"));
    logger.info(QStringLiteral("  handle: ") + orNil(r.handle));
    logger.info(QStringLiteral("  chatGuid: ") + orNil(r.chatGuid));
    logger.info(QStringLiteral("  groupDisplayName: ") + orNil(r.groupDisplayName));
    logger.info(QStringLiteral("  isGroupSend: ") + yesNo(isGroupSend));
    logger.info(QStringLiteral("  body: ") + r.body);
    logger.info(QStringLiteral("  effect: ") +
                (r.effect ? message_effect::rawValue(*r.effect) : QStringLiteral("none")));
    logger.info(kSeparator);

    // Step 0: trust.
    const bool trusted = a->isProcessTrusted();
    logger.info(QStringLiteral("STEP 0: AXIsProcessTrusted = ") + yesNo(trusted));
    if (!trusted) {
        logger.error(QStringLiteral("FAILED: Accessibility not trusted"));
        co_return error(AutomationError::Kind::accessibilityNotTrusted);
    }

    // Step 1: Messages.
    logger.info(QStringLiteral("STEP 1: Finding Messages app..."));
    const auto running = a->runningApplications(kMessagesBundleIdentifier);
    logger.info(QStringLiteral("  Found ") + QString::number(running.size()) +
                QStringLiteral(" running Messages instance(s)"));
    std::optional<ax::RunningApplication> messages;
    if (!running.empty()) messages = running.front();
    else messages = launchMessagesApp();
    if (!messages) {
        logger.error(QStringLiteral("FAILED: Messages app not found and could not launch"));
        co_return error(AutomationError::Kind::messagesAppNotFound);
    }
    logger.info(QStringLiteral("  Messages PID: ") + QString::number(messages->pid));
    logger.info(QStringLiteral("  Activating Messages..."));
    a->activate(messages->pid);
    {
        QCoro::Task<> waiting = suspendFor(t.sendAfterActivate);
        co_await waiting;
    }
    logger.info(QStringLiteral("  Messages activated, waiting 500ms"));
    if (!messagesIsFrontmost()) {
        logger.error(QStringLiteral("FAILED: Messages did not come to the front; nothing is sent to the window"));
        co_return error(AutomationError::Kind::failedToActivateMessages);
    }

    // Step 2: scan.
    const Element app = a->applicationElement(messages->pid);
    logger.info(QStringLiteral("STEP 2: Scanning AX tree for current state..."));
    const std::optional<QString> title = currentConversationTitle(app);
    logger.info(QStringLiteral("  currentConversation: ") + orNil(title));
    logger.info(QStringLiteral("  hasMessageField: ") + yesNo(findElement(app, isMessageBodyField).has_value()));

    WindowUndo undo;
    undo.app = app;
    auto fail = [&](AutomationError e) -> SendResult {
        undo.run();
        if (OperationDeadline::expired()) return timedOut();
        return e;
    };

    // Step 3: navigate.
    logger.info(QStringLiteral("STEP 3: Navigate to recipient/group"));
    if (isGroupSend) {
        logger.info(QStringLiteral("  Navigating to group chat via AX: ") + *r.chatGuid +
                    QStringLiteral(", displayName: ") + orNil(r.groupDisplayName));
        if (!navigateToGroupChat(r.groupDisplayName, *r.chatGuid, app)) {
            logger.error(QStringLiteral("  FAILED: Could not navigate to group chat"));
            const QString name =
                r.groupDisplayName && !r.groupDisplayName->isEmpty() ? *r.groupDisplayName : *r.chatGuid;
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Group chat: ") + name));
        }
        {
            QCoro::Task<> waiting = suspendFor(t.sendAfterGroupNavigation);
            co_await waiting;
        }
        logger.info(QStringLiteral("  Navigated to group chat"));
    } else if (!r.handle || r.handle->isEmpty()) {
        logger.error(QStringLiteral("  FAILED: No handle or chatGuid provided"));
        co_return error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("recipient or group"));
    } else {
        const QString handle = *r.handle;
        const QString directGuid = QStringLiteral("iMessage;-;") + handle;
        // Open only when the conversation shown is this handle's (its title is the handle, or the
        // selected conversation names its chat): a title that merely contains the handle may be
        // another number or a group.
        const bool alreadyOpen = conversationIsOpen(app, directGuid, std::nullopt);
        logger.info(QStringLiteral("  needsNewConversation: ") + yesNo(!alreadyOpen));
        if (alreadyOpen) {
            logger.info(QStringLiteral("  Already in conversation with ") + orNil(title));
        } else {
            logger.info(QStringLiteral("  Creating new conversation..."));
            undo.newMessage = true;
            undo.titleBefore = title;
            if (const auto compose = findElement(app, isComposeButton)) {
                logger.info(QStringLiteral("  Found composeButton, clicking..."));
                performAction(*compose, QStringLiteral("AXPress"));
            } else {
                logger.info(QStringLiteral("  composeButton not found, using Cmd+N..."));
                if (!keyPress(kKeyN, kCommandFlag)) co_return fail(notFrontmost());
            }
            {
                QCoro::Task<> waiting = suspendFor(t.afterComposeOpen);
                co_await waiting;
            }
            logger.info(QStringLiteral("  Waited 500ms"));

            logger.info(QStringLiteral("  Looking for To: field..."));
            const auto toField = findElement(app, isToField);
            if (!toField) {
                logger.error(
                    QStringLiteral("  FAILED: To: field not found via AX; not typing the recipient into whatever has "
                                   "the focus"));
                co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("To: field")));
            }
            logger.info(QStringLiteral("  FOUND To: field, setting focus..."));
            const int focusResult = setFocused(*toField);
            {
                QCoro::Task<> waiting = suspendFor(t.afterToFieldFocus);
                co_await waiting;
            }
            logger.info(QStringLiteral("  Setting To: value to: ") + handle);
            bool typed = false;
            if (!fillField(*toField, handle, focusResult, QStringLiteral("  To: value result: "),
                           QStringLiteral("  AX setValue failed for To: field, trying typing fallback..."), true,
                           &typed)) {
                if (!messagesIsFrontmost()) co_return fail(notFrontmost());
                co_return fail(error(AutomationError::Kind::failedToSetValue, QStringLiteral("To: field")));
            }
            {
                QCoro::Task<> waiting = suspendFor(t.afterRecipient);
                co_await waiting;
            }
            if (!confirmRecipient()) co_return fail(notFrontmost());
            {
                QCoro::Task<> waiting = suspendFor(t.afterRecipientConfirmed);
                co_await waiting;
            }
            // The recipient must have opened its own conversation before anything is typed.
            if (!conversationIsOpen(app, directGuid, std::nullopt)) {
                logger.error(QStringLiteral("  FAILED: the conversation open after entering the recipient is not ") +
                             handle + QStringLiteral(" (title=\"") + orNil(currentConversationTitle(app)) +
                             QStringLiteral("\")"));
                co_return fail(
                    error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Conversation: ") + handle));
            }
        }
    }
    if (OperationDeadline::expired()) co_return fail(timedOut());

    // Step 4: the compose field.
    logger.info(QStringLiteral("STEP 4: Find and focus message field..."));
    const int attempts = std::max(1, t.composeFieldAttempts);
    std::optional<Element> field;
    for (int attempt = 1; attempt <= attempts && !field; ++attempt) {
        logger.info(QStringLiteral("  Attempt ") + QString::number(attempt) + QStringLiteral("/") +
                    QString::number(attempts) + QStringLiteral(": Looking for messageBodyField..."));
        field = findElement(app, isMessageBodyField);
        if (field) break;
        logger.info(QStringLiteral("  NOT FOUND, pressing Tab..."));
        if (!keyPress(kKeyTab)) co_return fail(notFrontmost());
        QCoro::Task<> waiting = suspendFor(t.composeFieldRetry);
        co_await waiting;
    }
    if (!field) {
        logger.error(QStringLiteral("  FAILED: Could not find message field after ") + QString::number(attempts) +
                     QStringLiteral(" attempts; not typing the message into whatever has the focus"));
        co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("messageBodyField")));
    }
    logger.info(QStringLiteral("  FOUND messageBodyField!"));
    logger.info(QStringLiteral("  Setting focus..."));
    undo.composeField = field;
    undo.composeText = copyStringAttribute(*field, QStringLiteral("AXValue")).value_or(QString());
    const int focusResult = setFocused(*field);
    logger.info(QStringLiteral("  Focus result: ") + QString::number(focusResult));
    {
        QCoro::Task<> waiting = suspendFor(t.afterBodyFieldFocus);
        co_await waiting;
    }
    logger.info(QStringLiteral("  Setting value to: ") + r.body);
    bool typed = false;
    if (!fillField(*field, r.body, focusResult, QStringLiteral("  Value result: "),
                   QStringLiteral("  AX setValue failed, falling back to typing..."), false, &typed)) {
        if (!messagesIsFrontmost()) co_return fail(notFrontmost());
        co_return fail(error(AutomationError::Kind::failedToSetValue, QStringLiteral("messageBodyField")));
    }
    if (!typed) logger.info(QStringLiteral("  SUCCESS: Set message body via AX"));
    {
        QCoro::Task<> waiting = suspendFor(t.afterBody);
        co_await waiting;
    }

    // Step 5: the effect.
    logger.info(QStringLiteral("  Message entry complete"));
    if (!r.effect) {
        logger.info(QStringLiteral("STEP 5: No effect specified, skipping"));
    } else {
        const MessageEffect effect = *r.effect;
        const QString name = message_effect::displayName(effect);
        logger.info(QStringLiteral("STEP 5: Selecting effect: ") + message_effect::rawValue(effect));
        logger.info(QStringLiteral("  Looking for + button (desc='add')..."));
        const auto addButton = findElement(app, isAddButton);
        if (!addButton) {
            logger.error(QStringLiteral("  FAILED: Could not find + button"));
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("+ button (desc=add)")));
        }
        logger.info(QStringLiteral("  FOUND + button, clicking..."));
        undo.menus = true;
        const bool clicked = performAction(*addButton, QStringLiteral("AXPress"));
        logger.info(QStringLiteral("  Click result: ") + yesNo(clicked));
        if (!clicked) {
            logger.error(QStringLiteral("  FAILED: Could not click + button"));
            co_return fail(error(AutomationError::Kind::failedToPerformAction, QStringLiteral("click + button")));
        }
        {
            QCoro::Task<> waiting = suspendFor(t.afterAddButton);
            co_await waiting;
        }
        logger.info(QStringLiteral("  Waited 600ms for menu to appear"));
        // Keys chosen blind would land in whatever has the focus and could send the message
        // without its effect: the menu must be there first.
        if (!findElement(app, isOpenMenu)) {
            logger.error(QStringLiteral("  FAILED: the + menu did not open; not choosing an effect blind"));
            undo.minimumEscapes = 1;
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("+ menu")));
        }
        logger.info(QStringLiteral("  Looking for 'Message Effects' menu item..."));
        if (const auto item = findElement(app, isMessageEffectsItem)) {
            logger.info(QStringLiteral("  FOUND Message Effects, clicking..."));
            logger.info(QStringLiteral("  Click result: ") + yesNo(performAction(*item, QStringLiteral("AXPress"))));
        } else {
            logger.info(QStringLiteral("  NOT FOUND by AX, using arrow keys (8x down + enter)..."));
            for (int k = 1; k <= t.menuFallbackDowns; ++k) {
                if (!keyPress(kKeyDownArrow)) co_return fail(notFrontmost());
                QCoro::Task<> waiting = suspendFor(t.afterMenuDown);
                co_await waiting;
                logger.info(QStringLiteral("    Down arrow ") + QString::number(k) + QStringLiteral("/") +
                            QString::number(t.menuFallbackDowns));
            }
            logger.info(QStringLiteral("  Pressing Enter..."));
            if (!keyPress(kKeyReturn)) co_return fail(notFrontmost());
        }
        {
            QCoro::Task<> waiting = suspendFor(t.afterEffectsItem);
            co_await waiting;
        }
        logger.info(QStringLiteral("  Waited 1000ms for effects panel"));
        // Without the picker the send would go out with no effect, or another one.
        const auto picker = findElement(app, isEffectPicker);
        if (!picker) {
            logger.error(QStringLiteral("  FAILED: the effect picker did not open; not sending without the effect"));
            undo.minimumEscapes = 1;
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("effect picker")));
        }
        logger.info(QStringLiteral("  Selecting effect '") + name + QStringLiteral("'..."));
        if (!selectEffect(effect)) {
            if (message_effect::carouselIndex(effect) && !messagesIsFrontmost()) co_return fail(notFrontmost());
            logger.error(QStringLiteral("  FAILED: Could not select effect '") + name + QStringLiteral("'"));
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Effect: ") + name));
        }
        // A picker that shows its selection must show this effect (it may have opened on the one
        // chosen last time).
        const std::optional<QString> shown = copyStringAttribute(*picker, QStringLiteral("AXValue"));
        if (shown && !shown->isEmpty() && *shown != name) {
            logger.error(QStringLiteral("  FAILED: the effect picker is on '") + *shown + QStringLiteral("', not '") +
                         name + QStringLiteral("'"));
            co_return fail(error(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Effect: ") + name));
        }
    }
    if (OperationDeadline::expired()) co_return fail(timedOut());

    // Step 6: send.
    logger.info(QStringLiteral("STEP 6: Sending message..."));
    if (const auto send = findElement(app, isSendButton)) {
        logger.info(QStringLiteral("  FOUND send button (id=sendButton), clicking..."));
        logger.info(QStringLiteral("  Click result: ") + yesNo(performAction(*send, QStringLiteral("AXPress"))));
    } else {
        logger.info(QStringLiteral("  Send button not found, pressing Enter..."));
        if (!keyPress(kKeyReturn)) co_return fail(notFrontmost());
    }
    {
        QCoro::Task<> waiting = suspendFor(t.afterSend);
        co_await waiting;
    }
    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - COMPLETED"));
    logger.info(kSeparator);
    co_return std::nullopt;
}

}  // namespace

bool isComposeButton(const Element& e) {
    return copyStringAttribute(e, QStringLiteral("AXRole")) == QLatin1String("AXButton") &&
           copyStringAttribute(e, QStringLiteral("AXIdentifier")) == QLatin1String("composeButton");
}

bool isToField(const Element& e) {
    const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
    if (role != QLatin1String("AXTextField") && role != QLatin1String("AXTextArea")) return false;
    static const QStringList words{QStringLiteral("To:"), QStringLiteral("To"), QStringLiteral("Recipient"),
                                   QStringLiteral("Recipients")};
    static const QStringList attributes{QStringLiteral("AXIdentifier"), QStringLiteral("AXDescription"),
                                        QStringLiteral("AXTitle"),      QStringLiteral("AXPlaceholderValue"),
                                        QStringLiteral("AXLabelValue"), QStringLiteral("AXValue")};
    bool named = false;
    for (const QString& attribute : attributes) {
        const auto text = copyStringAttribute(e, attribute);
        if (!text) continue;
        if (attribute == QLatin1String("AXIdentifier") && *text == QLatin1String("messageBodyField")) return false;
        for (const QString& word : words) named = named || text->contains(word, Qt::CaseInsensitive);
    }
    if (!named) return false;
    return copyStringAttribute(e, QStringLiteral("AXSubrole")) != QLatin1String("AXSearchField");
}

bool isAddButton(const Element& e) {
    if (copyStringAttribute(e, QStringLiteral("AXRole")) != QLatin1String("AXButton")) return false;
    const auto description = copyStringAttribute(e, QStringLiteral("AXDescription"));
    logger.info(QStringLiteral("    Found AXButton with desc='") + orNil(description) + QStringLiteral("'"));
    return description == QLatin1String("add");
}

bool isMessageEffectsItem(const Element& e) {
    const auto title = copyStringAttribute(e, QStringLiteral("AXTitle"));
    const auto description = copyStringAttribute(e, QStringLiteral("AXDescription"));
    if (!title && !description) return false;
    const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
    logger.info(QStringLiteral("    Element: role=") + role.value_or(QStringLiteral("?")) + QStringLiteral(" title='") +
                title.value_or(QString()) + QStringLiteral("' desc='") + description.value_or(QString()) +
                QStringLiteral("'"));
    const QString needle = QStringLiteral("Message Effects");
    return (title && title->contains(needle)) || (description && description->contains(needle));
}

bool confirmRecipient() {
    logger.info(QStringLiteral("  Confirming recipient (Enter, then Tab)..."));
    if (!keyPress(kKeyReturn)) return false;
    std::this_thread::sleep_for(tuning().recipientReturnToTab);
    if (!keyPress(kKeyTab)) return false;
    logger.info(QStringLiteral("  Recipient confirmed"));
    return true;
}

bool selectEffect(MessageEffect effect) {
    const std::optional<int> index = message_effect::carouselIndex(effect);
    const QString name = message_effect::displayName(effect);
    if (!index) {
        logger.warning(QStringLiteral("  Effect has no carousel index: '") + message_effect::rawValue(effect) +
                       QStringLiteral("'"));
        return false;
    }
    const int i = *index;
    logger.info(QStringLiteral("  Effect '") + name + QStringLiteral("' is at index ") + QString::number(i) +
                QStringLiteral(", pressing right arrow ") + QString::number(i) + QStringLiteral(" times..."));
    for (int k = 1; k <= i; ++k) {
        if (!keyPress(kKeyRightArrow)) return false;
        std::this_thread::sleep_for(tuning().betweenRightArrows);
        logger.info(QStringLiteral("    Right arrow ") + QString::number(k) + QStringLiteral("/") + QString::number(i));
    }
    std::this_thread::sleep_for(tuning().afterLastRightArrow);
    logger.info(QStringLiteral("  Selection is now on '") + name + QStringLiteral("'"));
    return true;
}

QCoro::Task<SendResult> sendMessage(SendRequest request) {
    QFuture<SendResult> running =
        AutomationWorker::shared().runTask<SendResult>([request]() { return sendOnWorker(request); });
    SendResult result = co_await running;
    co_return result;
}

}  // namespace MessagesUIAutomation
