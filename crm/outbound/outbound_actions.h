#pragma once
// The outbound actions of the CRM link: what the backend asks this Mac to do in Messages
// (`send-message` frames). One frame becomes exactly one job on the client's automation queue:
//   - handleSendMessage reads the frame and its conversation-metadata block, routes tapback and
//     sticker requests to their own entries, validates, normalises the recipient (short codes),
//     works out group sends, the chat and the effect, records the conversation, and queues the
//     job (an attachment job whose preparation starts at once, a short-code job or a message job);
//   - prepareMessageSend materialises the attachments and turns voice notes into
//     "Audio Message.caf"; the attachment job waits for it within the preprocessing deadline;
//   - the send step drives Messages (MessagesHelper), finds the rows the send left in chat.db
//     and watches them on the client's OutboundDeliveryTracker, re-sending an undelivered
//     iMessage as RCS, then SMS, and keeping the client's TextRelayHealth;
//   - every outcome goes back as a `message_status` frame (CRMClient::updateMessageStatus).
//
// Everything here runs on the main thread. Jobs and their steps hold the client weakly and end
// silently when it is gone. A job that outlives the job deadline is reported "TIMEOUT" and
// abandoned: it stops at its next step and reports nothing more.

#include "attachments/attachment_manager.h"
#include "attachments/oauth_token_provider.h"
#include "crm/outbound/outbound_journal.h"
#include "crm/outbound/preprocessing.h"
#include "messages/automation/message_effect.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/outbound_delivery_tracker.h"

#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

class ClientTokenProvider;
class CRMClient;
class ConversationStore;
class MessagesHelper;
class QTimer;

// The short code inside a recipient number "+59311111" + 3 to 6 digits (spaces, parentheses,
// hyphens and dots ignored), or nothing.
std::optional<QString> shortCodeFromNumber(const QString& number);

// The values one send carries from the frame to Messages.
struct OutboundMessageJob {
    std::optional<QString> hlMessageId;
    QString number;            // the short code when the short-code rule applied, else as sent
    bool toShortCode = false;  // the short-code rule applied and the send is not a group send
    bool isGroup = false;
    QStringList recipients;  // group recipients; empty unless there are at least 2
    QString body;            // the text without the metadata block
    std::optional<QString> contactId;
    std::optional<MessageEffect> effect;
    std::optional<QString> chatGuid;
    std::optional<std::int64_t> chatId;
    std::optional<QString> displayName;
    QString target;           // the handle the sent rows are looked up by
    QStringList attachments;  // references for the preparation (attachment job only)
};

// One send under way, from the first attempt through its text fallbacks.
struct TrackedSend {
    using Service = conversation_metadata::TrackedSendService;
    QString hlMessageId;
    QString handle;  // the rows are looked up by it; for text sends also the recipient
    QString body;
    QStringList attachments;
    Service via = Service::iMessage;
    bool textMessageWentOut = false;  // an earlier attempt already went out as RCS or SMS
    bool toShortCode = false;

    bool isTextSend() const { return via != Service::iMessage; }
    QString serviceName() const { return conversation_metadata::trackedSendServiceRaw(via); }
};

// The result of a send's preparation.
struct PreparedMessageSend {
    struct Ready {
        QStringList attachments;  // local files, in reference order
        QString body;             // empty when a voice note is present
    };
    struct Failed {
        QString code;
        QString message;
    };
    std::variant<Ready, Failed> value;

    static PreparedMessageSend ready(QStringList attachments, QString body) {
        return {Ready{std::move(attachments), std::move(body)}};
    }
    static PreparedMessageSend failed(QString code, QString message) {
        return {Failed{std::move(code), std::move(message)}};
    }
    bool isReady() const { return std::holds_alternative<Ready>(value); }
};

// What one automation job knows of itself: whether the queue has given up on it.
class AutomationJobContext {
public:
    bool abandoned() const { return m_abandoned; }
    void abandon() { m_abandoned = true; }

private:
    bool m_abandoned = false;
};
using AutomationJobWork = std::function<QCoro::Task<void>(std::shared_ptr<AutomationJobContext>)>;

// When a labelled job counts as started in the outbound journal: as soon as it runs (tapbacks,
// stickers), or only right before its script, which the send step records itself (sends).
enum class JobStart { atOnce, beforeScript };

class OutboundActions {
public:
    // What the actions reach outside the client; tests replace them.
    struct Services {
        MessagesHelper* messages = nullptr;          // null: MessagesHelper::shared()
        ConversationStore* conversations = nullptr;  // null: ConversationStore::shared()
        AttachmentManagerOptions attachments;
    };

    explicit OutboundActions(CRMClient& client);
    ~OutboundActions();
    OutboundActions(const OutboundActions&) = delete;
    OutboundActions& operator=(const OutboundActions&) = delete;

    void setServices(Services services);
    // The journal that makes each hlMessageId be carried out at most once, also across restarts;
    // none: every frame is carried out as it comes. Unfinished entries are taken up again once
    // the client is first connected and its barrier is down.
    void setJournal(std::shared_ptr<OutboundJournal> journal);
    OutboundJournal* journal() const { return m_journal.get(); }

    // ---- Frames ----
    // Takes one `send-message` frame (the whole frame); returns at once. With a journal, a frame
    // whose hlMessageId is known is not carried out again: while the first is under way the repeat
    // is logged and ignored, once it has ended its last status is reported again.
    void handleSendMessage(const QJsonObject& frame);
    // Takes up what the journal holds unfinished from an earlier run (once per client).
    void resumeFromJournal();
    // The entries of tapback and sticker requests lifted out of a frame's metadata block.
    void handleSendReaction(const QJsonObject& request);
    void handleSendSticker(const QJsonObject& request);

    // ---- Automation queue and status reports ----
    // Queues `work` under `label` (the CRM message id). A full queue raises the overflow flag and
    // answers a labelled job with "RATE_LIMITED"; a job still running at the job deadline is
    // answered with "TIMEOUT" and the queue moves on.
    void enqueueAutomationJob(const std::optional<QString>& label, AutomationJobWork work,
                              JobStart start = JobStart::atOnce);
    void markAutomationQueueOverflowed();
    // The status frame of one action; also when the action's job has been abandoned.
    void reportStatus(const std::shared_ptr<AutomationJobContext>& job, const QString& hlMessageId,
                      const QString& status, const std::optional<QJsonObject>& error = std::nullopt);
    static QJsonObject errorObject(const QString& code, const QString& message);
    // Every status the client reports passes here (the journal keeps the last one per id).
    void noteStatus(const QString& hlMessageId, const QString& status, const std::optional<QJsonObject>& error);

    // ---- Preparation ----
    // Materialises the references and converts voice notes. Holds nothing of the client but the
    // token provider, which answers nothing once the client is gone.
    static QCoro::Task<PreparedMessageSend> prepareMessageSend(std::shared_ptr<OAuthTokenProvider> tokens,
                                                               AttachmentManagerOptions options, QStringList references,
                                                               QString body, std::optional<QString> hlMessageId,
                                                               std::shared_ptr<CancelFlag> cancel);

    // ---- Text sends and delivery ----
    void trackDelivery(const OutboundDelivery::Event& event, const TrackedSend& send);
    void resendAsText(const TrackedSend& send, TrackedSend::Service next);
    void reportNotDelivered(const QString& hlMessageId, bool textWentOut, bool toShortCode, const QString& detail);
    void reportSendResult(const std::shared_ptr<AutomationJobContext>& job, const std::optional<QString>& hlMessageId,
                          bool accepted, const std::optional<QString>& error);
    void noteTextRelay(bool success, std::int64_t errorCode, const QString& hlMessageId);

    // The location's token as the attachment code asks for it (over the client's token store).
    std::shared_ptr<OAuthTokenProvider> tokenProvider() const;
    const Services& services() const { return m_services; }

private:
    MessagesHelper& messages() const;
    ConversationStore& conversations() const;

    // The handling of a frame as it comes, without the journal's check.
    void carryOut(const QJsonObject& frame);
    void answerRepeat(const QString& hlMessageId);
    // A hold on the journal entry of `id` (none without a journal or entry).
    OutboundJournal::Hold holdEntry(const std::optional<QString>& id);
    // Records a send's details before its script runs; true when on disk (or no journal).
    static QCoro::Task<void> recordStarted(QPointer<CRMClient> client, QString hlMessageId,
                                           OutboundJournal::SendDetails details);
    static QCoro::Task<void> resumeUnderWay(QPointer<CRMClient> client, QList<OutboundJournal::Entry> entries,
                                            QList<OutboundJournal::Hold> holds);
    QUuid watchRows(const TrackedSend& send, const QList<std::int64_t>& rows);
    // The send step took its baseline: gives the send's place in the order of baselines.
    quint64 noteBaseline(std::int64_t baseline);
    // The baseline of the first send after the one at `order`, when one has taken its own:
    // rows above it belong to that send or a later one.
    std::optional<std::int64_t> nextBaselineAfter(quint64 order) const;
    // The second look of a text send, made beside the queue: rows found in it join the watch.
    static QCoro::Task<void> lookAgainBesideTheQueue(QPointer<CRMClient> client, TrackedSend send,
                                                     std::int64_t baseline, QList<std::int64_t> rows,
                                                     QSet<std::int64_t> claimed, QUuid watchId, quint64 order);

    // The job bodies (static: they hold the client weakly and reach it again after every wait).
    static QCoro::Task<void> runWithDeadline(QPointer<CRMClient> client, std::optional<QString> label,
                                             AutomationJobWork work, std::chrono::milliseconds deadline,
                                             OutboundJournal::Hold hold, JobStart start);
    static QCoro::Task<bool> runWork(AutomationJobWork work, std::shared_ptr<AutomationJobContext> context);
    static QCoro::Task<void> runMessageJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                           OutboundMessageJob send);
    static QCoro::Task<void> runShortCodeJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                             OutboundMessageJob send);
    static QCoro::Task<void> runAttachmentJob(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                              OutboundMessageJob send,
                                              std::shared_ptr<PreparationJob<PreparedMessageSend>> preparation);
    static QCoro::Task<void> sendStep(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                      OutboundMessageJob send);
    static QCoro::Task<void> performTextSend(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                             TrackedSend send);
    // Finds the rows of an accepted send and watches them; true when a watch was registered.
    // Rows in `claimed` belong to other sends and are left out. With the send's `order` (its
    // place among the baselines, see noteBaseline), a send without attachments is watched as
    // soon as its row is found and looked at again beside the queue, so the next job need not
    // wait for that look; a send with attachments, whose files Messages may write a moment after
    // the text, is looked at again before the job ends.
    static QCoro::Task<bool> startTracking(QPointer<CRMClient> client, std::shared_ptr<AutomationJobContext> job,
                                           TrackedSend send, std::int64_t baseline, QSet<std::int64_t> claimed = {},
                                           std::optional<quint64> order = std::nullopt);

    CRMClient& m_client;
    Services m_services;
    std::shared_ptr<ClientTokenProvider> m_tokens;
    std::shared_ptr<OutboundJournal> m_journal;
    // The baselines of the latest sends by their order (a few hundred kept).
    std::map<quint64, std::int64_t> m_baselines;
    quint64 m_baselineOrder = 0;
    bool m_resumed = false;
    std::unique_ptr<QTimer> m_resumeWait;
    std::unique_ptr<QTimer> m_overflowAutoclear;
    quint64 m_overflowConnectGeneration = 0;
};
