#pragma once
// The outbound actions end to end: a real WebSocket backend on 127.0.0.1 that acknowledges the
// registration and answers token requests, a CRMClient connected to it, and the Messages stand-in
// writing a real chat.db in a private HOME. Every wait is shrunk through the tuning records.

#include "../crm_test_support.h"
#include "crm/crm_client.h"
#include "messages/automation/send_harness.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/conversation_store.h"
#include "platform/state_store.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

namespace outbound_testing {

using namespace std::chrono_literals;

inline CRMTuning shrunkTuning() {
    CRMTuning t = crm_test::fastTuning();
    t.outbound.preprocessingDeadline = 5s;
    t.outbound.overflowAutoclear = 800ms;
    t.outbound.jobDeadline = 30s;
    t.outbound.rowLookupWindow = 1500ms;
    t.outbound.rowLookupRetry = 50ms;
    t.outbound.rowLookupSettle = 100ms;
    t.outbound.delivery.pollInterval = 50ms;
    t.outbound.delivery.watchWindow = 6s;
    return t;
}

// The conversation-metadata block as the CRM writes it into a message text.
inline QString withMetadata(const QString& visible, const QJsonObject& metadata) {
    return visible + QStringLiteral("\n\n") +
           conversation_metadata::makeLegacyMetadataBlock(
               QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
}

struct OutboundHarness {
    testing_support::LogCapture logs;
    automation_testing::SendHarness messages;
    platform::StateStore state{messages.home.path() + "/state.sqlite"};
    ConversationStore conversations{state, &messages.defaults};
    crm_test::TestBackend backend;
    QString token = QStringLiteral("tok-outbound-123456");
    std::unique_ptr<CRMClient> client;

    explicit OutboundHarness(CRMTuning tuning = shrunkTuning(), AttachmentManagerOptions attachments = {}) {
        backend.onFrame = [this](int index, const QJsonObject& frame) {
            const QString type = frame.value("type").toString();
            if (type == "register") backend.send(index, QJsonObject{{"type", "welcome"}});
            if (type == "request_oauth_token")
                backend.send(index, QJsonObject{{"type", "oauth_token"}, {"accessToken", token}});
        };
        client = std::make_unique<CRMClient>(tuning, crm_test::testEnvironment(backend.url()));
        OutboundActions::Services services;
        services.messages = messages.helper.get();
        services.conversations = &conversations;
        attachments.tuning.requestInactivityTimeout = 10s;
        services.attachments = attachments;
        client->outbound().setServices(services);
        testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
        EXPECT_TRUE(
            testing_support::waitUntil([&] { return client->isConnected() && !client->inboundBarrierActive(); }));
    }

    void sendFrame(QJsonObject frame) {
        frame.insert("type", "send-message");
        backend.send(0, frame);
    }

    // The `message_status` frames for one id, in arrival order.
    std::vector<QJsonObject> statuses(const QString& id) {
        std::vector<QJsonObject> out;
        for (const auto& f : backend.framesOfType(0, "message_status"))
            if (f.value("hlMessageId").toString() == id) out.push_back(f);
        return out;
    }
    QStringList statusNames(const QString& id) {
        QStringList names;
        for (const auto& f : statuses(id)) names << f.value("status").toString();
        return names;
    }
    bool waitForStatuses(const QString& id, int count, std::chrono::milliseconds timeout = 15s) {
        return testing_support::waitUntil([&] { return int(statuses(id).size()) >= count; }, timeout);
    }
    int statusFrameCount() { return int(backend.framesOfType(0, "message_status").size()); }
    QJsonObject lastError(const QString& id) {
        const auto all = statuses(id);
        return all.empty() ? QJsonObject() : all.back().value("error").toObject();
    }

    // The scripts the stand-in ran, by name.
    QStringList scripts() const {
        QStringList names;
        for (const auto& run : messages.runs()) names << run.first;
        return names;
    }
};

}  // namespace outbound_testing
