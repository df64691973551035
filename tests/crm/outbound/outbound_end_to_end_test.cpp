// send-message frames from a real WebSocket backend, carried out by the Messages stand-in on a
// real chat.db, followed in chat.db and answered with message_status frames.

#include "outbound_harness.h"

#include "support/media_fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <QCoroTimer>

#include <sqlite3.h>

using namespace outbound_testing;
using testing_support::spinFor;
using testing_support::waitUntil;
using Later = messages_sim::Config::Later;
using RowOutcome = messages_sim::Config::RowOutcome;

namespace {

// The undelivered-text tests put this between brackets inside a longer sentence and add the
// closing full stop themselves, so it carries no final punctuation of its own.
const QString kRelayDetail = QStringLiteral(
    "Messages error 4: the iPhone isn't relaying text messages (iPhone Settings → Apps → Messages → Text Message "
    "Forwarding)");

}  // namespace

// The plain path: one frame leads to one iMessage script run, then to a "sent" status and, once
// the simulated row turns delivered, a "delivered" one. After that the tracker must have let go of
// the message.
TEST(OutboundEndToEnd, TextIsSentThenDelivered) {
    OutboundHarness h;
    h.messages.sim.later = Later{300, true, true, 0};
    // Edits to the sim fields are handed over here. Every test that changes them calls this before
    // it sends the frame meant to meet the new behaviour.
    h.messages.applySim();

    h.sendFrame({{"hlMessageId", "hl-1"}, {"number", "+15551234567"}, {"message", "Hello there"}});
    ASSERT_TRUE(h.waitForStatuses("hl-1", 2)) << h.statusNames("hl-1").join(",").toStdString();
    EXPECT_EQ(h.statusNames("hl-1"), QStringList({"sent", "delivered"}));
    // Exactly the three keys of a status without error.
    EXPECT_EQ(h.statuses("hl-1").front().keys(), QStringList({"hlMessageId", "status", "type"}));
    EXPECT_EQ(h.scripts(), QStringList{"imessage"});
    // A run is a pair whose second half is the argument list: recipient first, body next.
    // Comparing the first two leaves room for further arguments.
    EXPECT_EQ(h.messages.runs().front().second.mid(0, 2), QStringList({"+15551234567", "Hello there"}));
    // A status that must not come cannot be waited for, so the test lets time pass and then checks
    // that the count is still two.
    spinFor(300ms);
    EXPECT_EQ(h.statuses("hl-1").size(), 2u);
    EXPECT_EQ(h.client->outboundDeliveryTracker().watchCount(), 0);
}

// One message walks the whole chain under a single hlMessageId. iMessage fails with error 22, so
// RCS is tried; RCS fails with 4, so SMS is tried; SMS fails with 4 and nothing is left. The
// backend hears of the last failure alone, in one "failed" frame.
TEST(OutboundEndToEnd, UndeliveredIMessageFallsBackToRcsThenSmsAndFailsWithTheRelayHint) {
    OutboundHarness h;
    // The third field is the error number the row ends with, the one the log lines below quote.
    // Giving each service its own outcome lets the test tell which step failed.
    h.messages.sim.services.insert("iMessage", RowOutcome{false, false, 22, std::nullopt});
    h.messages.sim.services.insert("RCS", RowOutcome{false, false, 4, std::nullopt});
    h.messages.sim.services.insert("SMS", RowOutcome{false, false, 4, std::nullopt});
    h.messages.applySim();

    h.sendFrame({{"hlMessageId", "hl-22"}, {"number", "+15551234567"}, {"message", "Are you there?"}});
    ASSERT_TRUE(h.waitForStatuses("hl-22", 1));
    // Gives a wrongly reported intermediate failure time to arrive, since the wait above is
    // already satisfied by the first frame.
    spinFor(200ms);
    ASSERT_EQ(h.statuses("hl-22").size(), 1u) << h.statusNames("hl-22").join(",").toStdString();
    EXPECT_EQ(h.statusNames("hl-22"), QStringList{"failed"});
    EXPECT_EQ(h.lastError("hl-22"),
              (QJsonObject{{"code", "SMS_NOT_DELIVERED"},
                           {"type", "error"},
                           {"message", "This iMessage wasn't delivered, and sending it as a text message failed too (" +
                                           kRelayDetail + ")."}}));
    EXPECT_EQ(h.scripts(), QStringList({"imessage", "carrier-RCS", "carrier-SMS"}));
    // The steps are checked in the log because they send no status frames: the backend could not
    // tell this message from one that failed at once.
    EXPECT_TRUE(
        h.logs.contains("CRMClient.trackDelivery() - iMessage not delivered (error 22) for hlMessageId=hl-22; "
                        "sending it as RCS"));
    EXPECT_TRUE(h.logs.contains(
        "CRMClient.trackDelivery() - RCS not delivered (error 4) for hlMessageId=hl-22; sending it as SMS"));
    EXPECT_TRUE(h.logs.contains(
        "CRMClient.trackDelivery() - SMS not delivered (error 4, partly: false) for hlMessageId=hl-22"));
    // The same message failed twice on the text path: counted once, no warning.
    EXPECT_EQ(h.client->textRelayHealth().failuresInARow, 1);
    EXPECT_FALSE(h.client->textRelayWarning());
}

// The count goes by message: sc-1 fails and it stands at 1 with no warning, sc-2 fails and it
// reaches 2 with the warning raised, sc-3 goes out and everything returns to the initial state.
// All three must share one harness, because the count lives in the client.
TEST(OutboundEndToEnd, RelayWarningRisesAtTheSecondMessageAndClearsOnALaterSuccess) {
    OutboundHarness h;
    h.messages.sim.services.insert("SMS", RowOutcome{false, false, 4, std::nullopt});
    h.messages.applySim();
    std::vector<bool> published;
    // Records each published value, so the test can check that the signal followed the property
    // down again and not just the property itself.
    QObject::connect(h.client.get(), &CRMClient::textRelayWarningChanged, [&](bool v) { published.push_back(v); });

    // Short codes go by SMS only: one text failure per message.
    h.sendFrame({{"hlMessageId", "sc-1"}, {"number", "+593 11111 234"}, {"message", "STOP"}});
    ASSERT_TRUE(h.waitForStatuses("sc-1", 1));
    EXPECT_EQ(h.lastError("sc-1").value("code"), "SMS_NOT_DELIVERED");
    EXPECT_EQ(h.lastError("sc-1").value("message"),
              "This text message to a short code wasn't delivered (" + kRelayDetail + ").");
    EXPECT_FALSE(h.client->textRelayWarning());

    h.sendFrame({{"hlMessageId", "sc-2"}, {"number", "+593 11111 234"}, {"message", "STOP"}});
    ASSERT_TRUE(h.waitForStatuses("sc-2", 1));
    EXPECT_TRUE(h.client->textRelayWarning());
    EXPECT_TRUE(
        h.logs.contains("CRMClient.noteTextRelay() - text sends of 2 messages in a row failed with Messages "
                        "error 4: the iPhone isn't relaying text messages"));

    h.messages.sim.services.clear();
    h.messages.applySim();
    h.sendFrame({{"hlMessageId", "sc-3"}, {"number", "+593 11111 234"}, {"message", "START"}});
    ASSERT_TRUE(h.waitForStatuses("sc-3", 1));
    EXPECT_EQ(h.statusNames("sc-3"), QStringList{"sent"});
    EXPECT_FALSE(h.client->textRelayWarning());
    EXPECT_TRUE(
        h.logs.contains("CRMClient.noteTextRelay() - a text message went out again; text relay warning cleared"));
    // Compares the whole record with a fresh one, so a count left over behind a lowered warning
    // would show. With such a leftover, the next single failure would raise the warning too early.
    EXPECT_EQ(h.client->textRelayHealth(), TextRelayHealth{});
    // Must stop the test when nothing was published, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(published.empty());
    EXPECT_FALSE(published.back());
}

// A number recognised as a short code skips iMessage altogether. The first script is already the
// SMS one, and there is no fallback chain before it.
TEST(OutboundEndToEnd, ShortCodeGoesBySmsToTheCode) {
    OutboundHarness h;
    h.sendFrame({{"hlMessageId", "sc"}, {"number", "+593 11111 234"}, {"message", "INFO"}});
    ASSERT_TRUE(h.waitForStatuses("sc", 1));
    EXPECT_EQ(h.statusNames("sc"), QStringList{"sent"});
    ASSERT_EQ(h.scripts(), QStringList{"carrier-SMS"});
    // The recipient handed to Messages is the bare code: "+593 11111 234" in the frame becomes
    // "234" in the arguments.
    EXPECT_EQ(h.messages.runs().front().second.mid(0, 2), QStringList({"234", "INFO"}));
    EXPECT_TRUE(h.logs.contains("CRMClient.handleSendMessage() - +593 11111 234 is short code 234; sending by SMS"));
    EXPECT_EQ(h.messages.scalar("SELECT service FROM message ORDER BY ROWID DESC LIMIT 1"), "SMS");
}

// The frame carries the same number as the short code test, but two recipients in the metadata
// outrank it. The script is "group" and not "carrier-SMS".
TEST(OutboundEndToEnd, ShortCodeWithTwoRecipientsIsAGroupSend) {
    OutboundHarness h;
    // Both recipients need an iMessage handle in chat.db; a group with one that has none is
    // refused before it reaches Messages, as the next test shows.
    h.messages.db.addHandle("+15550001", "iMessage");
    h.messages.db.addHandle("+15550002", "iMessage");
    const QString text =
        withMetadata("Hi all", QJsonObject{{"recipients", QJsonArray{"+15550001", "+15550002"}}, {"is_group", true}});
    h.sendFrame({{"hlMessageId", "g"}, {"number", "+593 11111 234"}, {"message", text}});
    ASSERT_TRUE(h.waitForStatuses("g", 1));
    EXPECT_EQ(h.scripts(), QStringList{"group"});
    // Accepted by Messages: delivered at once, and the log says it was not followed.
    EXPECT_EQ(h.statusNames("g"), QStringList{"delivered"});
    EXPECT_TRUE(h.logs.contains("group send accepted by Messages; reporting delivered untracked"));
    // With no watch left behind, nothing can later send a second status for this group message.
    EXPECT_EQ(h.client->outboundDeliveryTracker().watchCount(), 0);
}

// The capability check runs before the message enters the queue. One SMS-only recipient fails the
// whole group, yet the conversation id from the frame is still stored.
TEST(OutboundEndToEnd, GroupWithARecipientThatIsNotIMessageCapableIsBlockedButRecorded) {
    OutboundHarness h;
    h.messages.db.addHandle("+15550001", "iMessage");
    h.messages.db.addHandle("+15550002", "SMS");
    // The list holds a repeated number and one with spaces around it. The error below names
    // "+15550002" without the spaces, so entries are trimmed before they are looked up. No
    // is_group flag is given: two different recipients are enough to make it a group.
    const QString text = withMetadata(
        "Team update",
        QJsonObject{{"recipients", QJsonArray{"+15550001", " +15550002 ", "+15550001"}}, {"sender", "+15559999"}});
    h.sendFrame({{"hlMessageId", "grp"},
                 {"number", "+15550001"},
                 {"message", text},
                 {"conversationId", "conv-9"},
                 {"locationId", "loc-1"}});
    ASSERT_TRUE(h.waitForStatuses("grp", 1));
    EXPECT_EQ(h.lastError("grp"),
              (QJsonObject{{"code", "IMESSAGE_GROUP_INVALID_RECIPIENTS"},
                           {"type", "error"},
                           {"message", "Group send failed: recipients not iMessage-capable on this Mac: +15550002"}}));
    // Leaves time for a script that should not run. The depth alone would not settle it, since a
    // job could have been queued and finished by now; the missing "enqueued" line shows that none
    // was.
    spinFor(300ms);
    EXPECT_TRUE(h.scripts().isEmpty());
    EXPECT_EQ(h.client->automationDispatcher().depth(), 0);
    EXPECT_FALSE(h.logs.contains("AutomationDispatcher - enqueued"));
    // The pair of location and number is the key. A refused send still teaches the store that this
    // contact belongs to conv-9.
    EXPECT_EQ(h.conversations.lookup("loc-1", "+15550001"), std::optional<QString>("conv-9"));
}

// A chat_id may point at a chat with a single person. The send then uses the "group" script,
// because that one addresses a chat, but the delivery is followed through the person's handle as
// for any direct message.
TEST(OutboundEndToEnd, OneToOneChatGuidIsNoGroupAndTracksItsHandle) {
    OutboundHarness h;
    const auto handle = h.messages.db.addHandle("+15557654321", "iMessage");
    const auto chat = h.messages.db.addChat("+15557654321", 45, {handle});
    // addChat gives the row id, while the script takes the guid, so the test reads it back. The
    // check for an empty value keeps the later comparison from passing on two empty strings.
    const QString guid = h.messages.scalar(QStringLiteral("SELECT guid FROM chat WHERE ROWID = %1").arg(chat));
    ASSERT_FALSE(guid.isEmpty());
    const QString text = withMetadata("Hi", QJsonObject{{"chat_id", QString::number(chat)}});
    h.sendFrame({{"hlMessageId", "dm"}, {"number", "+15557654321"}, {"message", text}});
    ASSERT_TRUE(h.waitForStatuses("dm", 1));
    // Followed by its handle: not reported "delivered" at once as a group send would be.
    EXPECT_EQ(h.statusNames("dm"), QStringList{"sent"});
    // Messages is asked to send into that chat.
    ASSERT_EQ(h.scripts(), QStringList{"group"});
    // The first argument is the chat's guid here, where a direct send has the phone number.
    EXPECT_EQ(h.messages.runs().front().second.front(), guid);
    EXPECT_TRUE(h.logs.contains(
        QStringLiteral("Conversation metadata chat_id=%1, chat_guid=%2, display_name=nil").arg(chat).arg(guid)));
}

// The queue holds 500 waiting jobs, and the one being worked on is not among them. Further frames
// are refused with RATE_LIMITED, and each refusal starts the overflow flag's period anew.
TEST(OutboundEndToEnd, QueueOverflowAnswersRateLimitedAndTheFlagFallsAFullPeriodAfterTheLastRejection) {
    // The first job waits for a download that never answers and holds the queue meanwhile.
    testing_support::HttpTestServer files;
    files.script("/slow.jpg", {testing_support::ScriptedAnswer::hanging()});
    // The long preprocessing deadline keeps the slow job in place for the whole test, so the queue
    // stays full. The flag's period is short enough to wait for, yet long enough to place a second
    // refusal inside it.
    CRMTuning tuning = shrunkTuning();
    tuning.outbound.preprocessingDeadline = 60s;
    tuning.outbound.overflowAutoclear = 1500ms;
    OutboundHarness h(tuning);
    std::vector<bool> flags;
    QObject::connect(h.client.get(), &CRMClient::automationQueueOverflowedChanged, [&](bool v) { flags.push_back(v); });

    h.sendFrame({{"hlMessageId", "slow"},
                 {"number", "+15551234567"},
                 {"message", "photo"},
                 {"attachments", QJsonArray{files.url("/slow.jpg").toString()}}});
    // The slow job must have left the queue before the loop fills it. If it still counted as
    // waiting, q-499 would be the 501st job and be refused, and the counts below would be off by
    // one.
    ASSERT_TRUE(waitUntil([&] { return h.logs.contains("dequeue start (depth: 0, label: slow)"); }));
    for (int i = 0; i < 500; ++i)
        h.sendFrame({{"hlMessageId", QStringLiteral("q-%1").arg(i)}, {"number", "+15551234567"}, {"message", "x"}});
    // Sent ahead of over-1 on purpose: by the time over-1 is answered, this one has been refused
    // too, and the log can be checked without another wait.
    h.sendFrame({{"number", "+15551234567"}, {"message", "no id"}});
    h.sendFrame({{"hlMessageId", "over-1"}, {"number", "+15551234567"}, {"message", "x"}});
    ASSERT_TRUE(h.waitForStatuses("over-1", 1));
    // Started when the answer is seen, so it runs slightly behind the refusal itself. The margins
    // in the checks below allow for that.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    EXPECT_EQ(h.client->automationDispatcher().depth(), 500);
    EXPECT_TRUE(h.client->automationQueueOverflowed());
    EXPECT_EQ(h.lastError("over-1"), (QJsonObject{{"code", "RATE_LIMITED"},
                                                  {"type", "error"},
                                                  {"message",
                                                   "Automation queue full; dropped to prevent unbounded "
                                                   "backlog"}}));
    // The job without an id was refused too, silently.
    EXPECT_EQ(h.logs.count("AutomationDispatcher - REJECTED enqueue (full: 500/500"), 2);
    EXPECT_TRUE(h.logs.contains("AutomationDispatcher - REJECTED enqueue (full: 500/500, label: -)"));
    // Two refusals but a single frame: a job without an id has nothing a status could refer to.
    EXPECT_EQ(h.statusFrameCount(), 1);

    // A second rejection later keeps the flag up past the first one's period.
    spinFor(900ms);
    h.sendFrame({{"hlMessageId", "over-2"}, {"number", "+15551234567"}, {"message", "x"}});
    ASSERT_TRUE(h.waitForStatuses("over-2", 1));
    QElapsedTimer sinceLast;
    sinceLast.start();
    // At 1800 ms the first refusal's 1500 ms are over. The second came at least 900 ms after the
    // first, so its own period lasts until about 2400 ms and the flag must still be up.
    ASSERT_TRUE(waitUntil([&] { return sinceFirst.elapsed() > 1800; }, 5s));
    // On a slow machine the second period may be nearly over as well. The flag could then have
    // fallen rightly, so the check is left out.
    if (sinceLast.elapsed() < 1400) {
        EXPECT_TRUE(h.client->automationQueueOverflowed());
    }
    ASSERT_TRUE(waitUntil([&] { return !h.client->automationQueueOverflowed(); }, 10s));
    // A flag lowered by the first refusal's timer would fall about 600 ms after the second one. A
    // limit of 1000 ms tells the two apart and leaves slack below the full 1500 ms.
    EXPECT_GE(sinceLast.elapsed(), 1000);
    EXPECT_TRUE(h.logs.contains("CRMClient.automationQueueOverflowed - changed to: false"));
}

// A download that hangs is cut off at the preprocessing deadline. The message fails as a whole,
// and the queue is free for the next job.
TEST(OutboundEndToEnd, AttachmentThatMissesItsDeadlineFailsAndNothingReachesMessages) {
    testing_support::HttpTestServer files;
    files.script("/slow.png", {testing_support::ScriptedAnswer::hanging()});
    CRMTuning tuning = shrunkTuning();
    tuning.outbound.preprocessingDeadline = 400ms;
    OutboundHarness h(tuning);

    // The attachment is an object with a "url" here, while other tests pass a bare string; both
    // forms are accepted.
    h.sendFrame({{"hlMessageId", "late"},
                 {"number", "+15551234567"},
                 {"message", "see attached"},
                 {"attachments", QJsonArray{QJsonObject{{"url", files.url("/slow.png").toString()}}}}});
    ASSERT_TRUE(h.waitForStatuses("late", 1));
    EXPECT_EQ(
        h.lastError("late"),
        (QJsonObject{{"code", "ATTACHMENT_DOWNLOAD_FAILED"},
                     {"type", "error"},
                     {"message", "Tidewire couldn't download this attachment in time. Send the message again."}}));
    EXPECT_TRUE(
        h.logs.contains("CRMClient.handleSendMessage() - attachment preprocessing failed or timed out; failing message "
                        "hlMessageId=late"));
    // The next job is not held up.
    h.sendFrame({{"hlMessageId", "next"}, {"number", "+15551234567"}, {"message", "text only"}});
    ASSERT_TRUE(h.waitForStatuses("next", 1));
    // The list covers the whole test, so a single entry proves both things: the text behind it was
    // sent, and the late message ran no script.
    EXPECT_EQ(h.scripts(), QStringList{"imessage"});
    EXPECT_EQ(h.messages.runs().front().second.mid(1, 1), QStringList{"text only"});
}

// A file on the CRM's own domain is fetched with the account's token. When the server still
// refuses it, the message fails with a request to reauthorize, unlike a plain download failure,
// which sends what is left.
TEST(OutboundEndToEnd, SecureAttachmentRefusedAsksForReauthorization) {
    testing_support::HttpTestServer crm(testing_support::HttpTestServer::Transport::tls);
    crm.script("/files/d/abc123", {testing_support::ScriptedAnswer::with(401, "{}", "application/json")});
    AttachmentManagerOptions options;
    options.tls = testing_support::HttpTestServer::clientTLS();
    // Makes the local server's host count as the CRM's, which is what turns this attachment into a
    // secure one. The server speaks TLS, and the client gets the matching settings through the
    // same options.
    options.crmAPIDomain = QStringLiteral("127.0.0.1");
    OutboundHarness h(shrunkTuning(), options);

    h.sendFrame({{"hlMessageId", "sec"},
                 {"number", "+15551234567"},
                 {"message", "contract"},
                 {"attachments", QJsonArray{crm.url("/files/d/abc123").toString()}}});
    ASSERT_TRUE(h.waitForStatuses("sec", 1));
    EXPECT_EQ(h.lastError("sec").value("code"), "ATTACHMENT_REAUTHORIZATION_REQUIRED");
    EXPECT_EQ(h.lastError("sec").value("message"),
              "Tidewire can't download this attachment from the CRM. Reauthorize the Tidewire app in the CRM so it "
              "gets the files.readonly permission, then send the message again.");
    // The token went with the request, and a fresh one was asked for after the 401.
    ASSERT_GE(crm.hits("/files/d/abc123"), 1);
    EXPECT_EQ(crm.requests("/files/d/abc123").front().header("Authorization"),
              QByteArray("Bearer " + h.token.toUtf8()));
    EXPECT_EQ(h.backend.framesOfType(0, "request_oauth_token").size(), 2u);
    EXPECT_TRUE(
        h.logs.contains("secure attachment failed (ATTACHMENT_REAUTHORIZATION_REQUIRED); failing message "
                        "hlMessageId=sec instead of sending it without the attachment"));
    // No script at all: the text "contract" must not go out alone, as the recipient would miss the
    // file without anyone knowing.
    EXPECT_TRUE(h.scripts().isEmpty());
}

// A WAV attachment is taken for a voice note. It is converted to CAF under a fixed file name, and
// the text "listen to this" is replaced by an empty body.
TEST(OutboundEndToEnd, VoiceNoteGoesAsAudioMessageCafWithAnEmptyBody) {
    testing_support::ScratchDir media;
    const QString wav = media.path() + "/clip.wav";
    // Real audio is needed here, since the client converts it; bytes that are no WAV fail the
    // conversion and are sent as they came.
    media_fixtures::AudioSpec spec;
    spec.codec = "pcm_s16le";
    spec.muxer = "wav";
    spec.seconds = 0.5;
    ASSERT_TRUE(media_fixtures::writeAudio(wav, spec));
    QFile source(wav);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    testing_support::HttpTestServer files;
    files.script("/clip.wav", {testing_support::ScriptedAnswer::with(200, source.readAll(), "audio/wav")});
    OutboundHarness h;

    h.sendFrame({{"hlMessageId", "voice"},
                 {"number", "+15551234567"},
                 {"message", "listen to this"},
                 {"attachments", QJsonArray{files.url("/clip.wav").toString()}}});
    ASSERT_TRUE(h.waitForStatuses("voice", 1));
    EXPECT_EQ(h.statusNames("voice").front(), "sent");
    ASSERT_EQ(h.scripts(), QStringList{"imessage"});
    const QStringList argv = h.messages.runs().front().second;
    // Recipient, body and one file path. The empty body keeps its place, so the path stays at
    // index 2.
    ASSERT_EQ(argv.size(), 3) << argv.join(" | ").toStdString();
    EXPECT_EQ(argv[1], "");
    EXPECT_EQ(QFileInfo(argv[2]).fileName(), "Audio Message.caf");
    EXPECT_TRUE(media_fixtures::probe(argv[2]).has_value());
    EXPECT_EQ(media_fixtures::probe(argv[2])->format, "caf");
    EXPECT_TRUE(
        h.logs.contains("CRMClient.handleSendMessage() - Voice message detected, sending with empty text body"));
    // Checks what Messages recorded, not just what it was asked: one attachment under the new name
    // and one row marked as an audio message.
    EXPECT_EQ(h.messages.scalar("SELECT COUNT(*) FROM attachment WHERE filename LIKE '%/Audio Message.caf'"), "1");
    EXPECT_EQ(h.messages.scalar("SELECT COUNT(*) FROM message WHERE is_audio_message = 1"), "1");
}

// An ordinary attachment that cannot be fetched is left out, and the message goes on with its text
// and the other files.
TEST(OutboundEndToEnd, PlainDownloadFailureSendsTheRestWithTheText) {
    testing_support::ScratchDir media;
    const QString png = media.path() + "/dot.png";
    ASSERT_TRUE(
        media_fixtures::writeFile(png, QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAA"
                                                              "DUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")));
    QFile source(png);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    testing_support::HttpTestServer files;
    files.script("/dot.png", {testing_support::ScriptedAnswer::with(200, source.readAll(), "image/png")});
    OutboundHarness h;

    // The server has an answer scripted for dot.png but none for missing.png. The failing one
    // comes first, so the test also shows that the loop over attachments goes on after a failure.
    h.sendFrame({{"hlMessageId", "two"},
                 {"number", "+15551234567"},
                 {"message", "two files"},
                 {"attachments", QJsonArray{files.url("/missing.png").toString(), files.url("/dot.png").toString()}}});
    ASSERT_TRUE(h.waitForStatuses("two", 1));
    EXPECT_EQ(h.statusNames("two").front(), "sent");
    const QStringList argv = h.messages.runs().front().second;
    // Three arguments mean one file: the missing attachment leaves no empty place behind.
    ASSERT_EQ(argv.size(), 3);
    EXPECT_EQ(argv[1], "two files");
    EXPECT_EQ(QFileInfo(argv[2]).fileName(), "dot.png");
}

TEST(OutboundEndToEnd, FileWhosePathHoldsWavIsTakenForAVoiceNote) {
    // The rule looks at the path only: a PNG named wavelet.png fails its conversion, goes as it
    // is, and its text is dropped all the same.
    testing_support::HttpTestServer files;
    files.script("/wavelet.png", {testing_support::ScriptedAnswer::with(200, QByteArray(64, 'p'), "image/png")});
    OutboundHarness h;
    h.sendFrame({{"hlMessageId", "wv"},
                 {"number", "+15551234567"},
                 {"message", "dropped"},
                 {"attachments", QJsonArray{files.url("/wavelet.png").toString()}}});
    ASSERT_TRUE(h.waitForStatuses("wv", 1));
    const QStringList argv = h.messages.runs().front().second;
    ASSERT_EQ(argv.size(), 3);
    EXPECT_EQ(argv[1], "");
    // With no converted file to send, the download goes out under its own name and not as "Audio
    // Message.caf".
    EXPECT_EQ(QFileInfo(argv[2]).fileName(), "wavelet.png");
    EXPECT_TRUE(h.logs.contains("CRMClient.handleSendMessage() - WAV → CAF FAILED: "));
}

// A signed URL's query is its credential: the file is fetched with it, and no log line holds it.
TEST(OutboundEndToEnd, SignedAttachmentURLIsFetchedWholeButLoggedWithoutItsQuery) {
    testing_support::HttpTestServer files;
    files.script("/signed/notes.txt", {testing_support::ScriptedAnswer::with(200, "meeting at noon", "text/plain")});
    OutboundHarness h;
    const QString url = files.url("/signed/notes.txt?X-Signature=s3cr3t-sig&Expires=1900000000").toString();
    h.sendFrame(
        {{"hlMessageId", "sg"}, {"number", "+15551234567"}, {"message", "see file"}, {"attachments", QJsonArray{url}}});
    ASSERT_TRUE(h.waitForStatuses("sg", 1));
    ASSERT_EQ(files.hits("/signed/notes.txt"), 1);
    // The server's view proves that the query is stripped for the log alone and not from the
    // request.
    EXPECT_EQ(files.requests("/signed/notes.txt").front().query, "X-Signature=s3cr3t-sig&Expires=1900000000");
    const QString logged = h.logs.text();
    // Goes line by line so that a failure shows which log statement let the query through.
    for (const QString& line : logged.split(u'\n'))
        if (line.contains("s3cr3t-sig")) ADD_FAILURE() << "logged with its query: " << line.toStdString();
    // Without these two checks a client that logged nothing would pass. The frame has to be there,
    // with the query replaced by the marker.
    EXPECT_TRUE(logged.contains("Raw WS frame: ")) << "the frame is still logged";
    EXPECT_TRUE(logged.contains("/signed/notes.txt?<redacted>"));
}

// The hlMessageId is optional. Without it the text is sent as usual, but no status is reported and
// no delivery watch is opened.
TEST(OutboundEndToEnd, FrameWithoutIdIsSentWithoutStatus) {
    OutboundHarness h;
    h.sendFrame({{"number", "+15551234567"}, {"message", "anonymous"}});
    ASSERT_TRUE(waitUntil([&] { return h.scripts().size() == 1; }));
    // The script count shows that Messages was called, not that the job has ended. Waiting for the
    // end of the job puts the quiet period below after the point where a status would be sent. A
    // job without an id is labelled "-".
    ASSERT_TRUE(waitUntil([&] { return h.logs.contains("AutomationDispatcher - dequeue done (depth: 0, label: -)"); }));
    spinFor(300ms);
    EXPECT_EQ(h.statusFrameCount(), 0);
    EXPECT_EQ(h.client->outboundDeliveryTracker().watchCount(), 0);
    EXPECT_EQ(h.messages.scalar("SELECT text FROM message ORDER BY ROWID DESC LIMIT 1"), "anonymous");
}

// A frame with neither a number nor a reaction is dropped before the queue. It gets no "failed"
// status, although it carries an id that could be answered.
TEST(OutboundEndToEnd, InvalidFrameOnlyWarns) {
    OutboundHarness h;
    h.sendFrame({{"hlMessageId", "bad"}, {"message", "no number"}});
    ASSERT_TRUE(waitUntil(
        [&] { return h.logs.contains("CRMClient.handleSendMessage() - Received invalid send-message data"); }));
    spinFor(300ms);
    EXPECT_EQ(h.statusFrameCount(), 0);
    EXPECT_TRUE(h.scripts().isEmpty());
}

// The reaction block is looked for before the number is required; otherwise this frame would end
// as invalid, like the one in the test above. The thumbs-up in the text must not go out as a
// message of its own.
TEST(OutboundEndToEnd, ReactionBlockNeverReachesMessagesAsText) {
    OutboundHarness h;
    const QString text = withMetadata(
        "👍",
        QJsonObject{
            {"reaction",
             QJsonObject{{"kind", "classic"}, {"action", "add"}, {"type", "like"}, {"target_message_guid", "ABC-123"}}},
            {"chat_id", 7}});
    // Even without a number.
    h.sendFrame({{"hlMessageId", "tb"}, {"message", text}, {"locationId", "loc-1"}});
    ASSERT_TRUE(h.waitForStatuses("tb", 1));
    // UI automation is off in these defaults: the reaction is answered without touching Messages.
    EXPECT_EQ(h.lastError("tb").value("code"), "UI_AUTOMATION_DISABLED");
    EXPECT_TRUE(
        h.logs.contains("CRMClient.handleSendMessage() - reaction block detected in metadata; routing to "
                        "handleSendReaction (BE #121)"));
    spinFor(300ms);
    EXPECT_TRUE(h.scripts().isEmpty());
    EXPECT_EQ(h.statusFrameCount(), 1);
}

// A sticker block diverts the message when it has something to fetch or decode. With "url" and
// "bytes" both empty, it is ignored and the text goes its normal way.
TEST(OutboundEndToEnd, StickerBlockRoutesOnlyWithUrlOrBytes) {
    OutboundHarness h;
    const QString routed = withMetadata("", QJsonObject{{"sticker", QJsonObject{{"url", "https://cdn/s.png"}}}});
    h.sendFrame({{"hlMessageId", "st"}, {"number", "+15551234567"}, {"message", routed}});
    ASSERT_TRUE(h.waitForStatuses("st", 1));
    EXPECT_EQ(h.lastError("st").value("code"), "UI_AUTOMATION_DISABLED");
    EXPECT_TRUE(h.logs.contains("sticker block detected in metadata; routing to handleSendSticker (BE #122)"));

    // Empty url and bytes: an ordinary send of the text.
    const QString ordinary =
        withMetadata("plain text", QJsonObject{{"sticker", QJsonObject{{"url", ""}, {"bytes", ""}}}});
    h.sendFrame({{"hlMessageId", "txt"}, {"number", "+15551234567"}, {"message", ordinary}});
    ASSERT_TRUE(h.waitForStatuses("txt", 1));
    EXPECT_EQ(h.statusNames("txt").front(), "sent");
    // One run for both frames: the sticker was answered without a script, and the plain text made
    // this one.
    ASSERT_EQ(h.scripts(), QStringList{"imessage"});
    EXPECT_EQ(h.messages.runs().front().second.at(1), "plain text");
}

// A job has 500 ms and this one sleeps 1500 ms. The queue reports TIMEOUT and starts the next job
// about a second before the sleeper wakes. The sleeper is not killed: it resumes later and has to
// find out that it was given up.
TEST(OutboundEndToEnd, JobThatNeverFinishesIsReportedTimeoutAndTheQueueMovesOn) {
    CRMTuning tuning = shrunkTuning();
    tuning.outbound.jobDeadline = 500ms;
    OutboundHarness h(tuning);
    // A job of the queue that waits for good.
    bool stuckResumed = false;
    // Queued directly on the client and so ahead of the frame's job. Its label serves as the
    // hlMessageId of the timeout status, although no frame with that id was ever received.
    h.client->outbound().enqueueAutomationJob(
        QStringLiteral("stuck"), [&stuckResumed](std::shared_ptr<AutomationJobContext> job) -> QCoro::Task<void> {
            QCoro::Task<void> sleeping = QCoro::sleepFor(std::chrono::milliseconds(1500));
            co_await sleeping;
            // Read after the wake-up, when the deadline has long passed. A job that finds this
            // true must not report, since its timeout status is already out.
            stuckResumed = job->abandoned();
        });
    h.sendFrame({{"hlMessageId", "after"}, {"number", "+15551234567"}, {"message", "behind the stuck one"}});
    ASSERT_TRUE(h.waitForStatuses("stuck", 1));
    EXPECT_EQ(h.lastError("stuck").value("code"), "TIMEOUT");
    ASSERT_TRUE(h.waitForStatuses("after", 1));
    EXPECT_EQ(h.statusNames("after").front(), "sent");
    // The abandoned job learns of it when it wakes, and reports nothing.
    ASSERT_TRUE(waitUntil([&] { return stuckResumed; }, 5s));
    EXPECT_EQ(h.statuses("stuck").size(), 1u);
}

// The frame's "animation" outranks the one in the metadata whenever it is a text, even an unknown
// one. The metadata's effect counts when the frame's is missing or not a text.
TEST(OutboundEndToEnd, MetadataShapesTheSendAndThePayloadEffectWins) {
    struct Case {
        const char* number;
        QJsonValue payloadAnimation;  // undefined: absent
        // The number also serves as the hlMessageId and as the key of the database query, so each
        // case needs its own.
        QJsonObject metadata;
        std::optional<MessageEffect> effect;
        QStringList logs;  // each line expected, after "CRMClient.handleSendMessage() - "
    };
    // In turn: " Balloons " is trimmed and matched without regard to case, and beats slam; a
    // missing value leaves invisibleInk in force; "none" is unknown and still shuts out slam; the
    // number 3 is passed over for confetti; "sparkles" is unknown and leaves no effect. The fourth
    // case also claims to be a group with one recipient and is sent to that person alone.
    const std::vector<Case> cases = {
        {"+15552000001",
         " Balloons ",
         {{"animation", "slam"}},
         MessageEffect::balloons,
         {"Conversation metadata parsed (is_group=false, recipients=0, is_group_flag=nil)"}},
        {"+15552000002", QJsonValue::Undefined, {{"animation", "invisibleInk"}}, MessageEffect::invisibleInk, {}},
        {"+15552000003", "none", {{"animation", "slam"}}, std::nullopt, {"Unknown animation identifier: none"}},
        {"+15552000004",
         3,  // not a text: the metadata's effect
         {{"animation", "confetti"}, {"recipients", QJsonArray{"+15552000004"}}, {"is_group", true}},
         MessageEffect::confetti,
         {"Conversation metadata parsed (is_group=false, recipients=1, is_group_flag=true)",
          "is_group=true but insufficient recipients; falling back to single-recipient send",
          "Sending message to: +15552000004"}},
        {"+15552000005", "sparkles", {}, std::nullopt, {"Unknown animation identifier: sparkles"}},
    };
    OutboundHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        QJsonObject frame{{"hlMessageId", c.number}, {"number", c.number}, {"message", withMetadata("fx", c.metadata)}};
        // Leaves the key out of the frame altogether when the case has no value, so absence is
        // what gets tested.
        if (!c.payloadAnimation.isUndefined()) frame.insert("animation", c.payloadAnimation);
        h.sendFrame(frame);
        ASSERT_TRUE(h.waitForStatuses(c.number, 1));
        // The cases share one harness and the list keeps growing, so the last entry belongs to the
        // current case.
        EXPECT_EQ(h.scripts().back(), "imessage");
        // Takes the newest row sent to this case's number. COALESCE turns a missing style into an
        // empty text, which then equals the empty QString expected for a send without effect.
        const QString style = h.messages.scalar(
            QStringLiteral("SELECT COALESCE(m.expressive_send_style_id, '') FROM message m JOIN handle h ON "
                           "h.ROWID = m.handle_id WHERE h.id = '%1' ORDER BY m.ROWID DESC LIMIT 1")
                .arg(c.number));
        EXPECT_EQ(style, c.effect ? message_effect::effectIdentifier(*c.effect).value_or(QString()) : QString());
        for (const QString& line : c.logs)
            EXPECT_TRUE(h.logs.contains("CRMClient.handleSendMessage() - " + line)) << line.toStdString();
    }
    // Checked once after the loop, for all cases together: the one-recipient "group" in particular
    // must not have taken the group road.
    EXPECT_FALSE(h.logs.contains("Group send with recipients"));
}

// The second look at a text send's rows is made beside the queue: the next send does not wait
// for it, and each send keeps to its own row although both have one text to one number.
TEST(OutboundEndToEnd, TheSecondLookAtATextSendDoesNotHoldTheQueue) {
    CRMTuning tuning = shrunkTuning();
    tuning.outbound.rowLookupSettle = 30s;  // far beyond the test: only a look beside the queue lets it pass
    // Longer than the settle time, so the watches do not run out while the second look is still
    // pending.
    tuning.outbound.delivery.watchWindow = 60s;
    OutboundHarness h(tuning);
    h.sendFrame({{"hlMessageId", "hl-a"}, {"number", "+15551234567"}, {"message", "On my way"}});
    h.sendFrame({{"hlMessageId", "hl-b"}, {"number", "+15551234567"}, {"message", "On my way"}});
    // The limit of 10 s lies well below the 30 s settle time. If the second look were made inside
    // the job, hl-b would have to wait behind it and this would time out.
    ASSERT_TRUE(h.waitForStatuses("hl-a", 1, 10s));
    ASSERT_TRUE(h.waitForStatuses("hl-b", 1, 10s));
    EXPECT_EQ(h.statusNames("hl-a"), QStringList{"sent"});
    EXPECT_EQ(h.statusNames("hl-b"), QStringList{"sent"});
    EXPECT_EQ(h.scripts(), QStringList({"imessage", "imessage"}));
}

// Two sends with the same text to the same number leave rows that differ in little but their
// order. Each message must follow its own row, also after the second look has gone through the
// table again.
TEST(OutboundEndToEnd, TheSecondLookLeavesTheNextSendsRowOfTheSameTextToIt) {
    CRMTuning tuning = shrunkTuning();
    // Short here so that the second looks really happen during the test, unlike in the test above.
    tuning.outbound.rowLookupSettle = 300ms;
    OutboundHarness h(tuning);
    h.sendFrame({{"hlMessageId", "hl-a"}, {"number", "+15551234567"}, {"message", "On my way"}});
    h.sendFrame({{"hlMessageId", "hl-b"}, {"number", "+15551234567"}, {"message", "On my way"}});
    ASSERT_TRUE(h.waitForStatuses("hl-a", 1));
    ASSERT_TRUE(h.waitForStatuses("hl-b", 1));
    spinFor(600ms);  // both second looks have been made
    std::vector<std::int64_t> rows;
    sqlite3_stmt* stmt = nullptr;
    // Sorted by ROWID, and the queue works in order, so rows[0] belongs to hl-a and rows[1] to
    // hl-b.
    ASSERT_EQ(sqlite3_prepare_v2(h.messages.db.db(), "SELECT ROWID FROM message WHERE is_from_me = 1 ORDER BY ROWID",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    // Exactly two, or the indexes below would point at the wrong rows or past the end.
    ASSERT_EQ(rows.size(), 2u);
    // The first send's row alone is delivered: its send is, the other one is not.
    h.messages.db.exec(QStringLiteral("UPDATE message SET is_delivered = 1 WHERE ROWID = %1").arg(rows[0]));
    ASSERT_TRUE(h.waitForStatuses("hl-a", 2));
    EXPECT_EQ(h.statusNames("hl-a"), QStringList({"sent", "delivered"}));
    // Time for a wrong "delivered" to reach hl-b, which would mean that it follows the first
    // send's row.
    spinFor(200ms);
    EXPECT_EQ(h.statusNames("hl-b"), QStringList{"sent"});
    // The other half of the proof: hl-b was quiet because its row was undelivered, not because its
    // watch was lost or its row had been claimed by hl-a.
    h.messages.db.exec(QStringLiteral("UPDATE message SET is_delivered = 1 WHERE ROWID = %1").arg(rows[1]));
    ASSERT_TRUE(h.waitForStatuses("hl-b", 2));
    EXPECT_EQ(h.statusNames("hl-b"), QStringList({"sent", "delivered"}));
}
