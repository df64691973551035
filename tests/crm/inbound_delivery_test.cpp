// Delivery that the backend has shown it read: a row sent is in transit until the pong of a ping
// written after it arrives; rows in transit when their connection ends go out again on the next
// one, in row order, before newer rows, never twice on one connection.

#include "inbound_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace inbound_test;
using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

class InboundDelivery : public InboundRoad {
protected:
    // A client whose every connect and reconnect goes through `relay`.
    void makeRelayedClient(CRMTuning tuning) {
        CRMClient::Environment env = crm_test::testEnvironment(relay.url());
        env.monitor = monitor.get();
        env.conversations = store.get();
        client = std::make_unique<CRMClient>(tuning, env);
        backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
        testing_support::await(client->connectToBackend(relay.url(), QStringLiteral("loc-1")));
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    }
    void reportRows(std::int64_t from, std::int64_t to) {
        for (std::int64_t r = from; r <= to; ++r) {
            client->markInboundInflight(r, InboundStream::message);
            client->reportIncomingMessage(reportOf(r));
        }
        client->advanceDeliveryWatermark(to, 0);
    }
    std::vector<std::int64_t> rowsOn(int connection) {
        std::vector<std::int64_t> out;
        for (const auto& f : backend.framesOfType(connection, QStringLiteral("message_received")))
            out.push_back(rowOfFrame(f));
        return out;
    }
    std::vector<qint64> unconfirmed() {
        std::vector<qint64> out;
        for (const auto& r : client->inbound().unconfirmedRowIds()) out.push_back(r.value_or(-1));
        return out;
    }

    crm_test::StallingRelay relay{backend.port()};
};

}  // namespace

// The backend reads row 1, then stops reading its socket. Rows 2 to 4 are written into the unread
// socket: they stay in transit, the watermark stays at 1. The heartbeat finds the silence and
// reconnects; the three go out on the new connection before row 5, which came later.
TEST_F(InboundDelivery, RowsWrittenToABackendThatStopsReadingGoAgainOnTheNextConnectionFirst) {
    CRMTuning tuning = inboundTuning();
    tuning.heartbeatInterval = 60ms;
    tuning.heartbeatTimeout = 240ms;  // dead after more than 300 ms of silence
    makeRelayedClient(tuning);
    reportRows(1, 1);
    ASSERT_TRUE(waitUntil([&] { return deliveredMessages() == 1; }));
    EXPECT_TRUE(unconfirmed().empty());

    relay.stall(0);
    reportRows(2, 4);
    ASSERT_TRUE(waitUntil([&] { return unconfirmed() == std::vector<qint64>{2, 3, 4}; }));
    spinFor(100ms);
    EXPECT_EQ(deliveredMessages(), 1);
    EXPECT_EQ(client->inboundWaitingCount(), 3);
    EXPECT_EQ(client->inboundCapacity(), tuning.maxInboundQueue - 3);

    ASSERT_TRUE(waitUntil([&] { return backend.connectionCount() >= 2 && client->isConnected(); }, 5s));
    reportRows(5, 5);
    ASSERT_TRUE(waitUntil([&] { return deliveredMessages() == 5; }, 5s));
    EXPECT_TRUE(logs.contains("Connection ended before the backend confirmed 3 sent inbound row(s)"));
    EXPECT_EQ(rowsOn(0), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rowsOn(backend.connectionCount() - 1), (std::vector<std::int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(client->inboundWaitingCount(), 0);
}

// A connection that breaks while rows are in transit: the backend may see a row twice (on two
// connections), never on one connection twice, never not at all, and no more duplicates than
// rows were in transit at the break.
struct BreakCase {
    const char* name;
    int breakAfter;  // the backend's n-th report on the first connection
    bool hard;       // abort the TCP connection instead of a close handshake
    int spacingMs;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class InboundBreak : public InboundDelivery, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(InboundBreak, ResendsAtMostTheRowsInTransitAndLosesNone) {
    const BreakCase& c = GetParam();
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = std::chrono::milliseconds(c.spacingMs);
    makeRelayedClient(tuning);
    std::size_t inTransitAtBreak = 0;
    bool broken = false;
    backend.onFrame = [&](int index, const QJsonObject& frame) {
        const QString type = frame.value("type").toString();
        if (type == "register") backend.send(index, QJsonObject{{"type", "welcome"}});
        if (type != "message_received" || index != 0 || broken) return;
        if (int(backend.framesOfType(0, "message_received").size()) < c.breakAfter) return;
        broken = true;
        // The client waits on this thread: what it sent and has not had confirmed is exact.
        inTransitAtBreak = client->inbound().unconfirmedRowIds().size() + (client->inbound().sendInProgress() ? 1 : 0);
        if (c.hard) backend.peer(0).socket->abort();
        else backend.close(0);
    };
    reportRows(1, 40);
    ASSERT_TRUE(waitUntil([&] { return deliveredMessages() == 40; }, 15s)) << logs.text().toStdString();
    ASSERT_TRUE(broken);

    std::map<std::int64_t, int> seen;
    for (const auto r : receivedRows()) ++seen[r];
    int duplicates = 0;
    for (const auto& [row, n] : seen) duplicates += n - 1;
    EXPECT_EQ(seen.size(), 40u);  // none lost
    EXPECT_LE(std::size_t(duplicates), inTransitAtBreak);
    for (int i = 0; i < backend.connectionCount(); ++i) {
        const std::vector<std::int64_t> rows = rowsOn(i);
        EXPECT_EQ(std::set<std::int64_t>(rows.begin(), rows.end()).size(), rows.size()) << "connection " << i;
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << "connection " << i;
    }
    RecordProperty("duplicates", duplicates);
    RecordProperty("inTransitAtBreak", int(inTransitAtBreak));
}

INSTANTIATE_TEST_SUITE_P(Cases, InboundBreak,
                         ::testing::Values(BreakCase{"CloseAfterTheFifteenthRow", 15, false, 0},
                                           BreakCase{"AbortAfterTheFifteenthRow", 15, true, 0},
                                           BreakCase{"AbortAfterTheFirstRowWhilePaced", 1, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });
