// OutboundActions: tapbacks and stickers. A reaction request is validated, its target read from
// chat.db, and one automation job places the classic, emoji or sticker tapback and then watches
// chat.db for what Messages wrote; a standalone sticker is encoded (off the main thread) and
// pasted into its conversation. Every request ends with exactly one status report.

#include "crm/crm_client.h"
#include "crm/crm_log_format.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/log_redaction.h"
#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/bubble_location.h"
#include "messages/automation/messages_helper.h"
#include "messages/automation/standalone_sticker.h"
#include "messages/automation/sticker_encoder.h"
#include "messages/automation/sticker_tapback.h"
#include "messages/automation/tapback_gestures.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/outbound_reaction_queries.h"
#include "platform/grapheme_clusters.h"
#include "platform/sqlite/chat_db_one_shot.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include <QCoroFuture>
#include <QCoroTimer>

#include <QtConcurrent/QtConcurrentRun>

namespace {

using MessagesUIAutomation::AutomationError;
using MessagesUIAutomation::AutomationResult;
using ErrorKind = AutomationError::Kind;
using OutboundReactions::OutboundReactionTargetContext;

const QString kFailed = QStringLiteral("failed");
const QString kDelivered = QStringLiteral("delivered");
const QString kSeparator = QString(58, QChar(0x2550));

const QStringList kClassicTypes{QStringLiteral("love"),  QStringLiteral("like"),      QStringLiteral("dislike"),
                                QStringLiteral("laugh"), QStringLiteral("emphasize"), QStringLiteral("question")};

// The code of a reaction that chat.db shows on another message than its target.
const QString kTargetMissed = QStringLiteral("TARGET_MISSED");

// A sticker's bytes, or nothing.
using StickerBytes = std::optional<QByteArray>;

// The standalone sticker's image, or why there is none.
struct PreparedSticker {
    std::optional<QByteArray> adaptiveHEIC;
    QString contentIdentifier;
    QString code;
    QString message;
    static PreparedSticker failed(QString code, QString message) { return {std::nullopt, {}, code, message}; }
};

std::optional<QString> textValue(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QString> nonEmptyText(const QJsonObject& o, const char* key) {
    auto v = textValue(o, key);
    if (!v || v->isEmpty()) return std::nullopt;
    return v;
}

QString orNil(const std::optional<QString>& t) { return t ? *t : QStringLiteral("nil"); }

// Seconds as a real number ("2.0") and as whole seconds where there is no fraction ("8").
QString realSeconds(std::chrono::milliseconds d) { return crm_log::seconds(secondsOf(d)); }
QString wholeSeconds(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return QString::number(d.count() / 1000);
    return QString::number(double(d.count()) / 1000.0);
}

// Base64 as the platform decodes it without options: the standard alphabet with its padding and
// nothing else (a line break fails). None when it does not decode.
std::optional<QByteArray> strictBase64(const QString& text) {
    if (text.isEmpty() || text.size() % 4 != 0) return std::nullopt;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' ||
                        u == '/' || u == '=';
        if (!ok) return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

std::chrono::milliseconds chatDbBusy(const CRMClient& client) {
    return client.tuning().outbound.frameLookupBusyTimeout;
}

std::optional<bool> currentState(const QString& guid, const QString& kind, const std::optional<QString>& type,
                                 const std::optional<QString>& emoji, std::chrono::milliseconds busy) {
    const auto db = chatdb::openOneShot(busy);
    if (!db) return std::nullopt;
    return OutboundReactions::fetchOutboundReactionCurrentState(*db, guid, kind, type, emoji);
}

QString printed(const std::optional<bool>& state) {
    if (!state) return QStringLiteral("nil");
    return *state ? QStringLiteral("Optional(true)") : QStringLiteral("Optional(false)");
}

QCoro::Task<void> pause(std::chrono::milliseconds d) {
    QCoro::Task<> waiting = QCoro::sleepFor(d);
    co_await waiting;
}

// The status code of a classic or emoji gesture's failure.
QString reactionCode(const AutomationError& e, bool emoji) {
    switch (e.kind) {
    case ErrorKind::failedToFindUIElement:
        return emoji && MessagesUIAutomation::isEmojiNotInRecents(e) ? QStringLiteral("EMOJI_NOT_IN_RECENTS")
                                                                     : QStringLiteral("TARGET_NOT_FOUND");
    case ErrorKind::failedToSetValue:
    case ErrorKind::failedToPerformAction: return QStringLiteral("PICKER_FAILED");
    case ErrorKind::timeout: return QStringLiteral("TIMEOUT");
    case ErrorKind::accessibilityNotTrusted: return QStringLiteral("AX_DENIED");
    case ErrorKind::messagesAppNotFound:
    case ErrorKind::failedToActivateMessages: return QStringLiteral("INTERNAL_ERROR");
    }
    return QStringLiteral("INTERNAL_ERROR");
}

QString stickerTapbackCode(const AutomationError& e) {
    switch (e.kind) {
    case ErrorKind::failedToFindUIElement:
        return e.detail.startsWith(QLatin1String("sticker drawer inject failed"))
                   ? QStringLiteral("STICKER_ENCODE_FAILED")
                   : QStringLiteral("TARGET_NOT_FOUND");
    default: return reactionCode(e, false);
    }
}

QString standaloneCode(const AutomationError& e) {
    switch (e.kind) {
    case ErrorKind::failedToFindUIElement:
    case ErrorKind::failedToSetValue:
    case ErrorKind::failedToPerformAction: return QStringLiteral("COMPOSE_FAILED");
    default: return reactionCode(e, false);
    }
}

// Reports through the client when it is still there.
void report(const QPointer<CRMClient>& client, const std::shared_ptr<AutomationJobContext>& job, const QString& id,
            const QString& status, const std::optional<QJsonObject>& error = std::nullopt) {
    if (client) client->outbound().reportStatus(job, id, status, error);
}

void reportFailure(const QPointer<CRMClient>& client, const std::shared_ptr<AutomationJobContext>& job,
                   const QString& id, const QString& code, const QString& message) {
    report(client, job, id, kFailed, OutboundActions::errorObject(code, message));
}

struct ReactionTarget {
    QString id;
    QString guid;
    QString action;
    OutboundReactionTargetContext context;
};

// The reaction is already in the wanted state: logged and reported "delivered".
bool alreadyApplied(const QPointer<CRMClient>& client, const std::shared_ptr<AutomationJobContext>& job,
                    const ReactionTarget& t, const QString& kind, const std::optional<QString>& type,
                    const std::optional<QString>& emoji) {
    if (!client) return false;
    const std::optional<bool> state = currentState(t.guid, kind, type, emoji, chatDbBusy(*client));
    if (!state) return false;
    const bool holds = (t.action == QLatin1String("add") && *state) || (t.action == QLatin1String("remove") && !*state);
    if (!holds) return false;
    logger.info(QStringLiteral("CRMClient.outboundReactionAlreadyApplied() - skipped — already in desired state "
                               "hlMessageId=") +
                t.id + QStringLiteral(" kind=") + kind + QStringLiteral(" action=") + t.action +
                QStringLiteral(" type=") + type.value_or(QStringLiteral("-")) + QStringLiteral(" emoji=") +
                emoji.value_or(QStringLiteral("-")) + QStringLiteral(" present=") + printed(state));
    report(client, job, t.id, kDelivered);
    return true;
}

// Polls chat.db until `seen` holds or the window has passed; the deadline is tested before each look.
QCoro::Task<bool> watchChatDb(std::chrono::milliseconds window, std::chrono::milliseconds step,
                              std::function<bool()> seen) {
    const QDeadlineTimer deadline(window);
    while (!deadline.hasExpired()) {
        if (seen()) co_return true;
        QCoro::Task<void> waiting = pause(step);
        co_await waiting;
    }
    co_return false;
}

// Where a gesture's reaction landed: the newest row of the user's reactions of this kind (and
// type or glyph) written in the target's chat since `baseline`, when it sits on another message.
// Rows of other kinds are left out, so a tapback the user places by hand meanwhile is not taken
// for this one.
struct Landing {
    std::optional<QString> elsewhere;  // the guid of the message it sits on instead of the target
};

bool sameReaction(const OutboundReactions::OwnReactionRow& row, const QString& kind, const std::optional<QString>& type,
                  const std::optional<QString>& emoji) {
    if (kind == QLatin1String("sticker")) return row.type == 1000;
    if (kind == QLatin1String("emoji")) return (row.type == 2006 || row.type == 3006) && row.emoji == emoji;
    const qsizetype index = type ? kClassicTypes.indexOf(*type) : -1;
    return index >= 0 && (row.type == 2000 + index || row.type == 3000 + index);
}

Landing landing(const ReactionTarget& t, std::optional<std::int64_t> baseline, const QString& kind,
                const std::optional<QString>& type, const std::optional<QString>& emoji) {
    if (!baseline) return {};
    const auto rows = OutboundReactions::fetchOwnReactionsSince(t.context.chatRowId, *baseline);
    if (!rows) return {};
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        if (!sameReaction(*it, kind, type, emoji)) continue;
        if (it->targetGuid == t.guid) return {};
        return {it->targetGuid};
    }
    return {};
}

void logMissed(const char* method, const ReactionTarget& t, const QString& landedOn) {
    logger.warning(QStringLiteral("CRMClient.") + QLatin1String(method) +
                   QStringLiteral("() - chat.db shows the reaction on message ") + landedOn +
                   QStringLiteral(" instead of the target; taking it back hlMessageId=") + t.id +
                   QStringLiteral(" target=") + t.guid);
}

QString missedMessage(bool takenBack) {
    return takenBack ? QStringLiteral("The reaction landed on another message than the target and was taken back")
                     : QStringLiteral(
                           "The reaction landed on another message than the target and could not be taken "
                           "back");
}

// After an undo: the message that got the reaction by mistake shows `undone` (the opposite of
// what the mistaken gesture left).
QCoro::Task<bool> watchUndone(OutboundTuning tuning, QString landedOn, QString kind, std::optional<QString> type,
                              std::optional<QString> emoji, bool undone, std::chrono::milliseconds busy) {
    QCoro::Task<bool> watching = watchChatDb(tuning.reactionVerifyWindow, tuning.reactionVerifyStep,
                                             [=] { return currentState(landedOn, kind, type, emoji, busy) == undone; });
    co_return co_await watching;
}

QCoro::Task<void> runClassicJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job, ReactionTarget t,
                                QString type) {
    if (alreadyApplied(client, job, t, QStringLiteral("classic"), type, std::nullopt)) co_return;
    if (!client) co_return;
    const OutboundTuning tuning = client->tuning().outbound;
    const std::chrono::milliseconds busy = chatDbBusy(*client);
    AutomationResult outcome;
    const std::optional<QString> button = MessagesUIAutomation::tapbackButtonIdentifier(type);
    if (!button) {
        outcome = AutomationError{ErrorKind::failedToFindUIElement, QStringLiteral("classic reaction type: ") + type};
    } else {
        logger.info(kSeparator);
        logger.info(QStringLiteral("MessagesUIAutomation - SENDING CLASSIC TAPBACK"));
        logger.info(QStringLiteral("  chatGuid: ") + t.context.chatGuid);
        logger.info(QStringLiteral("  displayName: ") + orNil(t.context.displayName));
        logger.info(QStringLiteral("  type: ") + type + QStringLiteral(" (id=") + *button + QStringLiteral(")"));
        logger.info(QStringLiteral("  action: ") + t.action);
        logger.info(QStringLiteral("  target text: \"") + platform::text::leadingGraphemeClusters(t.context.text, 60) +
                    QStringLiteral("\""));
        logger.info(kSeparator);
        const MessagesUIAutomation::TapbackNeighbors neighbors{t.context.prevNeighborText, t.context.nextNeighborText,
                                                               t.context.bodyOccurrences};
        QCoro::Task<MessagesUIAutomation::BubbleLocation> locating = MessagesUIAutomation::locateTargetBubble(
            t.context.chatGuid, t.context.displayName, t.context.text, neighbors);
        const MessagesUIAutomation::BubbleLocation location = co_await locating;
        if (!location.bubble) {
            outcome = location.error;
        } else {
            const std::optional<std::int64_t> baseline = OutboundReactions::fetchLatestMessageRowId();
            QCoro::Task<AutomationResult> gesture =
                MessagesUIAutomation::performClassicTapbackGesture(*location.bubble, *button, type, t.action);
            outcome = co_await gesture;
            if (!outcome) {
                const bool desired = t.action == QLatin1String("add");
                const QString guid = t.guid;
                Landing landed;
                QCoro::Task<bool> watching = watchChatDb(tuning.reactionVerifyWindow, tuning.reactionVerifyStep, [&] {
                    landed = landing(t, baseline, QStringLiteral("classic"), type, std::nullopt);
                    if (landed.elsewhere) return true;
                    return currentState(guid, QStringLiteral("classic"), type, std::nullopt, busy) == desired;
                });
                const bool seen = co_await watching;
                if (landed.elsewhere) {
                    // The same gesture on the same bubble toggles the mistaken reaction off again.
                    const QString wrong = *landed.elsewhere;
                    logMissed("dispatchClassicTapback", t, wrong);
                    const bool undone =
                        currentState(wrong, QStringLiteral("classic"), type, std::nullopt, busy) != true;
                    QCoro::Task<AutomationResult> undoing =
                        MessagesUIAutomation::performClassicTapbackGesture(*location.bubble, *button, type, t.action);
                    const AutomationResult undo = co_await undoing;
                    bool takenBack = false;
                    if (!undo) {
                        QCoro::Task<bool> checking =
                            watchUndone(tuning, wrong, QStringLiteral("classic"), type, std::nullopt, undone, busy);
                        takenBack = co_await checking;
                    }
                    reportFailure(client, job, t.id, kTargetMissed, missedMessage(takenBack));
                    co_return;
                }
                if (!seen)
                    logger.warning(QStringLiteral("CRMClient.dispatchClassicTapback() - chat.db didn't show the new "
                                                  "state within ") +
                                   realSeconds(tuning.reactionVerifyWindow) + QStringLiteral("s hlMessageId=") + t.id +
                                   QStringLiteral(" action=") + t.action + QStringLiteral(" type=") + type);
            }
        }
    }
    if (!outcome) report(client, job, t.id, kDelivered);
    else reportFailure(client, job, t.id, reactionCode(*outcome, false), outcome->description());
}

QCoro::Task<void> runEmojiJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job, ReactionTarget t,
                              QString emoji) {
    if (alreadyApplied(client, job, t, QStringLiteral("emoji"), std::nullopt, emoji)) co_return;
    if (!client) co_return;
    const OutboundTuning tuning = client->tuning().outbound;
    const std::chrono::milliseconds busy = chatDbBusy(*client);
    const std::optional<std::int64_t> baseline = OutboundReactions::fetchLatestMessageRowId();
    QCoro::Task<AutomationResult> sending = MessagesUIAutomation::sendEmojiTapback(
        t.context.chatGuid, t.context.displayName, t.context.text, emoji, t.action);
    const AutomationResult outcome = co_await sending;
    if (outcome) {
        reportFailure(client, job, t.id, reactionCode(*outcome, true), outcome->description());
        co_return;
    }
    const bool desired = t.action == QLatin1String("add");
    const QString guid = t.guid;
    Landing landed;
    QCoro::Task<bool> watching = watchChatDb(tuning.reactionVerifyWindow, tuning.reactionVerifyStep, [&] {
        landed = landing(t, baseline, QStringLiteral("emoji"), std::nullopt, emoji);
        if (landed.elsewhere) return true;
        if (currentState(guid, QStringLiteral("emoji"), std::nullopt, emoji, busy) != desired) return false;
        // A removal counts only when none of the user's reactions is left on the message.
        return desired || OutboundReactions::fetchOutboundReactionPresenceAny(guid) == false;
    });
    const bool verified = co_await watching;
    if (landed.elsewhere) {
        // The same gesture on the message that got it toggles it off again; that message is found
        // by its own body.
        const QString wrong = *landed.elsewhere;
        logMissed("dispatchEmojiTapback", t, wrong);
        const bool undone = currentState(wrong, QStringLiteral("emoji"), std::nullopt, emoji, busy) != true;
        const auto wrongContext = OutboundReactions::fetchOutboundReactionTargetContext(wrong);
        bool takenBack = false;
        if (wrongContext && !wrongContext->text.trimmed().isEmpty()) {
            QCoro::Task<AutomationResult> undoing = MessagesUIAutomation::sendEmojiTapback(
                t.context.chatGuid, t.context.displayName, wrongContext->text, emoji,
                undone ? QStringLiteral("remove") : QStringLiteral("add"));
            const AutomationResult undo = co_await undoing;
            if (!undo) {
                QCoro::Task<bool> checking =
                    watchUndone(tuning, wrong, QStringLiteral("emoji"), std::nullopt, emoji, undone, busy);
                takenBack = co_await checking;
            }
        }
        reportFailure(client, job, t.id, kTargetMissed, missedMessage(takenBack));
        co_return;
    }
    if (verified) {
        report(client, job, t.id, kDelivered);
        co_return;
    }
    const QString window = wholeSeconds(tuning.reactionVerifyWindow);
    logger.warning(QStringLiteral("CRMClient.dispatchEmojiTapback() - AX returned .success but chat.db verification "
                                  "missed within ") +
                   window + QStringLiteral("s; converting to EMOJI_NOT_IN_RECENTS hlMessageId=") + t.id +
                   QStringLiteral(" action=") + t.action + QStringLiteral(" emoji=") + emoji +
                   QStringLiteral(" target=") + t.guid);
    reportFailure(
        client, job, t.id, QStringLiteral("EMOJI_NOT_IN_RECENTS"),
        QStringLiteral("AX gesture completed but the requested reaction was not observed in chat.db within ") + window +
            QStringLiteral("s (picker likely dismissed early or focus drifted off slot 1)"));
}

QCoro::Task<void> runStickerTapbackJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                       ReactionTarget t, QString name, QString source,
                                       std::shared_ptr<PreparationJob<StickerBytes>> preparation) {
    if (!client) co_return;
    const OutboundTuning tuning = client->tuning().outbound;
    QCoro::Task<std::optional<StickerBytes>> waiting = awaitPreprocessing(preparation, tuning.preprocessingDeadline);
    const std::optional<StickerBytes> prepared = co_await waiting;
    if (!prepared || !*prepared || (*prepared)->isEmpty()) {
        reportFailure(client, job, t.id, QStringLiteral("STICKER_DOWNLOAD_FAILED"),
                      QStringLiteral("Could not download the sticker bytes in time"));
        co_return;
    }
    const QByteArray bytes = **prepared;
    const std::int64_t baseline = OutboundReactions::fetchLatestStickerTapbackRowId(t.guid).value_or(0);
    const std::optional<std::int64_t> chatBaseline = OutboundReactions::fetchLatestMessageRowId();
    logger.info(QStringLiteral("CRMClient.dispatchStickerTapback() - dispatched UI gesture hlMessageId=") + t.id +
                QStringLiteral(" action=") + t.action + QStringLiteral(" sticker=") + name + QStringLiteral(" bytes=") +
                QString::number(bytes.size()) + QStringLiteral(" source=") + source +
                QStringLiteral(" verifyBaselineRowId=") + QString::number(baseline));
    QCoro::Task<AutomationResult> placing = MessagesUIAutomation::sendStickerTapback(
        t.context.chatGuid, t.context.displayName, t.context.text, bytes, name, t.action);
    const AutomationResult outcome = co_await placing;
    if (outcome) {
        reportFailure(client, job, t.id, stickerTapbackCode(*outcome), outcome->description());
        co_return;
    }
    const QString guid = t.guid;
    Landing landed;
    QCoro::Task<bool> watching = watchChatDb(tuning.stickerVerifyWindow, tuning.reactionVerifyStep, [&] {
        landed = landing(t, chatBaseline, QStringLiteral("sticker"), std::nullopt, std::nullopt);
        if (landed.elsewhere) return true;
        const auto latest = OutboundReactions::fetchLatestStickerTapbackRowId(guid);
        return latest && *latest > baseline;
    });
    const bool seen = co_await watching;
    if (landed.elsewhere) {
        // Messages has no gesture that takes a sticker off a message.
        logger.warning(QStringLiteral("CRMClient.dispatchStickerTapback() - chat.db shows the sticker on message ") +
                       *landed.elsewhere +
                       QStringLiteral(" instead of the target; a sticker cannot be taken back "
                                      "hlMessageId=") +
                       t.id + QStringLiteral(" target=") + t.guid);
        reportFailure(client, job, t.id, kTargetMissed,
                      QStringLiteral("The sticker landed on another message than the target and could not be taken "
                                     "back"));
        co_return;
    }
    if (seen) {
        report(client, job, t.id, kDelivered);
        co_return;
    }
    const QString window = wholeSeconds(tuning.stickerVerifyWindow);
    logger.warning(QStringLiteral("CRMClient.dispatchStickerTapback() - AX returned .success but no new chat.db "
                                  "type-1000 row (ROWID > ") +
                   QString::number(baseline) + QStringLiteral(") within ") + window +
                   QStringLiteral("s; acking STICKER_NOT_FEASIBLE hlMessageId=") + t.id + QStringLiteral(" target=") +
                   t.guid);
    reportFailure(client, job, t.id, QStringLiteral("STICKER_NOT_FEASIBLE"),
                  QStringLiteral("Sticker gesture completed but no new type-1000 reaction was observed in chat.db "
                                 "within ") +
                      window +
                      QStringLiteral("s (drawer write may have raced with stickersd, or the gesture clicked picker "
                                     "chrome instead of cell-0 — #126)"));
}

// The whole file at the first path materialised from `url`, when it holds at most `maxBytes`.
QCoro::Task<StickerBytes> fetchSticker(std::shared_ptr<OAuthTokenProvider> tokens, AttachmentManagerOptions options,
                                       QString url, std::int64_t maxBytes, QString* why) {
    QCoro::Task<AttachmentManager::MaterializeResult> materializing =
        AttachmentManager::materialize(QStringList{url}, tokens.get(), options);
    const AttachmentManager::MaterializeResult result = co_await materializing;
    if (result.paths.isEmpty()) {
        *why = QStringLiteral("nothing downloaded");
        co_return std::nullopt;
    }
    QFile file(result.paths.first());
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        co_return std::nullopt;
    }
    // The sticker comes from outside: a file beyond the sticker limit is not read at all.
    if (file.size() > maxBytes) {
        *why = QStringLiteral("%1 bytes, more than the %2 a sticker may have").arg(file.size()).arg(maxBytes);
        co_return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) {
        *why = QStringLiteral("empty file");
        co_return std::nullopt;
    }
    co_return bytes;
}

// The standalone sticker's HEIC, made on the thread pool so the main thread never encodes.
QCoro::Task<PreparedSticker> encodeSticker(QByteArray bytes, QString name) {
    const QString contentIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QFuture<std::optional<QByteArray>> encoding = QtConcurrent::run(
        [bytes, contentIdentifier, name] { return StickerEncoder::makeAdaptiveHEIC(bytes, contentIdentifier, name); });
    const std::optional<QByteArray> heic = co_await encoding;
    if (!heic)
        co_return PreparedSticker::failed(QStringLiteral("STICKER_ENCODE_FAILED"),
                                          QStringLiteral("ImageIO failed to re-encode sticker bytes as adaptive HEIC"));
    co_return PreparedSticker{heic, contentIdentifier, {}, {}};
}

QCoro::Task<PreparedSticker> prepareStandalone(std::shared_ptr<OAuthTokenProvider> tokens,
                                               AttachmentManagerOptions options, std::optional<QString> url,
                                               QString bytesText, QString name, std::int64_t maxBytes,
                                               std::shared_ptr<CancelFlag> cancel) {
    const PreparedSticker unresolved = PreparedSticker::failed(
        QStringLiteral("STICKER_DOWNLOAD_FAILED"), QStringLiteral("Could not resolve sticker bytes from url/bytes"));
    StickerBytes bytes;
    if (url) {
        QString why;
        QCoro::Task<StickerBytes> fetching = fetchSticker(tokens, options, *url, maxBytes, &why);
        bytes = co_await fetching;
        if (!bytes)
            logger.warning(QStringLiteral("CRMClient.handleSendSticker() - URL fetch failed: ") +
                           withoutURLQueries(why));
    } else {
        bytes = strictBase64(bytesText);
    }
    if (cancel && cancel->isCancelled()) co_return unresolved;
    if (!bytes || bytes->isEmpty()) co_return unresolved;
    QCoro::Task<PreparedSticker> encoding = encodeSticker(*bytes, name);
    co_return co_await encoding;
}

QCoro::Task<void> runStandaloneJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job, QString id,
                                   std::optional<QString> number, std::optional<QString> chatGuid,
                                   std::optional<QString> displayName, QString name,
                                   std::shared_ptr<PreparationJob<PreparedSticker>> preparation) {
    if (!client) co_return;
    QCoro::Task<std::optional<PreparedSticker>> waiting =
        awaitPreprocessing(preparation, client->tuning().outbound.preprocessingDeadline);
    const std::optional<PreparedSticker> prepared = co_await waiting;
    if (!prepared) {
        reportFailure(client, job, id, QStringLiteral("STICKER_DOWNLOAD_FAILED"),
                      QStringLiteral("Could not download the sticker in time"));
        co_return;
    }
    if (!prepared->adaptiveHEIC) {
        reportFailure(client, job, id, prepared->code, prepared->message);
        co_return;
    }
    QCoro::Task<AutomationResult> sending = MessagesUIAutomation::sendStandaloneSticker(
        number, chatGuid, displayName, *prepared->adaptiveHEIC, prepared->contentIdentifier, name);
    const AutomationResult outcome = co_await sending;
    if (!outcome) report(client, job, id, kDelivered);
    else reportFailure(client, job, id, standaloneCode(*outcome), outcome->description());
}

}  // namespace

void OutboundActions::handleSendReaction(const QJsonObject& request) {
    const std::optional<QString> id = nonEmptyText(request, "hlMessageId");
    if (!id) {
        logger.warning(
            QStringLiteral("CRMClient.handleSendReaction() - Missing hlMessageId; cannot ack, dropping frame"));
        return;
    }
    const auto fail = [&](const char* code, const QString& message) {
        reportStatus(nullptr, *id, kFailed, errorObject(QString::fromLatin1(code), message));
    };
    const QJsonValue block = request.value(QStringLiteral("reaction"));
    if (!block.isObject()) return fail("INVALID_FRAME", QStringLiteral("Missing 'reaction' block"));
    const QJsonObject reaction = block.toObject();
    const std::optional<QString> kind = nonEmptyText(reaction, "kind");
    if (!kind) return fail("INVALID_FRAME", QStringLiteral("Missing reaction.kind"));
    const std::optional<QString> action = textValue(reaction, "action");
    if (!action || (*action != QLatin1String("add") && *action != QLatin1String("remove")))
        return fail("INVALID_FRAME", QStringLiteral("Missing or invalid reaction.action"));
    const std::optional<QString> target = nonEmptyText(reaction, "target_message_guid");
    if (!target) return fail("INVALID_FRAME", QStringLiteral("Missing reaction.target_message_guid"));
    if (!messages().uiAutomationEnabled())
        return fail("UI_AUTOMATION_DISABLED", QStringLiteral("Outbound tapbacks disabled or UI Automation off"));
    logger.info(QStringLiteral("CRMClient.handleSendReaction() - hlMessageId=") + *id + QStringLiteral(" kind=") +
                *kind + QStringLiteral(" action=") + *action + QStringLiteral(" target=") + *target);

    const auto lookUpTarget = [&]() -> std::optional<OutboundReactionTargetContext> {
        auto context = OutboundReactions::fetchOutboundReactionTargetContext(*target);
        if (!context)
            fail("TARGET_NOT_FOUND",
                 QStringLiteral("target_message_guid ") + *target + QStringLiteral(" not found in chat.db"));
        return context;
    };
    QPointer<CRMClient> client(&m_client);

    if (*kind == QLatin1String("classic")) {
        const std::optional<QString> type = nonEmptyText(reaction, "type");
        if (!type)
            return fail(
                "INVALID_KIND_FIELD_COMBO",
                QStringLiteral("kind=classic requires reaction.type (love/like/dislike/laugh/emphasize/question)"));
        // The value itself is tested by the job: an unknown type is queued like the others and
        // ends as a target that was not found, naming the type.
        const auto context = lookUpTarget();
        if (!context) return;
        const auto first20 = [](const std::optional<QString>& t) {
            return t ? platform::text::leadingGraphemeClusters(*t, 20) : QStringLiteral("nil");
        };
        logger.info(QStringLiteral("CRMClient.dispatchClassicTapback() - dispatched UI gesture hlMessageId=") + *id +
                    QStringLiteral(" action=") + *action + QStringLiteral(" type=") + *type + QStringLiteral(" occ=") +
                    QString::number(context->bodyOccurrences) + QStringLiteral(" neighbors=[") +
                    first20(context->prevNeighborText) + QStringLiteral("|") + first20(context->nextNeighborText) +
                    QStringLiteral("]"));
        const ReactionTarget t{*id, *target, *action, *context};
        const QString classicType = *type;
        enqueueAutomationJob(*id, [client, t, classicType](std::shared_ptr<AutomationJobContext> job) {
            return runClassicJob(client, job, t, classicType);
        });
        return;
    }
    if (*kind == QLatin1String("emoji")) {
        const std::optional<QString> emoji = nonEmptyText(reaction, "emoji");
        if (!emoji)
            return fail("INVALID_KIND_FIELD_COMBO", QStringLiteral("kind=emoji requires reaction.emoji (glyph)"));
        const auto context = lookUpTarget();
        if (!context) return;
        logger.info(QStringLiteral("CRMClient.dispatchEmojiTapback() - dispatched UI gesture hlMessageId=") + *id +
                    QStringLiteral(" action=") + *action + QStringLiteral(" emoji=") + *emoji);
        const ReactionTarget t{*id, *target, *action, *context};
        const QString glyph = *emoji;
        enqueueAutomationJob(*id, [client, t, glyph](std::shared_ptr<AutomationJobContext> job) {
            return runEmojiJob(client, job, t, glyph);
        });
        return;
    }
    if (*kind == QLatin1String("sticker")) {
        if (*action != QLatin1String("add"))
            return fail(
                "INVALID_KIND_FIELD_COMBO",
                QStringLiteral("kind=sticker supports action=add only (no remove path is modelled by Messages — "
                               "#126)"));
        const QJsonValue stickerValue = reaction.value(QStringLiteral("sticker"));
        if (!stickerValue.isObject())
            return fail("INVALID_KIND_FIELD_COMBO",
                        QStringLiteral("kind=sticker requires reaction.sticker (bytes or url)"));
        const QJsonObject sticker = stickerValue.toObject();
        const QString bytesText = textValue(sticker, "bytes").value_or(QString());
        const std::optional<QString> url = nonEmptyText(sticker, "url");
        if (bytesText.isEmpty() && !url)
            return fail("INVALID_KIND_FIELD_COMBO",
                        QStringLiteral("kind=sticker requires reaction.sticker.bytes (base64) or reaction.sticker.url "
                                       "(https)"));
        QString name = QStringLiteral("CRM sticker");
        if (const auto n = textValue(sticker, "name")) name = *n;
        else if (const auto d = textValue(sticker, "short_description")) name = *d;
        const auto context = lookUpTarget();
        if (!context) return;
        const ReactionTarget t{*id, *target, *action, *context};
        const auto enqueueLine = [&](const QString& source) {
            logger.info(QStringLiteral("CRMClient.dispatchStickerTapback() - enqueued UI gesture hlMessageId=") + *id +
                        QStringLiteral(" action=") + *action + QStringLiteral(" sticker=") + name +
                        QStringLiteral(" source=") + source);
        };
        std::shared_ptr<PreparationJob<StickerBytes>> preparation;
        QString source;
        if (const auto decoded = bytesText.isEmpty() ? std::nullopt : strictBase64(bytesText);
            decoded && !decoded->isEmpty()) {
            preparation = PreparationJob<StickerBytes>::finished(*decoded);
            source = QStringLiteral("bytes");
        } else if (url) {
            logger.info(QStringLiteral("CRMClient.dispatchStickerTapback() - URL path: fetching ") +
                        withoutURLQueries(*url) + QStringLiteral(" hlMessageId=") + *id + QStringLiteral(" target=") +
                        *target);
            const auto tokens = tokenProvider();
            const AttachmentManagerOptions options = services().attachments;
            const QString address = *url;
            const std::int64_t maxBytes = MessagesUIAutomation::tuning().maxStickerBytes;
            preparation = PreparationJob<StickerBytes>::start(
                [tokens, options, address, maxBytes](std::shared_ptr<CancelFlag>) -> QCoro::Task<StickerBytes> {
                    QElapsedTimer elapsed;
                    elapsed.start();
                    QString why;
                    QCoro::Task<StickerBytes> fetching = fetchSticker(tokens, options, address, maxBytes, &why);
                    StickerBytes bytes = co_await fetching;
                    if (!bytes)
                        logger.warning(QStringLiteral("CRMClient.dispatchStickerTapback() - URL fetch failed in ") +
                                       QString::number(elapsed.elapsed()) + QStringLiteral("ms: ") +
                                       withoutURLQueries(address));
                    else
                        logger.info(QStringLiteral("CRMClient.dispatchStickerTapback() - URL fetch ok: ") +
                                    QString::number(bytes->size()) + QStringLiteral("B in ") +
                                    QString::number(elapsed.elapsed()) + QStringLiteral("ms from ") +
                                    withoutURLQueries(address));
                    co_return bytes;
                });
            source = QStringLiteral("url");
        } else {
            return fail("STICKER_ENCODE_FAILED", QStringLiteral("reaction.sticker.bytes failed to base64-decode and no "
                                                                "reaction.sticker.url fallback was provided"));
        }
        enqueueLine(source);
        enqueueAutomationJob(*id, [client, t, name, source, preparation](std::shared_ptr<AutomationJobContext> job) {
            return runStickerTapbackJob(client, job, t, name, source, preparation);
        });
        return;
    }
    fail("NOT_IMPLEMENTED",
         QStringLiteral("Outbound ") + *kind + QStringLiteral(" reactions not implemented in this build"));
}

void OutboundActions::handleSendSticker(const QJsonObject& request) {
    const std::optional<QString> id = nonEmptyText(request, "hlMessageId");
    if (!id) {
        logger.warning(
            QStringLiteral("CRMClient.handleSendSticker() - Missing hlMessageId; cannot ack, dropping frame"));
        return;
    }
    const auto fail = [&](const char* code, const QString& message) {
        reportStatus(nullptr, *id, kFailed, errorObject(QString::fromLatin1(code), message));
    };
    const QJsonValue stickerValue = request.value(QStringLiteral("sticker"));
    if (!stickerValue.isObject()) return fail("INVALID_FRAME", QStringLiteral("Missing 'sticker' block"));
    const QJsonObject sticker = stickerValue.toObject();
    const std::optional<QString> url = nonEmptyText(sticker, "url");
    const QString bytesText = textValue(sticker, "bytes").value_or(QString());
    if (!url && bytesText.isEmpty())
        return fail("INVALID_FRAME", QStringLiteral("sticker requires either url or bytes"));
    const QString name = nonEmptyText(sticker, "name").value_or(QStringLiteral("Sticker"));
    if (!messages().uiAutomationEnabled())
        return fail("UI_AUTOMATION_DISABLED",
                    QStringLiteral("Outbound standalone stickers disabled or UI Automation off"));

    std::optional<QString> number = textValue(request, "number");
    const conversation_metadata::Extracted extracted =
        conversation_metadata::extractConversationMetadata(textValue(request, "message").value_or(QString()));
    const std::optional<std::int64_t> chatId = conversation_metadata::parseConversationChatId(extracted.metadata);
    std::optional<QString> chatGuid =
        chatId ? conversation_metadata::resolveChatGuid(chatId, m_client.tuning().outbound.frameLookupBusyTimeout)
               : std::nullopt;
    std::optional<QString> displayName;
    if (extracted.metadata && extracted.metadata->value(QStringLiteral("display_name")).isString())
        displayName = extracted.metadata->value(QStringLiteral("display_name")).toString();
    if (chatGuid) {
        const QStringList parts = chatGuid->split(QLatin1Char(';'), Qt::KeepEmptyParts);
        if (parts.size() == 3 && parts[1] == QLatin1String("-") && !parts[2].isEmpty()) {
            if (!number || number->isEmpty()) number = parts[2];
            chatGuid.reset();
        }
    }
    if ((!number || number->isEmpty()) && (!chatGuid || chatGuid->isEmpty()))
        return fail("INVALID_FRAME",
                    QStringLiteral("send-sticker requires 'number' (1:1) or chat_id-resolvable metadata (group)"));
    logger.info(QStringLiteral("CRMClient.handleSendSticker() - hlMessageId=") + *id + QStringLiteral(" number=") +
                orNil(number) + QStringLiteral(" chatGuid=") + orNil(chatGuid) + QStringLiteral(" name=") + name);

    // Both paths prepare off the main thread: a download when there is a url, else the base64
    // bytes; then the encoding on the thread pool.
    const auto tokens = tokenProvider();
    const AttachmentManagerOptions options = services().attachments;
    const std::int64_t maxBytes = MessagesUIAutomation::tuning().maxStickerBytes;
    auto preparation = PreparationJob<PreparedSticker>::start(
        [tokens, options, url, bytesText, name, maxBytes](std::shared_ptr<CancelFlag> cancel) {
            return prepareStandalone(tokens, options, url, bytesText, name, maxBytes, cancel);
        });
    QPointer<CRMClient> client(&m_client);
    const QString messageId = *id;
    const std::optional<QString> handle = number && !number->isEmpty() ? number : std::nullopt;
    enqueueAutomationJob(*id, [client, messageId, handle, chatGuid, displayName, name,
                               preparation](std::shared_ptr<AutomationJobContext> job) {
        return runStandaloneJob(client, job, messageId, handle, chatGuid, displayName, name, preparation);
    });
}
