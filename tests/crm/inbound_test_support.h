#pragma once
// The inbound road under test: a CRM client against a real WebSocket backend on 127.0.0.1, a
// monitor (not started unless a test starts it) over private defaults that keeps the delivered
// watermarks, and readers for what the backend received.

#include "crm/crm_client.h"
#include "crm_test_support.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace inbound_test {

using namespace std::chrono_literals;

// A tuning whose inbound waits are a few milliseconds.
inline CRMTuning inboundTuning() {
    CRMTuning t = crm_test::fastTuning();
    t.inboundSendSpacing = 5ms;
    t.inboundSendTimeout = 300ms;
    t.inboundRetryDelay = 30ms;
    t.barrierTimeout = 1500ms;
    t.barrierStep = 5ms;
    t.inboundUploadDeadline = 3s;
    return t;
}

inline IncomingReport reportOf(std::int64_t rowId, InboundStream stream = InboundStream::message,
                               QStringList attachments = {}) {
    IncomingReport r;
    r.number = QStringLiteral("+15550001");
    r.text = QStringLiteral("row %1").arg(rowId);
    r.attachments = std::move(attachments);
    r.rowId = rowId;
    r.stream = stream;
    return r;
}

// The row a frame reports: its message text starts with "row N".
inline std::int64_t rowOfFrame(const QJsonObject& frame) {
    static const QRegularExpression pattern(QStringLiteral("^row (\\d+)"));
    const auto m = pattern.match(frame.value(QStringLiteral("message")).toString());
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

class InboundRoad : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<platform::UserDefaults>(dir.file("defaults.json"));
        state = std::make_unique<platform::StateStore>(dir.file("state.sqlite"));
        store = std::make_unique<ConversationStore>(*state, defaults.get());
        MessagesMonitor::Options o;
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
    }
    void TearDown() override {
        client.reset();
        monitor.reset();
    }

    CRMClient& makeClient(CRMTuning tuning = inboundTuning(), std::function<QDateTime()> now = {}) {
        CRMClient::Environment env = crm_test::testEnvironment(backend.url());
        env.monitor = monitor.get();
        env.conversations = store.get();
        if (now) env.now = std::move(now);
        client = std::make_unique<CRMClient>(tuning, env);
        return *client;
    }
    // Connects and waits for the acknowledgement ("welcome") of connection `index`.
    void connectAndAcknowledge(int index = 0, const QString& location = QStringLiteral("loc-1")) {
        backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
        testing_support::await(client->connectToBackend(backend.url(), location));
        ASSERT_TRUE(backend.waitForConnections(index + 1));
        ASSERT_TRUE(testing_support::waitUntil([&] { return client->isConnected(); }));
    }

    // Every `message_received` frame the backend got, over all its connections, in order.
    std::vector<QJsonObject> received() {
        std::vector<QJsonObject> out;
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, QStringLiteral("message_received"))) out.push_back(f);
        return out;
    }
    std::vector<std::int64_t> receivedRows() {
        std::vector<std::int64_t> out;
        for (const auto& f : received()) out.push_back(rowOfFrame(f));
        return out;
    }
    bool waitForRows(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return testing_support::waitUntil([&] { return received().size() >= n; }, timeout);
    }
    std::int64_t deliveredMessages() const { return monitor->lastDeliveredRowId(); }

    crm_test::LogCapture logs;
    testing_support::ScratchDir dir;
    crm_test::TestBackend backend;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> store;
    std::unique_ptr<MessagesMonitor> monitor;
    std::unique_ptr<CRMClient> client;
};

inline std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
}

}  // namespace inbound_test
