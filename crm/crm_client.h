#pragma once
// CRMClient: the one link to the relay backend. It owns the WebSocket and the state the views
// observe, the connection lifecycle, the dispatch of incoming frames by `type`, the rate-limit and
// location-taken refusals and the barrier after each acknowledged connection. The rest is done by
// plain collaborators it owns:
//   - OutgoingFramePipeline: serialisation, send / hold / drop in order, the rate-limit queue;
//   - Heartbeat: the ping loop and the silence check;
//   - ReconnectPolicy: the reconnect and rate-limit backoff;
//   - OAuthTokenStore: the location's token, its validity and the answers counted;
//   - InboundBuffer: the ordered inbound reports, their forwarder and the delivery watermarks;
//   - OutboundActions (crm/outbound/): the entry of the actions the backend asks for.
//
// The client is the attachment code's OAuthTokenProvider (over its token store) and the monitor's
// InboundEventSink: the monitor registers rows, hands over reports and
// scan heads, and asks how many rows it may still register.
//
// Everything here lives on the main thread. Socket completions, timers and the JSON serialisation
// of outgoing frames come back to the main thread before they touch the client. Every connect
// makes a new `connectionId`; callbacks and waits of an older connection compare it and do nothing
// when it has changed.

#include "attachments/crm_attachment_uploader.h"
#include "attachments/oauth_token_provider.h"
#include "crm/connection_status.h"
#include "crm/crm_tuning.h"
#include "crm/device_identity.h"
#include "crm/heartbeat.h"
#include "crm/inbound_buffer.h"
#include "crm/inbound_frame_type.h"
#include "crm/oauth_token_store.h"
#include "crm/outbound/outbound_actions.h"
#include "crm/outbound/text_relay_health.h"
#include "crm/outgoing_frame_pipeline.h"
#include "crm/reconnect_policy.h"
#include "crm/socket_link.h"
#include "messages/automation/automation_dispatcher.h"
#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/inbound_stream.h"
#include "messages/monitor/outbound_delivery_tracker.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class ConversationStore;
class MessagesMonitor;

// What the client reads from its surroundings; tests replace them.
struct CRMEnvironment {
    std::function<QDateTime()> now;                  // default: the system clock (UTC)
    std::function<DeviceIdentity()> deviceIdentity;  // default: DeviceIdentity::current()
    std::function<QString()> backendURL;             // default: backendWebSocketURL()
    // The monitor whose delivered watermarks the client persists and which the barrier asks
    // for a poll; null: MessagesMonitor::shared().
    MessagesMonitor* monitor = nullptr;
    // Where reports look up the CRM conversation of a handle; null: ConversationStore::shared().
    ConversationStore* conversations = nullptr;
    // How reports upload their attachments (the CRM API, TLS, tuning); none: the defaults.
    std::optional<UploadOptions> uploadOptions;
};

class CRMClient : public QObject, public InboundEventSink, public OAuthTokenProvider {
    Q_OBJECT
    Q_PROPERTY(ConnectionStatus connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool userManuallyDisconnected READ userManuallyDisconnected WRITE setUserManuallyDisconnected NOTIFY
                   userManuallyDisconnectedChanged)
    Q_PROPERTY(bool locationTakenByAnotherMac READ locationTakenByAnotherMac NOTIFY locationTakenByAnotherMacChanged)
    Q_PROPERTY(std::optional<QString> locationTakenByDeviceName READ locationTakenByDeviceName NOTIFY
                   locationTakenByDeviceNameChanged)
    Q_PROPERTY(bool rateLimitExceeded READ rateLimitExceeded NOTIFY rateLimitExceededChanged)
    Q_PROPERTY(bool automationQueueOverflowed READ automationQueueOverflowed WRITE setAutomationQueueOverflowed NOTIFY
                   automationQueueOverflowedChanged)
    Q_PROPERTY(bool textRelayWarning READ textRelayWarning WRITE setTextRelayWarning NOTIFY textRelayWarningChanged)
    Q_PROPERTY(std::optional<QString> connectionRejectedReason READ connectionRejectedReason NOTIFY
                   connectionRejectedReasonChanged)
    Q_PROPERTY(std::optional<QString> locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(std::optional<QString> oauthAccessToken READ oauthAccessToken NOTIFY oauthAccessTokenChanged)
    Q_PROPERTY(std::optional<QDateTime> oauthAccessTokenExpiresAt READ oauthAccessTokenExpiresAt NOTIFY
                   oauthAccessTokenExpiresAtChanged)

public:
    using Environment = CRMEnvironment;

    // The subprotocol the client offers, and nothing else.
    static constexpr const char* kSubprotocol = "tidewire-client";

    // The process-wide client, made on first use on the main thread and never destroyed.
    static CRMClient& shared();

    explicit CRMClient(CRMTuning tuning = {}, Environment environment = {}, QObject* parent = nullptr);
    ~CRMClient() override;

    const CRMTuning& tuning() const { return m_tuning; }
    // The endpoint every connect and reconnect uses (backendWebSocketURL unless replaced).
    QString backendEndpoint() const { return m_env.backendURL(); }

    // ---- Published state (change signals fire on every assignment, also without a change) ----
    ConnectionStatus connectionStatus() const { return m_connectionStatus; }
    bool isConnected() const { return m_isConnected; }
    bool userManuallyDisconnected() const { return m_userManuallyDisconnected; }
    void setUserManuallyDisconnected(bool value);
    bool locationTakenByAnotherMac() const { return m_locationTakenByAnotherMac; }
    std::optional<QString> locationTakenByDeviceName() const { return m_locationTakenByDeviceName; }
    bool rateLimitExceeded() const { return m_rateLimitExceeded; }
    bool automationQueueOverflowed() const { return m_automationQueueOverflowed; }
    void setAutomationQueueOverflowed(bool value);
    bool textRelayWarning() const { return m_textRelayWarning; }
    void setTextRelayWarning(bool value);
    // The reason the backend gave for refusing the connection; cleared with the blocking flags.
    std::optional<QString> connectionRejectedReason() const { return m_connectionRejectedReason; }
    void setConnectionRejectedReason(const std::optional<QString>& value);
    std::optional<QString> locationId() const { return m_locationId; }
    std::optional<QString> oauthAccessToken() const { return m_oauth.token(); }
    std::optional<QDateTime> oauthAccessTokenExpiresAt() const { return m_oauth.expiresAt(); }

    // ---- Connection lifecycle ----
    // Opens a new connection (closing the current one) and registers `locationId` on it.
    QCoro::Task<void> connectToBackend(QString url, QString locationId);
    // Closes the current connection. `caller` is only logged.
    void disconnectFromBackend(const QString& caller, bool markManual, bool markDisconnected);
    // Reconnects to the backend with the last location unless something blocks it.
    QCoro::Task<void> reconnect();
    // The next reconnect delay in seconds; counts the attempt.
    double calculateBackoffDelay() { return m_reconnectPolicy.calculateBackoffDelay(); }
    void resetReconnectBackoff() { m_reconnectPolicy.resetReconnectBackoff(); }
    // Clears the manual-disconnect, location-taken and rate-limit blocks (before a user connect).
    void resetBlockingFlags();

    // ---- Outgoing frames ----
    // Routes a frame: `message_received` goes to the inbound buffer with its row id and stream;
    // every other frame is serialised off the main thread, then sent, or held while rate limited.
    void send(const QJsonObject& payload, std::optional<qint64> rowId = std::nullopt,
              InboundStream stream = InboundStream::message);
    // Sends the frames held during a rate limit again, in order and paced.
    void flushMessageQueue() { m_outgoing.flushHeld(); }
    // Builds and sends a `message_status` frame.
    void updateMessageStatus(const QString& hlMessageId, const QString& status,
                             const std::optional<QJsonObject>& error = std::nullopt);
    void sendRegisterMessage();

    // ---- Incoming frames ----
    void handleIncomingMessage(const QString& text);
    void routeIncoming(const InboundFrameType& type, const QJsonObject& frame);
    void acknowledgeConnection(const InboundFrameType& type);
    void handleLocationTaken(const QJsonObject& frame);
    void handleError(const QJsonObject& frame);
    void handleRateLimitError(const QJsonObject& frame);
    void resetRateLimitBackoff() { m_reconnectPolicy.resetRateLimitBackoff(); }
    // Runs after each acknowledged connection; lowers the barrier, replays the `send-message`
    // frames held for this connection and flushes the held outgoing frames.
    QCoro::Task<void> handleReconnectBarrier(QUuid connectionId);

    // ---- Inbound events (the monitor's sink; all on the main thread) ----
    std::optional<QString> locationId() override { return m_locationId; }
    void markInboundInflight(std::int64_t rowId, InboundStream stream) override;
    void settleInboundRow(std::int64_t rowId, InboundStream stream) override;
    // Uploads the event's attachments first, then queues its `message_received` frame.
    void reportIncomingMessage(const IncomingReport& report) override;
    void advanceDeliveryWatermark(std::int64_t messageScanHead, std::int64_t reactionScanHead) override;
    void chatDatabaseReplaced() override { m_inbound.restartRowIds(); }
    std::size_t inboundCapacity() override { return m_inbound.room(); }
    void releaseInflightRow(std::optional<qint64> rowId, std::optional<std::uint64_t> epoch = std::nullopt) {
        m_inbound.releaseInflightRow(rowId, epoch);
    }
    void markInboundDelivered(qint64 rowId, InboundStream stream) { m_inbound.markInboundDelivered(rowId, stream); }
    bool insertInbound(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream, bool notify) {
        return m_inbound.insertInbound(payload, rowId, stream, notify);
    }
    const InboundBuffer& inbound() const { return m_inbound; }
    // Incoming rows on their way to the backend and not yet confirmed by it (uploading, queued,
    // being sent, in transit). Rows held back in chat.db while the buffer is full are not counted.
    qint64 inboundWaitingCount() const { return qint64(m_inbound.waitingCount()); }

    // ---- OAuth token of the location ----
    void requestOAuthToken();
    bool isOAuthTokenValid() const { return m_oauth.isValid(); }
    void handleOAuthToken(const QJsonObject& payload) { m_oauth.handleToken(payload); }
    void handleOAuthTokenError(const QJsonObject& payload) { m_oauth.handleTokenError(payload); }
    // A valid token, asking the backend for one when needed (waits up to the response timeout).
    QCoro::Task<std::optional<QString>> getOAuthTokenForUpload();
    // A fresh token after the CRM refused the current one (waits for the backend's next answer).
    QCoro::Task<std::optional<QString>> oauthTokenForSecureAttachment();
    // The same two waits as the attachment code asks for them.
    QCoro::Task<std::optional<QString>> oauthTokenForUpload() override;
    QCoro::Task<OAuthTokenRefresh> oauthTokenAfterUnauthorized() override;
    // The loggable form of a token: first six, "...", last four and the length; a token of ten
    // characters or fewer is masked completely.
    static QString maskToken(const QString& token) { return OAuthTokenStore::maskToken(token); }

    // ---- Collaborators ----
    OutboundActions& outbound() { return m_outbound; }
    // The outbound actions' automation queue and delivery tracker, and their text-relay
    // bookkeeping (written only by the outbound actions; textRelayWarning mirrors its flag).
    AutomationDispatcher& automationDispatcher() { return m_automationDispatcher; }
    OutboundDeliveryTracker& outboundDeliveryTracker() { return m_outboundDeliveryTracker; }
    TextRelayHealth& textRelayHealth() { return m_textRelayHealth; }

    // ---- Inspection (state that is not published) ----
    QUuid connectionId() const { return m_connectionId; }
    std::optional<QString> currentLocationId() const { return m_currentLocationId; }
    int reconnectAttempt() const { return m_reconnectPolicy.reconnectAttempt(); }
    double rateLimitBackoffDelay() const { return m_reconnectPolicy.rateLimitBackoffDelay(); }
    std::optional<QDateTime> rateLimitBackoffUntil() const { return m_reconnectPolicy.rateLimitBackoffUntil(); }
    std::size_t messageQueueCount() const { return m_outgoing.heldCount(); }
    std::optional<QDateTime> lastPongDate() const { return m_heartbeat.lastPongDate(); }
    int oauthTokenResponseCount() const { return m_oauth.responseCount(); }
    bool inboundBarrierActive() const { return m_inboundBarrierActive; }
    std::size_t deferredActionFrameCount() const { return m_deferredActionFrames.size(); }
    std::size_t inboundQueueCount() const { return m_inbound.size(); }
    // The held `send-message` frames, in arrival order.
    std::vector<QJsonObject> deferredActionFrames() const;
    bool hasSocket() const { return m_link != nullptr; }

    // The outbound actions' overflow auto-clear: each connect bumps this generation, which
    // forgets the pending auto-clear (it compares the generation after its wait).
    quint64 automationOverflowAutoclearGeneration() const { return m_automationOverflowAutoclearGeneration; }

    // Renders seconds as the logs show them: 0.5, 1.0, 30.0, 5.5.
    static QString formatSeconds(double seconds);
    // Renders a date as the logs show them: 2025-03-01 09:30:05 +0000 (UTC).
    static QString formatLogDate(const QDateTime& date);

signals:
    void connectionStatusChanged(const ConnectionStatus& value);
    void isConnectedChanged(bool value);
    void userManuallyDisconnectedChanged(bool value);
    void locationTakenByAnotherMacChanged(bool value);
    void locationTakenByDeviceNameChanged(const std::optional<QString>& value);
    void rateLimitExceededChanged(bool value);
    void automationQueueOverflowedChanged(bool value);
    void textRelayWarningChanged(bool value);
    void connectionRejectedReasonChanged(const std::optional<QString>& value);
    void locationIdChanged(const std::optional<QString>& value);
    void oauthAccessTokenChanged(const std::optional<QString>& value);
    void oauthAccessTokenExpiresAtChanged(const std::optional<QDateTime>& value);
    // A wake-up of the inbound forwarder (coalesced by its consumer).
    void inboundSignalled();
    // The number of incoming rows waiting for the backend may have changed.
    void inboundWaitingChanged(qint64 count);

private:
    struct DeferredFrame {
        QUuid connectionId;
        QJsonObject frame;
        // Its connection's barrier ended stale: the next barrier that completes replays it.
        bool carried = false;
    };
    struct ConnectRequest {
        QString url;
        QString locationId;
    };

    QDateTime now() const { return m_env.now(); }

    // Published setters: log and signal on every assignment.
    void setConnectionStatus(const ConnectionStatus& value);
    void setIsConnected(bool value);
    void setLocationTakenByAnotherMac(bool value);
    void setLocationTakenByDeviceName(const std::optional<QString>& value);
    void setRateLimitExceeded(bool value);
    void setLocationId(const std::optional<QString>& value);
    void yieldInboundSignal();
    MessagesMonitor& monitor() const;
    void onInboundSendTimedOut(SocketLink* link);
    // The CRM URLs of a report's attachments (token first, then the upload, within its deadline).
    QCoro::Task<QStringList> uploadReportAttachments(std::int64_t rowId, QStringList attachments, QString locationId,
                                                     std::optional<QString> conversationId);
    QCoro::Task<void> runReport(IncomingReport report, QString locationId, QString timestamp, QStringList attachments,
                                std::optional<QString> conversationId, std::uint64_t epoch);

    // Receiving.
    void listenForMessages();
    void handleWebSocketMessage(const SocketLink::Received& message);
    void onReceiveCompleted(QUuid rememberedId, QPointer<SocketLink> link, SocketLink::Received received);
    void handleReceiveFailure(const QString& description);
    QCoro::Task<void> reconnectAfter(double delaySeconds, QUuid connectionId, QString staleLine);

    // Heartbeat.
    void scheduleHeartbeatReconnect(const QString& reason, QUuid connectionId);

    // Rate limit.
    QCoro::Task<void> runRateLimitExpiry(double delaySeconds, QUuid connectionId);

    // Barrier.
    bool isBarrierConnectionCurrent(QUuid connectionId) const;
    void takeStaleBarrierExit(QUuid connectionId, const QString& reason);

    CRMTuning m_tuning;
    Environment m_env;

    // Published.
    ConnectionStatus m_connectionStatus = ConnectionStatus::idle();
    bool m_isConnected = false;
    bool m_userManuallyDisconnected = false;
    bool m_locationTakenByAnotherMac = false;
    std::optional<QString> m_locationTakenByDeviceName;
    bool m_rateLimitExceeded = false;
    bool m_automationQueueOverflowed = false;
    bool m_textRelayWarning = false;
    std::optional<QString> m_connectionRejectedReason;
    std::optional<QString> m_locationId;

    // Connection.
    SocketLink* m_link = nullptr;
    std::optional<QString> m_currentLocationId;
    QUuid m_connectionId = QUuid::createUuid();
    bool m_isConnecting = false;
    // The latest connect asked for while one was running; it runs once that one ends.
    std::optional<ConnectRequest> m_pendingConnect;

    // Collaborators (after the tuning and the environment they read).
    ReconnectPolicy m_reconnectPolicy;
    Heartbeat m_heartbeat;
    OutgoingFramePipeline m_outgoing;
    OAuthTokenStore m_oauth;
    InboundBuffer m_inbound;
    AutomationDispatcher m_automationDispatcher;
    OutboundDeliveryTracker m_outboundDeliveryTracker;
    TextRelayHealth m_textRelayHealth;
    OutboundActions m_outbound;

    // Barrier.
    bool m_inboundBarrierActive = false;
    std::vector<DeferredFrame> m_deferredActionFrames;
    std::optional<QUuid> m_barrierOrchestrationConnectionId;

    quint64 m_automationOverflowAutoclearGeneration = 0;
};
