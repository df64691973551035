#include "messages/automation/standalone_sticker.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/ax_primitives.h"
#include "messages/automation/bubble_location.h"
#include "platform/adaptive_image_glyph.h"

#include <QSet>

#include <QCoroFuture>
#include <QCoroTimer>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

const QString kSeparator = QString(58, QChar(0x2550));
constexpr std::uint16_t kKeyV = 9;

QString orNil(const std::optional<QString>& text) { return text ? *text : QStringLiteral("nil"); }

AutomationError failure(AutomationError::Kind kind, QString detail = {}) { return {kind, std::move(detail)}; }

QCoro::Task<void> pause(std::chrono::milliseconds duration) {
    QCoro::Task<> waiting = QCoro::sleepFor(duration);
    co_await waiting;
}

QString withoutWhiteSpace(const QString& text) {
    QString out;
    for (const QChar c : text)
        if (!c.isSpace()) out += c;
    return out;
}

int pasteboardTypeCount() {
    QSet<QString> types;
    for (const ax::PasteboardItem& item : ax::accessibility()->pasteboardItems())
        for (auto it = item.keyBegin(); it != item.keyEnd(); ++it) types.insert(*it);
    return int(types.size());
}

// Puts the user's text back into the compose field (after the paste and the send emptied it).
void restoreDraft(const Element& app, const QString& draft) {
    if (draft.isEmpty()) return;
    const auto field = findElement(app, isMessageBodyField);
    if (!field ||
        ax::accessibility()->setAttribute(*field, QStringLiteral("AXValue"), ax::Value(draft)) != ax::kSuccess)
        logger.warning(QStringLiteral("  could not put the compose field's earlier text back"));
}

QCoro::Task<SendResult> standaloneOnWorker(std::optional<QString> handle, std::optional<QString> chatGuid,
                                           std::optional<QString> displayName, QByteArray adaptiveHEIC,
                                           QString contentIdentifier, QString contentDescription) {
    const AutomationTuning t = tuning();
    const auto a = ax::accessibility();

    // 1.
    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - SENDING STANDALONE STICKER"));
    logger.info(QStringLiteral("  handle: ") + orNil(handle));
    logger.info(QStringLiteral("  chatGuid: ") + orNil(chatGuid));
    logger.info(QStringLiteral("  displayName: ") + orNil(displayName));
    logger.info(QStringLiteral("  adaptiveHEIC bytes: ") + QString::number(adaptiveHEIC.size()));
    logger.info(QStringLiteral("  contentIdentifier: ") + contentIdentifier);
    logger.info(QStringLiteral("  contentDescription: ") + contentDescription);
    logger.info(kSeparator);

    // 2., 3.
    if (!a->isProcessTrusted()) {
        logger.error(QStringLiteral("FAILED: Accessibility not trusted"));
        co_return failure(AutomationError::Kind::accessibilityNotTrusted);
    }
    if (a->operatingSystemVersion().major < 15) {
        logger.error(QStringLiteral("FAILED: NSAdaptiveImageGlyph requires macOS 15.0+"));
        co_return failure(AutomationError::Kind::failedToSetValue,
                          QStringLiteral("NSAdaptiveImageGlyph (requires macOS 15.0+)"));
    }

    // 4.
    const platform::glyph::AdaptiveImageGlyph glyph = platform::glyph::makeAdaptiveImageGlyph(adaptiveHEIC);
    if (glyph.imageContent.isEmpty()) {
        logger.error(
            QStringLiteral("FAILED: NSAdaptiveImageGlyph(imageContent:) returned empty glyph — caller must "
                           "pre-encode bytes via StickerEncoder.makeAdaptiveHEIC"));
        co_return failure(
            AutomationError::Kind::failedToSetValue,
            QStringLiteral("adaptive glyph (zero-byte — input bytes lack TIFF DocumentName/ImageDescription tags)"));
    }

    // 5.
    const std::optional<ax::RunningApplication> messages = runningOrLaunchedMessagesApp();
    if (!messages) {
        logger.error(QStringLiteral("FAILED: Messages.app not running and could not launch"));
        co_return failure(AutomationError::Kind::messagesAppNotFound);
    }
    a->activate(messages->pid);
    {
        QCoro::Task<void> waiting = pause(t.standaloneAfterActivate);
        co_await waiting;
    }
    const Element app = a->applicationElement(messages->pid);

    // 6. Navigate.
    if (chatGuid) {
        // Already open only when the open conversation is the chat itself: another group may
        // carry the same name.
        if (conversationIsOpen(app, *chatGuid, displayName)) {
            logger.info(QStringLiteral("STEP 3: already in group ") + *displayName +
                        QStringLiteral(" — no nav needed"));
        } else {
            logger.info(QStringLiteral("STEP 3: navigating to group chatGuid=") + *chatGuid +
                        QStringLiteral(" displayName=") + orNil(displayName));
            if (!navigateToGroupChat(displayName, *chatGuid, app)) {
                logger.error(QStringLiteral("FAILED: navigateToGroupChat returned false"));
                co_return failure(AutomationError::Kind::failedToFindUIElement,
                                  QStringLiteral("Group chat: ") + (displayName ? *displayName : *chatGuid));
            }
            QCoro::Task<void> waiting = pause(t.standaloneAfterGroupNavigation);
            co_await waiting;
        }
    } else if (!handle) {
        logger.error(QStringLiteral("FAILED: neither handle nor chatGuid supplied"));
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("recipient or group"));
    } else {
        const QString cleaned = withoutWhiteSpace(*handle);
        // Only a phone number or an e-mail address becomes the address, so outside text never
        // shapes the URL.
        const std::optional<QString> url = conversationUrl(cleaned);
        if (!url) {
            logger.error(QStringLiteral("FAILED: malformed imessage:// URL for handle \"") + *handle +
                         QStringLiteral("\" (cleaned=\"") + cleaned + QStringLiteral("\")"));
            co_return failure(AutomationError::Kind::failedToFindUIElement,
                              QStringLiteral("imessage:// URL for handle"));
        }
        logger.info(QStringLiteral("STEP 3: 1:1 send — opening ") + *url + QStringLiteral(" (raw handle=\"") + *handle +
                    QStringLiteral("\")"));
        a->openUrl(*url);
        QCoro::Task<void> waiting = pause(t.standaloneAfterUrlOpen);
        co_await waiting;
    }

    // 7. The compose field.
    logger.info(QStringLiteral("STEP 4: locate + focus messageBodyField"));
    std::optional<Element> field;
    for (int attempt = 1; attempt <= t.standaloneComposeAttempts; ++attempt) {
        field = findElement(app, isMessageBodyField);
        if (field) {
            logger.info(QStringLiteral("  attempt ") + QString::number(attempt) +
                        QStringLiteral(": found messageBodyField"));
            a->setAttribute(*field, QStringLiteral("AXFocused"), ax::Value(true));
            QCoro::Task<void> waiting = pause(t.afterComposeFocus);
            co_await waiting;
            break;
        }
        logger.info(QStringLiteral("  attempt ") + QString::number(attempt) +
                    QStringLiteral(": messageBodyField missing, pressing Tab"));
        keyPress(kKeyTab);
        QCoro::Task<void> waiting = pause(t.afterComposeTab);
        co_await waiting;
    }
    if (!field) {
        logger.error(QStringLiteral("FAILED: messageBodyField not found after 3 attempts"));
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("messageBodyField"));
    }

    // Nothing is pasted before the open conversation is proven to be the recipient's.
    const QString expectedGuid = chatGuid ? *chatGuid : QStringLiteral("iMessage;-;") + withoutWhiteSpace(*handle);
    if (!conversationIsOpen(app, expectedGuid, chatGuid ? displayName : std::nullopt)) {
        const QString chat =
            chatGuid ? (displayName && !displayName->isEmpty() ? *displayName : *chatGuid) : withoutWhiteSpace(*handle);
        logger.error(QStringLiteral("FAILED: the open conversation is not ") + chat + QStringLiteral(" (title=\"") +
                     orNil(currentConversationTitle(app)) + QStringLiteral("\"); nothing pasted"));
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("Conversation: ") + chat);
    }

    // 8. Paste. What the user had typed is kept and put back after the send.
    const QString draft = copyStringAttribute(*field, QStringLiteral("AXValue")).value_or(QString());
    a->setAttribute(*field, QStringLiteral("AXValue"), ax::Value(QString()));
    const PasteboardSnapshot snapshot = snapshotPasteboard();
    a->clearPasteboard();
    if (!a->writePasteboard({platform::glyph::glyphStringItem(glyph)})) {
        restorePasteboard(snapshot, a->pasteboardChangeCount());
        restoreDraft(app, draft);
        logger.error(QStringLiteral("FAILED: NSPasteboard.writeObjects([adaptiveGlyphAttrString]) returned false"));
        co_return failure(AutomationError::Kind::failedToSetValue, QStringLiteral("pasteboard write"));
    }
    const std::int64_t ownChangeCount = a->pasteboardChangeCount();
    logger.info(QStringLiteral("STEP 5: pasteboard written (types=") + QString::number(pasteboardTypeCount()) +
                QStringLiteral(")"));
    logger.info(QStringLiteral("STEP 6: Cmd+V to paste glyph"));
    if (!keyPress(kKeyV, kCommandFlag)) logger.warning(QStringLiteral("  Messages is not frontmost; Cmd+V not posted"));
    {
        QCoro::Task<void> waiting = pause(t.afterPaste);
        co_await waiting;
    }

    // 9. Send.
    logger.info(QStringLiteral("STEP 7: send (prefer AXPress sendButton, fallback Return)"));
    if (const auto send = findElement(app, isSendButton)) {
        const int code = a->performAction(*send, QStringLiteral("AXPress"));
        if (code != ax::kSuccess) {
            logger.warning(QStringLiteral("  AXPress sendButton returned ") + QString::number(code) +
                           QStringLiteral(" — falling back to Return"));
            keyPress(kKeyReturn);
        }
    } else {
        logger.info(QStringLiteral("  sendButton not in AX tree — pressing Return"));
        keyPress(kKeyReturn);
    }
    {
        QCoro::Task<void> waiting = pause(t.afterStandaloneSend);
        co_await waiting;
    }

    // 10.
    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - STANDALONE STICKER SENT"));
    logger.info(kSeparator);
    restorePasteboard(snapshot, ownChangeCount);
    restoreDraft(app, draft);
    co_return std::nullopt;
}

}  // namespace

PasteboardSnapshot snapshotPasteboard() {
    PasteboardSnapshot out;
    for (const ax::PasteboardItem& item : ax::accessibility()->pasteboardItems()) {
        ax::PasteboardItem kept;
        for (auto it = item.constBegin(); it != item.constEnd(); ++it)
            if (!it.value().isNull()) kept.insert(it.key(), it.value());
        out << kept;
    }
    return out;
}

void restorePasteboard(const PasteboardSnapshot& snapshot, std::int64_t ownChangeCount) {
    const auto a = ax::accessibility();
    if (a->pasteboardChangeCount() != ownChangeCount) {
        logger.info(
            QStringLiteral("  the pasteboard changed since the sticker was put on it; leaving what is there now"));
        return;
    }
    QList<ax::PasteboardItem> items;
    for (const ax::PasteboardItem& entry : snapshot)
        if (!entry.isEmpty()) items << entry;
    a->clearPasteboard();
    if (!items.isEmpty()) a->writePasteboard(items);
}

QCoro::Task<SendResult> sendStandaloneSticker(std::optional<QString> handle, std::optional<QString> chatGuid,
                                              std::optional<QString> displayName, QByteArray adaptiveHEIC,
                                              QString contentIdentifier, QString contentDescription) {
    QFuture<SendResult> running = AutomationWorker::shared().runTask<SendResult>(
        [handle, chatGuid, displayName, adaptiveHEIC, contentIdentifier, contentDescription]() {
            return standaloneOnWorker(handle, chatGuid, displayName, adaptiveHEIC, contentIdentifier,
                                      contentDescription);
        });
    SendResult result = co_await running;
    co_return result;
}

}  // namespace MessagesUIAutomation
