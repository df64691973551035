// What the outbound actions answer for each delivery outcome, and for frames that are not what
// they should be.

#include "outbound_harness.h"

#include <QFileInfo>

using namespace outbound_testing;
using testing_support::spinFor;
using testing_support::waitUntil;
using Event = OutboundDelivery::Event;
using Service = TrackedSend::Service;

TEST(OutboundDeliveryOutcomes, TableOfEventsAndWhatTheBackendHears) {
    struct Case {
        const char* name;
        TrackedSend send;
        Event event;
        QStringList statuses;
        QString code;     // of the last status, empty for none
        QString message;  // of the last status
        bool fallback;
    };
    auto send = [](const char* id, const char* handle, Service via, bool wentOut = false, bool shortCode = false) {
        return TrackedSend{id, handle, "body", {}, via, wentOut, shortCode};
    };
    const QString relay = QStringLiteral(
        ": the iPhone isn't relaying text messages (iPhone Settings → Apps → Messages → Text Message Forwarding)");
    const std::vector<Case> cases = {
        {"sent", send("t-sent", "+1555", Service::iMessage), Event::sent(), {"sent"}, {}, {}, false},
        {"delivered", send("t-deliv", "+1555", Service::SMS), Event::delivered(), {"delivered"}, {}, {}, false},
        {"no answer", send("t-none", "+1555", Service::iMessage), Event::noAnswer(), {"sent"}, {}, {}, false},
        {"e-mail handle never falls back",
         send("t-mail", "someone@example.com", Service::iMessage),
         Event::failed(22, false),
         {"failed"},
         "IMESSAGE_NOT_DELIVERED",
         "Messages couldn't deliver this iMessage (Messages error 22).",
         false},
        {"iMessage partly",
         send("t-part", "+1555", Service::iMessage),
         Event::failed(5, true),
         {"failed"},
         "IMESSAGE_NOT_DELIVERED",
         "Messages couldn't deliver this iMessage (Messages error 5, part of the message went out).",
         false},
        {"short code with error 4",
         send("t-short", "234", Service::SMS, false, true),
         Event::failed(4, false),
         {"failed"},
         "SMS_NOT_DELIVERED",
         "This text message to a short code wasn't delivered (Messages error 4" + relay + ").",
         false},
        {"RCS partly after iMessage",
         send("t-rcs", "+1555", Service::RCS, true),
         Event::failed(9, true),
         {"failed"},
         "SMS_NOT_DELIVERED",
         "This iMessage wasn't delivered, and sending it as a text message failed too (Messages error 9, part of "
         "the message went out).",
         false},
        {"SMS error 7 has no relay hint",
         send("t-sms7", "+1555", Service::SMS, true),
         Event::failed(7, false),
         {"failed"},
         "SMS_NOT_DELIVERED",
         "This iMessage wasn't delivered, and sending it as a text message failed too (Messages error 7).",
         false},
    };
    OutboundHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.client->outbound().trackDelivery(c.event, c.send);
        ASSERT_TRUE(h.waitForStatuses(c.send.hlMessageId, int(c.statuses.size())));
        EXPECT_EQ(h.statusNames(c.send.hlMessageId), c.statuses);
        const QJsonObject error = h.lastError(c.send.hlMessageId);
        if (c.code.isEmpty()) {
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_EQ(error, (QJsonObject{{"code", c.code}, {"type", "error"}, {"message", c.message}}));
        }
    }
    spinFor(200ms);
    EXPECT_FALSE(h.logs.contains("; sending it as "));
    EXPECT_TRUE(h.scripts().isEmpty());
}

TEST(OutboundDeliveryOutcomes, RefusedTextSendsMoveOnAndNoServiceTellsWhatToTurnOn) {
    OutboundHarness h;
    h.messages.sim.unavailableServices = QStringList{"RCS", "SMS"};
    h.messages.applySim();
    h.client->outbound().resendAsText(TrackedSend{"refused", "+15551234567", "hi", {}, Service::iMessage, false, false},
                                      Service::RCS);
    ASSERT_TRUE(h.waitForStatuses("refused", 1));
    EXPECT_EQ(h.scripts(), QStringList({"carrier-RCS", "carrier-SMS"}));
    EXPECT_EQ(h.lastError("refused"),
              (QJsonObject{{"code", "SMS_NOT_DELIVERED"},
                           {"type", "error"},
                           {"message",
                            "This iMessage wasn't delivered, and sending it as a text message failed too "
                            "(this Mac can't send text messages: turn on Text Message Forwarding for it "
                            "on the iPhone)."}}));
    EXPECT_TRUE(h.logs.contains("CRMClient.performTextSend() - RCS send failed for hlMessageId=refused: "));
    // Refusals never count for the relay.
    EXPECT_EQ(h.client->textRelayHealth(), TextRelayHealth{});
}

TEST(OutboundDeliveryOutcomes, IMessageRefusedByMessagesIsAnIMessageError) {
    OutboundHarness h;
    h.messages.sim.failMessage = QStringLiteral("Can’t send right now.");
    h.messages.applySim();
    h.sendFrame({{"hlMessageId", "err"}, {"number", "+15551234567"}, {"message", "x"}});
    ASSERT_TRUE(h.waitForStatuses("err", 1));
    const QJsonObject error = h.lastError("err");
    EXPECT_EQ(error.value("code"), "IMESSAGE_ERROR");
    EXPECT_TRUE(error.value("message").toString().contains("Can’t send right now."))
        << error.value("message").toString().toStdString();
    EXPECT_EQ(h.scripts(), QStringList{"imessage"});
}

namespace {

struct BadFrame {
    const char* name;
    QJsonObject frame;
    enum class Outcome { invalid, sentUnreported, status } outcome;
    QString status;  // for Outcome::status: the first status
    QString code;    // its error code, if any
};

}  // namespace

TEST(OutboundBadInput, FramesOfEveryWrongShape) {
    const QString huge(300'000, QLatin1Char('x'));
    const std::vector<BadFrame> cases = {
        {"number is a number",
         {{"hlMessageId", "b1"}, {"number", 15551234567.0}, {"message", "x"}},
         BadFrame::Outcome::invalid,
         {},
         {}},
        {"message is a list",
         {{"hlMessageId", "b2"}, {"number", "+1555"}, {"message", QJsonArray{"x"}}},
         BadFrame::Outcome::invalid,
         {},
         {}},
        {"number is null",
         {{"hlMessageId", "b3"}, {"number", QJsonValue::Null}, {"message", "x"}},
         BadFrame::Outcome::invalid,
         {},
         {}},
        {"id is a number",
         {{"hlMessageId", 42}, {"number", "+15551230001"}, {"message", "numbered"}},
         BadFrame::Outcome::sentUnreported,
         {},
         {}},
        {"attachments as one text",
         {{"hlMessageId", "b5"}, {"number", "+15551230002"}, {"message", "t"}, {"attachments", "http://127.0.0.1:1/x"}},
         BadFrame::Outcome::status,
         "sent",
         {}},
        {"attachments of mixed forms",
         {{"hlMessageId", "b6"},
          {"number", "+15551230003"},
          {"message", "mixed"},
          {"attachments", QJsonArray{5, QJsonValue::Null, QJsonObject{{"name", "x.png"}},
                                     QJsonObject{{"url", 7}, {"path", "/etc/passwd"}}, "   ", "file:///etc/hosts"}}},
         BadFrame::Outcome::status,
         "sent",
         {}},
        {"wrong types elsewhere",
         {{"hlMessageId", "b7"},
          {"number", "+15551230004"},
          {"message", "types"},
          {"animation", 3},
          {"conversationId", 9},
          {"locationId", true},
          {"contactId", QJsonObject{}}},
         BadFrame::Outcome::status,
         "sent",
         {}},
        {"metadata that does not parse",
         {{"hlMessageId", "b8"},
          {"number", "+15551230005"},
          {"message", "Hello\n-- tide-metadata:v1 --\n{not json\n-- end tide-metadata --"}},
         BadFrame::Outcome::status,
         "sent",
         {}},
        {"metadata recipients of wrong types",
         {{"hlMessageId", "b9"},
          {"number", "+15551230006"},
          {"message", withMetadata("r", QJsonObject{{"recipients", QJsonArray{1, "+1", QJsonValue::Null}},
                                                    {"chat_id", "12abc"},
                                                    {"display_name", 5},
                                                    {"is_group", "yes"}})}},
         BadFrame::Outcome::status,
         "sent",
         {}},
        {"huge text",
         {{"hlMessageId", "b10"}, {"number", "+15551230007"}, {"message", huge}},
         BadFrame::Outcome::status,
         "failed",
         "IMESSAGE_ERROR"},
        {"empty number",
         {{"hlMessageId", "b11"}, {"number", ""}, {"message", "x"}},
         BadFrame::Outcome::status,
         "failed",
         "IMESSAGE_ERROR"},
        {"number with script syntax",
         {{"hlMessageId", "b12"}, {"number", "+1555\" & (do shell script \"touch /tmp/tw\") & \""}, {"message", "odd"}},
         BadFrame::Outcome::status,
         "sent",
         {}},
    };

    OutboundHarness h;
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.name);
        const int invalidBefore = h.logs.count("CRMClient.handleSendMessage() - Received invalid send-message data");
        const int doneBefore = h.logs.count("AutomationDispatcher - dequeue done");
        const int statusesBefore = h.statusFrameCount();
        const int runsBefore = int(h.messages.runs().size());
        h.sendFrame(c.frame);
        const QString id = c.frame.value("hlMessageId").toString();
        switch (c.outcome) {
        case BadFrame::Outcome::invalid:
            ASSERT_TRUE(waitUntil([&] {
                return h.logs.count("CRMClient.handleSendMessage() - Received invalid send-message data") >
                       invalidBefore;
            }));
            spinFor(100ms);
            EXPECT_EQ(h.statusFrameCount(), statusesBefore);
            EXPECT_EQ(int(h.messages.runs().size()), runsBefore);
            break;
        case BadFrame::Outcome::sentUnreported:
            ASSERT_TRUE(
                waitUntil([&] { return h.logs.count("AutomationDispatcher - dequeue done") > doneBefore; }, 10s));
            spinFor(100ms);
            EXPECT_EQ(h.statusFrameCount(), statusesBefore);
            EXPECT_EQ(int(h.messages.runs().size()), runsBefore + 1);
            break;
        case BadFrame::Outcome::status:
            ASSERT_TRUE(h.waitForStatuses(id, 1));
            EXPECT_EQ(h.statuses(id).front().value("status").toString(), c.status);
            EXPECT_EQ(h.lastError(id).value("code").toString(), c.code);
            break;
        }
    }

    // Nothing but the texts themselves reached Messages: no file of the machine, no metadata.
    for (const auto& run : h.messages.runs()) {
        EXPECT_LE(run.second.size(), 2) << run.second.join(" | ").toStdString();
    }
    const auto runs = h.messages.runs();
    auto argvOf = [&](const QString& number) {
        for (const auto& run : runs)
            if (!run.second.isEmpty() && run.second.front() == number) return run.second;
        return QStringList();
    };
    EXPECT_EQ(argvOf("+15551230005").value(1), "Hello\n-- tide-metadata:v1 --\n{not json\n-- end tide-metadata --");
    EXPECT_EQ(argvOf("+15551230006").value(1), "r");
    EXPECT_EQ(argvOf("+1555\" & (do shell script \"touch /tmp/tw\") & \"").value(1), "odd");
    EXPECT_FALSE(QFileInfo::exists("/tmp/tw"));
    EXPECT_FALSE(h.conversations.lookup("loc-1", "+15551230004").has_value());
}

TEST(OutboundBadInput, AttachmentListIsEitherAllTextsOrAllObjects) {
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    testing_support::HttpTestServer files;
    files.script("/a.png", {testing_support::ScriptedAnswer::with(200, png, "image/png")});
    files.script("/b.png", {testing_support::ScriptedAnswer::with(200, png, "image/png")});
    OutboundHarness h;

    // Texts mixed with objects: a list of neither form names no attachment, so nothing is fetched.
    h.sendFrame({{"hlMessageId", "mixed"},
                 {"number", "+15551230010"},
                 {"message", "text only"},
                 {"attachments",
                  QJsonArray{files.url("/a.png").toString(), QJsonObject{{"url", files.url("/b.png").toString()}}}}});
    ASSERT_TRUE(h.waitForStatuses("mixed", 1));
    EXPECT_EQ(h.statusNames("mixed").front(), "sent");
    ASSERT_EQ(h.messages.runs().size(), 1u);
    EXPECT_EQ(h.messages.runs().back().second, QStringList({"+15551230010", "text only"}));
    EXPECT_TRUE(h.logs.contains("CRMClient.handleSendMessage() - attachments received: []"));

    // All objects: the one without a reference is skipped, the other is sent.
    h.sendFrame({{"hlMessageId", "objects"},
                 {"number", "+15551230011"},
                 {"message", "one file"},
                 {"attachments",
                  QJsonArray{QJsonObject{{"name", "a.png"}}, QJsonObject{{"url", files.url("/b.png").toString()}}}}});
    ASSERT_TRUE(h.waitForStatuses("objects", 1));
    ASSERT_EQ(h.messages.runs().size(), 2u);
    const QStringList argv = h.messages.runs().back().second;
    ASSERT_EQ(argv.size(), 3) << argv.join(" | ").toStdString();
    EXPECT_EQ(argv[1], "one file");
    EXPECT_EQ(QFileInfo(argv[2]).fileName(), "b.png");
    EXPECT_EQ(files.hits("/a.png"), 0);
    EXPECT_EQ(files.hits("/b.png"), 1);
    // No voice note among them: counted all the same.
    EXPECT_TRUE(h.logs.contains("CRMClient.handleSendMessage() - Processing 0 voice message(s)"));
}
