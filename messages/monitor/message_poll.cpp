// The message poll of the monitor: each tick reads the incoming rows above the message watermark,
// then the reactions, emits both in ROWID order and advances the watermarks. An empty row is read
// once more after a short delay.

#include "logging/log_text.h"
#include "logging/scribe_center.h"
#include "messages/monitor/attributed_body_text.h"
#include "messages/monitor/inbound_effect.h"
#include "messages/monitor/inbound_report.h"
#include "messages/monitor/messages_monitor.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

const QString kPrefix = QStringLiteral("MessagesMonitor.pollForNewMessages() - ");

QString nonEmptyOr(const std::optional<QString>& s, const char* fallback) {
    return s ? *s : QString::fromLatin1(fallback);
}

QString hexBytes(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QStringList parts;
    parts.reserve(utf8.size());
    for (const char c : utf8) parts << QString::asprintf("%02X", static_cast<unsigned char>(c));
    return parts.join(' ');
}

}  // namespace

void MessagesMonitor::pollForNewMessages() {
    if (!m_reader.isOpen()) {
        logger.error(kPrefix + "db is nil, aborting poll.");
        return;
    }
    // Messages rebuilt or restored the file: the open connection still reads the old one.
    if (m_reader.fileReplaced()) {
        seedAgainAfterReplacement(QStringLiteral("another file now has its name"));
        return;
    }
    // The pass reads up to the rows present now; rows written while it runs wait for the next.
    const std::optional<RowIdBounds> bounds = m_reader.rowIdBounds(QStringLiteral("pollForNewMessages"));
    if (!bounds) return;
    std::int64_t lastSeen = lastSeenRowId();
    const std::int64_t lastSeenReaction = lastSeenReactionRowId();
    if (lastSeen > bounds->highestEverUsed || lastSeenReaction > bounds->highestEverUsed) {
        seedAgainAfterReplacement(QStringLiteral("lastSeenRowId=%1 lastSeenReactionRowId=%2 lie above every row id "
                                                 "it has used, %3; its row ids started over")
                                      .arg(lastSeen)
                                      .arg(lastSeenReaction)
                                      .arg(bounds->highestEverUsed));
        return;
    }
    // Every row present now arrived while the app runs: it is owed, also when it has to wait in
    // chat.db below (a later start reports it whatever the backlog rule says).
    if (bounds->maxRowId > highestSeenRowId().value_or(0)) setHighestSeenRowId(bounds->maxRowId);

    std::optional<QString> locationId;
    // Back-pressure: the sink takes at most `room` rows now; the rest wait in chat.db.
    std::size_t room = std::numeric_limits<std::size_t>::max();
    callSinkSync([&](InboundEventSink& sink) {
        locationId = sink.locationId();
        room = sink.inboundCapacity();
    });
    if (room == 0) {
        logger.info(kPrefix + "inbound queue full, leaving new rows in chat.db until it drains.");
        return;
    }

    // A backlog abandoned at start lies above the owed rows: once they are read, it is passed over.
    const std::optional<std::pair<std::int64_t, std::int64_t>> skip = backlogSkip();
    if (skip && lastSeen >= skip->first) {
        if (lastSeen < skip->second) {
            logger.info(kPrefix + QStringLiteral("#97 passing over the abandoned backlog %1–%2")
                                      .arg(std::max(lastSeen, skip->first) + 1)
                                      .arg(skip->second));
            setLastSeenRowId(skip->second);
            lastSeen = skip->second;
        }
        setBacklogSkip(std::nullopt);
    }
    const std::int64_t snapshot = bounds->maxRowId;

    const bool stickers = m_hasIsStickerColumn.load();
    // A failed prepare or step is logged by the reader.
    chatdb::Statement* stmt = m_reader.newMessages();
    if (!stmt) return;
    stmt->bind(1, lastSeen);
    stmt->bind(2, snapshot);
    std::int64_t scanHead = lastSeen;
    int processed = 0;
    EmitList emits;
    // A message in several chats comes back once per chat: it is handled once, with its first chat.
    std::int64_t previousRow = -1;

    chatdb::Statement::Step step;
    while ((step = stmt->step()) == chatdb::Statement::Step::Row) {
        const std::int64_t rowId = stmt->int64(0);
        // No more rows than the sink takes: the scan head stays below the ones left for later.
        if (rowId != previousRow && emits.size() >= room) break;
        if (skip && rowId > skip->first && rowId <= skip->second) {  // abandoned: examined, not reported
            scanHead = std::max(scanHead, rowId);
            previousRow = rowId;
            continue;
        }
        scanHead = std::max(scanHead, rowId);
        if (rowId == previousRow) continue;
        previousRow = rowId;

        const std::optional<QString> handleValue = stmt->text(1);
        if (!handleValue) continue;
        const QString handle = *handleValue;
        QString text = stmt->text(2).value_or(QString());
        const std::optional<QByteArray> body = stmt->blob(3);
        const std::optional<QString> effectId = stmt->text(6);
        const std::int64_t chatId = stmt->nullableInt64(7).value_or(0);
        const std::optional<QString> messageGuid = stmt->text(8);

        if (!(!text.isEmpty() && attributed_body::hasVisibleText(text)) && body) {
            if (auto extracted = attributed_body::extractTextFromAttributedBody(*body)) {
                text = *extracted;
                logger.info(kPrefix + QStringLiteral("extracted text from attributedBody for ROWID=%1").arg(rowId));
            }
        }

        inbound_report::MessageContext context =
            inbound_report::gatherContext(m_reader, m_conversations, locationId, rowId, chatId, handle, messageGuid);

        std::optional<ReactionStickerInfo> sticker;
        if (stickers) {
            sticker = m_reader.standaloneSticker(rowId);
            if (sticker) {
                logger.info(kPrefix + QStringLiteral("standalone sticker detected ROWID=%1 guid=%2 name=%3 mime=%4")
                                          .arg(rowId)
                                          .arg(sticker->guid, nonEmptyOr(sticker->name, "nil"),
                                               nonEmptyOr(sticker->mimeType, "nil")));
                if (!text.isEmpty())
                    logger.info(kPrefix + QStringLiteral("standalone sticker ROWID=%1 overriding extracted body (%2) "
                                                         "with constant fallback")
                                              .arg(rowId)
                                              .arg(text));
                else
                    logger.info(
                        kPrefix +
                        QStringLiteral("standalone sticker ROWID=%1 had empty body, using fallback").arg(rowId));
                text = QStringLiteral("Sticker");
            }
        }

        if (text.isEmpty()) {
            logger.warning(kPrefix + QStringLiteral("empty message (ROWID=%1), retrying in 0.5s...").arg(rowId));
            emits.emplace_back(rowId, [this, rowId, context = std::move(context)]() mutable {
                callSinkSync([&](InboundEventSink& sink) { sink.markInboundInflight(rowId, InboundStream::message); });
                scheduleEmptyTextRetry(std::move(context));
            });
            continue;
        }

        ++processed;
        logger.info(kPrefix + QStringLiteral("new message ROWID=%1, guid=%2, handle=%3, text=%4")
                                  .arg(rowId)
                                  .arg(nonEmptyOr(messageGuid, "nil"), handle, text));
        logger.info(kPrefix + "text hex bytes: " + hexBytes(text));
        const QStringList attachments = m_reader.attachments(rowId);
        if (!attachments.isEmpty())
            logger.info(kPrefix +
                        QStringLiteral("attachments found for ROWID=%1: %2").arg(rowId).arg(quotedList(attachments)));
        else logger.info(kPrefix + QStringLiteral("no attachments for ROWID=%1").arg(rowId));

        std::optional<QString> animation;
        if (effectId) {
            if (auto raw = inbound_effect::rawValueForIdentifier(*effectId)) {
                logger.info(
                    kPrefix +
                    QStringLiteral("🎬 animation detected: %1 (%2 effect)").arg(*raw, inbound_effect::kindOf(*raw)));
                animation = raw;
            }
        }
        IncomingReport r = inbound_report::messageReport(context, text, attachments, animation, sticker);
        emits.emplace_back(rowId, [this, r = std::move(r)]() mutable {
            callSinkSync([&](InboundEventSink& sink) { sink.markInboundInflight(r.rowId, InboundStream::message); });
            report(std::move(r));
        });
    }
    // Every row up to the snapshot was examined, also those the statement passed over (the user's
    // own, tapbacks): the head moves to the snapshot, so the next pass starts there. A failed step
    // leaves it at the last row read.
    const bool messagesComplete = step == chatdb::Statement::Step::Done;
    if (messagesComplete) scanHead = std::max(scanHead, snapshot);
    stmt->reset();

    if (processed > 0) logger.info(kPrefix + QStringLiteral("processed %1 new messages.").arg(processed));

    const std::size_t messageEmits = emits.size();
    bool reactionsComplete = false;
    std::int64_t reactionHead = pollForNewReactions(locationId, snapshot, emits, reactionsComplete);

    if (emits.size() > room) {
        // Only the lowest `room` rows of both streams are registered; each stream's scan head
        // stops below its first row left out, which a later poll reads again.
        std::vector<std::size_t> order(emits.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return emits[a].first < emits[b].first; });
        EmitList kept;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t i = order[k];
            if (k < room) {
                kept.push_back(std::move(emits[i]));
                continue;
            }
            std::int64_t& head = i < messageEmits ? scanHead : reactionHead;
            head = std::min(head, emits[i].first - 1);
        }
        logger.info(kPrefix + QStringLiteral("inbound queue has room for %1 row(s); leaving %2 in chat.db for later")
                                  .arg(room)
                                  .arg(emits.size() - room));
        emits = std::move(kept);
    }

    if (!emits.empty()) {
        std::stable_sort(emits.begin(), emits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        logger.info(kPrefix + QStringLiteral("emitting %1 row(s) in ROWID order (range %2–%3)")
                                  .arg(emits.size())
                                  .arg(emits.front().first)
                                  .arg(emits.back().first));
        for (auto& [rowId, action] : emits) action();
    }

    if (skip && scanHead >= skip->second) setBacklogSkip(std::nullopt);  // the pass went past it
    const std::int64_t seenNow = lastSeenRowId();
    if (seenNow < scanHead) {
        logger.info(kPrefix + QStringLiteral("lastSeenRowId advanced from %1 → %2").arg(seenNow).arg(scanHead));
        setLastSeenRowId(scanHead);
    }
    const std::int64_t seenReactionNow = lastSeenReactionRowId();
    if (seenReactionNow < reactionHead) {
        logger.info(
            kPrefix +
            QStringLiteral("lastSeenReactionRowId advanced from %1 → %2").arg(seenReactionNow).arg(reactionHead));
        setLastSeenReactionRowId(reactionHead);
    }
    callSinkSync([&](InboundEventSink& sink) { sink.advanceDeliveryWatermark(scanHead, reactionHead); });
    // A pass that went through: failures are worth a line again.
    if (messagesComplete && reactionsComplete) m_reader.forgetFailures();
}

void MessagesMonitor::scheduleEmptyTextRetry(inbound_report::MessageContext context) {
    QTimer::singleShot(m_tuning.emptyTextRetryDelay, m_worker,
                       [this, context = std::move(context), generation = m_databaseGeneration] {
                           runEmptyTextRetry(context, generation);
                       });
}

void MessagesMonitor::runEmptyTextRetry(const inbound_report::MessageContext& ctx, int databaseGeneration) {
    if (!m_reader.isOpen()) {
        logger.warning(kPrefix + "retry skipped, db closed");
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    if (databaseGeneration != m_databaseGeneration) {
        // The row id belongs to the chat.db that was replaced: in the new file it names another row.
        logger.warning(kPrefix + QStringLiteral("retry skipped for ROWID=%1, chat.db was replaced").arg(ctx.rowId));
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    const std::optional<MessageBody> row = m_reader.messageBody(ctx.rowId);
    if (!row) {
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    QString text = row->text;
    if ((text.isEmpty() || !attributed_body::hasVisibleText(text)) && row->attributedBody) {
        if (auto extracted = attributed_body::extractTextFromAttributedBody(*row->attributedBody)) {
            text = *extracted;
            logger.info(kPrefix +
                        QStringLiteral("recovered text from attributedBody on retry for ROWID=%1").arg(ctx.rowId));
        } else {
            text = QStringLiteral("[Attributed message]");
            logger.warning(kPrefix + QStringLiteral("attributedBody unparseable on retry for ROWID=%1; shipping "
                                                    "placeholder (#168/#171)")
                                         .arg(ctx.rowId));
        }
    }
    std::optional<QString> animation;
    if (row->effectId) animation = inbound_effect::rawValueForIdentifier(*row->effectId);

    if (text.isEmpty()) {
        logger.warning(kPrefix + QStringLiteral("still empty after retry (ROWID=%1)").arg(ctx.rowId));
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    logger.info(kPrefix + QStringLiteral("recovered delayed text for ROWID=%1").arg(ctx.rowId));
    // The retried row keeps its attachments.
    const QStringList attachments = m_reader.attachments(ctx.rowId);
    report(inbound_report::messageReport(ctx, text, attachments, animation, std::nullopt));
}
