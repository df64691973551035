#include "attachments/crm_attachment_uploader.h"

#include "attachments/attachment_test_support.h"
#include "platform/paths.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <unistd.h>

using testing_support::HttpTestServer;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::ScriptedAnswer;
using Outcome = CRMAttachmentUploader::AttemptOutcome;
using Stage = UploadFailure::Stage;

namespace {

const QString kUploadPath = QStringLiteral("/conversations/messages/upload");

// A file of the given size in the Messages attachments folder, where inbound files live.
QString messagesFile(const QString& name, const QByteArray& data = "content") {
    const QString dir =
        platform::paths::messagesDirectory() + "/Attachments/ab/" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(dir);
    QFile f(dir + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return f.fileName();
}

QString sparseMessagesFile(const QString& name, qint64 size) {
    const QString path = messagesFile(name, {});
    EXPECT_EQ(::truncate(QFile::encodeName(path).constData(), size), 0);
    return path;
}

// A converter output: a new file in a scratch folder.
QString outputFile(const QString& name, const QByteArray& data = "converted") {
    const QString dir = QDir::tempPath() + "/fake-outputs/" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(dir);
    QFile f(dir + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return f.fileName();
}

struct FilePart {
    QString filename;
    QString contentType;
    QByteArray data;
};

// The file part of a recorded multipart upload.
FilePart filePart(const RecordedRequest& request) {
    const QByteArray body = request.body;
    FilePart part;
    const QByteArray marker = "name=\"fileAttachment\"; filename=\"";
    const qsizetype start = body.indexOf(marker);
    if (start < 0) return part;
    const qsizetype nameEnd = body.indexOf("\"\r\n", start + marker.size());
    part.filename = QString::fromUtf8(body.mid(start + marker.size(), nameEnd - start - marker.size()));
    const qsizetype typeStart = nameEnd + 3 + QByteArray("Content-Type: ").size();
    const qsizetype typeEnd = body.indexOf("\r\n\r\n", typeStart);
    part.contentType = QString::fromUtf8(body.mid(typeStart, typeEnd - typeStart));
    const qsizetype dataEnd = body.lastIndexOf("\r\n--Boundary-");
    part.data = body.mid(typeEnd + 4, dataEnd - typeEnd - 4);
    return part;
}

QByteArray uploadedAnswer(const QString& url) {
    return QJsonDocument(QJsonObject{{"url", url}}).toJson(QJsonDocument::Compact);
}

// Fake converters that record their calls and hand out prepared outputs.
struct FakeConverters {
    QStringList calls;
    std::optional<QString> wav, png, gif, firstFrame, mp4, m4a;
    bool animated = false;
    QList<std::optional<ImageHelpers::Reencoded>> downscales;  // one per call
    QList<std::optional<QString>> transcodes;                  // one per call (after the first, see below)

    MediaConverters make() {
        MediaConverters c;
        c.cafToWAV = [this](QString s) -> QCoro::Task<std::optional<QString>> {
            calls << "cafToWAV " + QFileInfo(s).fileName();
            std::optional<QString> out = wav;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        c.heicToPNG = [this](QString s) -> QCoro::Task<std::optional<QString>> {
            calls << "heicToPNG " + QFileInfo(s).fileName();
            std::optional<QString> out = png;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        c.isAnimatedPNG = [this](QString s) -> QCoro::Task<bool> {
            calls << "isAnimatedPNG " + QFileInfo(s).fileName();
            const bool out = animated;
            co_return out;
        };
        c.apngToAnimatedGIF = [this](QString s) -> QCoro::Task<std::optional<QString>> {
            calls << "apngToAnimatedGIF " + QFileInfo(s).fileName();
            std::optional<QString> out = gif;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        c.apngFirstFrameToPNG = [this](QString s) -> QCoro::Task<std::optional<QString>> {
            calls << "apngFirstFrameToPNG " + QFileInfo(s).fileName();
            std::optional<QString> out = firstFrame;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        c.transcodeVideo = [this](QString s, std::int64_t t, int d) -> QCoro::Task<std::optional<QString>> {
            calls << QStringLiteral("transcode %1 %2 %3").arg(QFileInfo(s).fileName()).arg(t).arg(d);
            if (!transcodes.isEmpty()) co_return transcodes.takeFirst();
            std::optional<QString> out = mp4;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        c.downscaleAndReencode = [this](QString s, int d,
                                        double q) -> QCoro::Task<std::optional<ImageHelpers::Reencoded>> {
            calls << QStringLiteral("downscale %1 %2 %3").arg(QFileInfo(s).fileName()).arg(d).arg(q);
            if (downscales.isEmpty()) co_return std::nullopt;
            co_return downscales.takeFirst();
        };
        c.cafToCompressedM4A = [this](QString s, int b, int r, int ch) -> QCoro::Task<std::optional<QString>> {
            calls << QStringLiteral("m4a %1 %2 %3 %4").arg(QFileInfo(s).fileName()).arg(b).arg(r).arg(ch);
            std::optional<QString> out = m4a;  // a copy: g++ 12 moves a member named in co_return
            co_return out;
        };
        return c;
    }
};

class Uploader : public ::testing::Test {
protected:
    HttpTestServer crm{HttpTestServer::Transport::tls};
    FakeConverters fakes;
    attachment_test::FakeTokenProvider tokens;
    int refreshCalls = 0;

    AttachmentTuning tuning = attachment_test::shortTimeouts();
    CRMAttachmentUploader::Options options() {
        CRMAttachmentUploader::Options o;
        o.tuning = tuning;
        o.tls = HttpTestServer::clientTLS();
        o.crmAPIBaseURL = crm.url("").toString();
        o.converters = fakes.make();
        return o;
    }
    OAuthTokenRefresher refresher() {
        return [this]() -> QCoro::Task<OAuthTokenRefresh> {
            ++refreshCalls;
            QCoro::Task<OAuthTokenRefresh> asking = tokens.oauthTokenAfterUnauthorized();
            co_return co_await asking;
        };
    }
    CRMAttachmentUploader::UploadResult upload(const QStringList& paths,
                                               std::optional<QString> conversationId = "conv-1",
                                               bool withRefresher = true) {
        return testing_support::await(CRMAttachmentUploader::upload(
            paths, "loc-1", "tok-1", conversationId, withRefresher ? refresher() : OAuthTokenRefresher{}, options()));
    }
    QStringList sentNames() {
        QStringList names;
        for (const auto& r : crm.requests(kUploadPath)) names << filePart(r).filename;
        return names;
    }
    QStringList sentTokens() {
        QStringList list;
        for (const auto& r : crm.requests(kUploadPath))
            list << QString::fromUtf8(r.header("Authorization").value_or(""));
        return list;
    }
};

}  // namespace

// ---- Request and body -----------------------------------------------------------------------

TEST(UploadRequest, GoldenMultipartBody) {
    const QByteArray withoutConversation = CRMAttachmentUploader::makeMultipartBody(
        "Boundary-1234", "loc-1", "photo.png", "image/png", QByteArray("\x89PNG\r\n", 6), std::nullopt);
    EXPECT_EQ(withoutConversation,
              QByteArray("--Boundary-1234\r\n"
                         "Content-Disposition: form-data; name=\"locationId\"\r\n\r\n"
                         "loc-1\r\n"
                         "--Boundary-1234\r\n"
                         "Content-Disposition: form-data; name=\"fileAttachment\"; filename=\"photo.png\"\r\n"
                         "Content-Type: image/png\r\n\r\n"
                         "\x89PNG\r\n"
                         "\r\n"
                         "--Boundary-1234--\r\n"));
    const QByteArray withConversation = CRMAttachmentUploader::makeMultipartBody(
        "Boundary-1234", "loc-1", QString::fromUtf8("café.pdf"), "application/pdf", "PDF", QString("conv-9"));
    EXPECT_EQ(withConversation,
              QByteArray("--Boundary-1234\r\n"
                         "Content-Disposition: form-data; name=\"locationId\"\r\n\r\n"
                         "loc-1\r\n"
                         "--Boundary-1234\r\n"
                         "Content-Disposition: form-data; name=\"conversationId\"\r\n\r\n"
                         "conv-9\r\n"
                         "--Boundary-1234\r\n"
                         "Content-Disposition: form-data; name=\"fileAttachment\"; filename=\"caf\xc3\xa9.pdf\"\r\n"
                         "Content-Type: application/pdf\r\n\r\n"
                         "PDF\r\n"
                         "--Boundary-1234--\r\n"));
    // An empty conversation id sends no field.
    EXPECT_EQ(CRMAttachmentUploader::makeMultipartBody("Boundary-1234", "loc-1", "photo.png", "image/png",
                                                       QByteArray("\x89PNG\r\n", 6), QString()),
              withoutConversation);
}

TEST(UploadRequest, SenderChosenNamesCannotForgePartsOrHeaders) {
    const QString forged = "a\"; name=\"locationId\r\nContent-Type: text/html\r\n\r\n--Boundary-1--\r\nx.png";
    const QByteArray body =
        CRMAttachmentUploader::makeMultipartBody("Boundary-1", "loc", forged, "image/png", "DATA", std::nullopt);
    EXPECT_TRUE(
        body.contains("filename=\"a%22; name=%22locationId%0D%0AContent-Type: text/html%0D%0A%0D%0A"
                      "--Boundary-1--%0D%0Ax.png\"\r\nContent-Type: image/png\r\n\r\nDATA\r\n"));
    EXPECT_EQ(body.count("\r\n--Boundary-1"), 2);  // the location part's end and the closing delimiter
}

TEST(UploadRequest, BoundaryIsFreshEveryTime) {
    const QString a = CRMAttachmentUploader::makeBoundary();
    const QString b = CRMAttachmentUploader::makeBoundary();
    EXPECT_NE(a, b);
    ASSERT_TRUE(a.startsWith("Boundary-"));
    EXPECT_FALSE(QUuid::fromString(a.mid(9)).isNull());
}

TEST(UploadRequest, RequestTable) {
    const auto request = CRMAttachmentUploader::buildUploadRequest("https://api.example.com", "loc 1&x=y", "tok",
                                                                   "Boundary-B", QString("c/9"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().toString(QUrl::FullyEncoded),
              "https://api.example.com/conversations/messages/upload?locationId=loc%201%26x%3Dy&conversationId=c%2F9");
    EXPECT_EQ(request->rawHeader("Authorization"), "Bearer tok");
    EXPECT_EQ(request->rawHeader("Accept"), "application/json");
    EXPECT_EQ(request->rawHeader("Version"), "2021-07-28");
    EXPECT_EQ(request->rawHeader("Content-Type"), "multipart/form-data; boundary=Boundary-B");
    EXPECT_EQ(request->transferTimeout(), 60'000);

    const auto noConversation =
        CRMAttachmentUploader::buildUploadRequest("https://api.example.com", "loc", "tok", "B", QString());
    ASSERT_TRUE(noConversation);
    EXPECT_EQ(noConversation->url().query(), "locationId=loc");

    struct Refused {
        QString base;
        QString token;
    };
    for (const Refused& r : QList<Refused>{{"http://api.example.com", "tok"},  // the token never goes over http
                                           {"not a url", "tok"},
                                           {"", "tok"},
                                           {"ftp://api.example.com", "tok"},
                                           {"https://api.example.com", "tok\r\nX-Evil: 1"}})
        EXPECT_FALSE(CRMAttachmentUploader::buildUploadRequest(r.base, "loc", r.token, "B", std::nullopt))
            << r.base.toStdString();
    EXPECT_TRUE(CRMAttachmentUploader::buildUploadRequest("http://127.0.0.1:8080", "loc", "tok", "B", std::nullopt));
}

TEST(UploadRequest, AnswerParsingTable) {
    using A = std::optional<UploadedAttachment>;
    struct Case {
        QByteArray body;
        A expected;
    };
    const QList<Case> cases = {
        {R"({"url":"https://u/1"})", UploadedAttachment{"https://u/1", "d.png", "image/png"}},
        {R"({"fileUrl":"https://u/2"})", UploadedAttachment{"https://u/2", "d.png", "image/png"}},
        {R"({"url":"https://u/a","fileUrl":"https://u/b"})", UploadedAttachment{"https://u/a", "d.png", "image/png"}},
        {R"({"url":"https://u/1","filename":"n.png","fileName":"m.png","mimeType":"image/x"})",
         UploadedAttachment{"https://u/1", "n.png", "image/x"}},
        {R"({"url":"https://u/1","fileName":"m.png","extra":5})",
         UploadedAttachment{"https://u/1", "m.png", "image/png"}},
        {R"({"url":"https://u/1","filename":null})", UploadedAttachment{"https://u/1", "d.png", "image/png"}},
        // a number under a typed key: the loose reading takes fileUrl before url
        {R"({"url":"https://u/a","fileUrl":"https://u/b","filename":3,"fileName":"m.png"})",
         UploadedAttachment{"https://u/b", "m.png", "image/png"}},
        {R"({"url":"https://u/a","filename":3})", UploadedAttachment{"https://u/a", "d.png", "image/png"}},
        {R"({"uploadedFiles":{"x.png":"https://u/x"}})", UploadedAttachment{"https://u/x", "x.png", "image/png"}},
        {R"({"uploadedFiles":{"x.png":7},"url":"https://u/y"})",
         UploadedAttachment{"https://u/y", "d.png", "image/png"}},
        {R"({"url":7})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {R"(["https://u/1"])", std::nullopt},
        {"<html>error</html>", std::nullopt},
        {"", std::nullopt},
        {"{\"url\":\"https://u/1\"", std::nullopt},  // cut off
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRMAttachmentUploader::parseUploadResponse(c.body, "d.png", "image/png"), c.expected)
            << c.body.toStdString();
}

TEST(UploadRequest, FileFacts) {
    EXPECT_EQ(CRMAttachmentUploader::mimeType("/x/a.PNG"), "image/png");
    EXPECT_EQ(CRMAttachmentUploader::mimeType("/x/a.mov"), "video/quicktime");
    EXPECT_EQ(CRMAttachmentUploader::mimeType("/x/a.caf"), "audio/x-caf");
    EXPECT_EQ(CRMAttachmentUploader::mimeType("/x/noextension"), "application/octet-stream");
    EXPECT_EQ(CRMAttachmentUploader::mimeType("/x/a.unknownext"), "application/octet-stream");
    EXPECT_EQ(CRMAttachmentUploader::hexString(QByteArray("\x00\xff\x10", 3)), "00ff10");
    EXPECT_FALSE(CRMAttachmentUploader::fileSize("/nonexistent/file"));
    EXPECT_EQ(CRMAttachmentUploader::fileSize(messagesFile("s.bin", "12345")), 5);
}

// ---- One attempt ----------------------------------------------------------------------------

TEST_F(Uploader, AttemptOutcomes) {
    const QString file = messagesFile("doc.pdf", "PDFDATA");
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        Outcome expected;
        QString line;
    };
    const QList<Case> cases = {
        {"success", ScriptedAnswer::json(201, uploadedAnswer("https://cdn/doc")),
         Outcome::success({"https://cdn/doc", "doc.pdf", "application/pdf"}),
         QString::fromUtf8("CRMAttachmentUploader.performUploadAttempt() - uploaded doc.pdf → https://cdn/doc")},
        {"413", ScriptedAnswer::json(413, R"({"message":"too big","access_token":"leak"})"),
         Outcome::httpFailure(413, R"({"message":"too big","access_token":"leak"})"),
         R"(CRMAttachmentUploader.performUploadAttempt() - upload failed for doc.pdf status 413 body: {"message":"too big","access_token":"<redacted>"})"},
        {"error body not UTF-8", ScriptedAnswer::with(500, "\xff\xfe\xfd"), Outcome::httpFailure(500, "<no body>"),
         "upload failed for doc.pdf status 500 body: <no body>"},
        {"redirect is an HTTP failure", ScriptedAnswer::redirect(307, crm.url("/elsewhere")),
         Outcome::httpFailure(307, "moved"), "upload failed for doc.pdf status 307 body: moved"},
        {"HTML instead of JSON", ScriptedAnswer::with(200, "<html>hi</html>", "text/html"),
         Outcome::otherFailure(Stage::parseResponse("<html>hi</html>")),
         "CRMAttachmentUploader.performUploadAttempt() - unable to parse response for doc.pdf; raw: <html>hi</html>"},
        {"2xx not UTF-8", ScriptedAnswer::with(200, "\xff\x01"), Outcome::otherFailure(Stage::parseResponse("ff01")),
         "raw: ff01"},
        {"empty 2xx", ScriptedAnswer::with(200), Outcome::otherFailure(Stage::parseResponse("")), "raw: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        LogCapture log;
        crm.script(kUploadPath, {c.answer});
        const Outcome outcome = testing_support::await(CRMAttachmentUploader::performUploadAttempt(
            file, "doc.pdf", "application/pdf", "loc-1", "tok-1", QString("conv-1"), options()));
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text().toStdString();
        EXPECT_FALSE(log.contains("leak")) << c.name;
        ++n;
    }
    EXPECT_EQ(crm.hits(kUploadPath), n);
    EXPECT_EQ(crm.hits("/elsewhere"), 0);
    const RecordedRequest r = crm.requests(kUploadPath).value(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, "locationId=loc-1&conversationId=conv-1");
    EXPECT_EQ(r.header("Authorization"), QByteArray("Bearer tok-1"));
    EXPECT_EQ(r.header("Version"), QByteArray("2021-07-28"));
    const QByteArray type = r.header("Content-Type").value_or("");
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=Boundary-"));
    const QByteArray boundary = type.mid(type.indexOf('=') + 1);
    EXPECT_TRUE(r.body.startsWith("--" + boundary + "\r\n"));
    EXPECT_TRUE(r.body.endsWith("\r\n--" + boundary + "--\r\n"));
    EXPECT_EQ(filePart(r).data, "PDFDATA");
    EXPECT_NE(crm.requests(kUploadPath).value(1).header("Content-Type"), r.header("Content-Type"));
}

TEST_F(Uploader, AttemptFailuresBeforeAndDuringTransport) {
    const QString file = messagesFile("doc.pdf", "PDFDATA");
    auto attempt = [&](const QString& path, CRMAttachmentUploader::Options o) {
        return testing_support::await(CRMAttachmentUploader::performUploadAttempt(path, "doc.pdf", "application/pdf",
                                                                                  "loc", "tok", std::nullopt, o));
    };
    {
        LogCapture log;
        const QString missing = QDir::tempPath() + "/no-such-file.pdf";
        EXPECT_EQ(attempt(missing, options()), Outcome::otherFailure(Stage::of(Stage::Kind::fileRead)));
        EXPECT_TRUE(log.contains("CRMAttachmentUploader.performUploadAttempt() - failed to load data for: " +
                                 QUrl::fromLocalFile(missing).toString()));
    }
    {
        LogCapture log;
        auto o = options();
        o.crmAPIBaseURL = "http://api.example.com";  // would carry the token in the clear
        EXPECT_EQ(attempt(file, o), Outcome::otherFailure(Stage::of(Stage::Kind::requestBuild)));
        EXPECT_TRUE(log.contains("CRMAttachmentUploader.performUploadAttempt() - failed to build request for: "));
    }
    EXPECT_EQ(crm.requests().size(), 0);
    struct Case {
        const char* name;
        ScriptedAnswer answer;
    };
    QByteArray huge(1'048'577, 'h');
    for (const Case& c :
         QList<Case>{{"never answers", ScriptedAnswer::hanging()},
                     {"answer above 1 MiB", ScriptedAnswer::json(200, huge)},
                     {"answer that never ends", ScriptedAnswer::endlessBody("x", std::chrono::milliseconds(50))},
                     {"cut off", ScriptedAnswer::cutOffAfter("{\"url\":", 100, "application/json")}}) {
        LogCapture log;
        crm.script(kUploadPath, {c.answer});
        const Outcome outcome = attempt(file, options());
        EXPECT_EQ(outcome.kind, Outcome::Kind::otherFailure) << c.name;
        EXPECT_EQ(outcome.stage.kind, Stage::Kind::network) << c.name;
        EXPECT_FALSE(outcome.stage.message.isEmpty()) << c.name;
        EXPECT_TRUE(log.contains("CRMAttachmentUploader.performUploadAttempt() - network error for doc.pdf: " +
                                 outcome.stage.message))
            << c.name;
    }
}

TEST_F(Uploader, PlainHttpIsAcceptedTowardsThisMachineOnly) {
    HttpTestServer plain;
    plain.script(kUploadPath, {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/1"))});
    auto o = options();
    o.crmAPIBaseURL = plain.url("").toString();
    const auto outcome = testing_support::await(CRMAttachmentUploader::performUploadAttempt(
        messagesFile("a.txt"), "a.txt", "text/plain", "loc", "tok", std::nullopt, o));
    EXPECT_EQ(outcome.kind, Outcome::Kind::success);
    EXPECT_EQ(plain.hits(kUploadPath), 1);
}

// ---- The pipeline's checks ------------------------------------------------------------------

TEST_F(Uploader, SizeGuardrailBoundary) {
    // 50 MiB through TLS on a loaded machine: the short test time limits would cut it off.
    tuning.requestInactivityTimeout = std::chrono::seconds(30);
    tuning.requestOverallTimeout = std::chrono::seconds(120);
    LogCapture log;
    crm.script(kUploadPath, {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/ok"))});
    const QString exact = sparseMessagesFile("exact.bin", 52'428'800);
    const QString over = sparseMessagesFile("x.mov", 52'428'801);
    const auto r = upload({exact, over});
    ASSERT_EQ(r.uploaded.size(), 1);
    EXPECT_EQ(r.failures, (QList<UploadFailure>{{over, "x.mov", Stage::sizeGuardrail(52'428'801, 52'428'800)}}));
    EXPECT_TRUE(log.contains(
        "CRMAttachmentUploader.upload() - skipping x.mov (original 52428801 bytes) above 52428800 byte limit"));
    EXPECT_EQ(filePart(crm.requests(kUploadPath).value(0)).data.size(), 52'428'800);
    EXPECT_TRUE(fakes.calls.isEmpty());  // refused before any conversion
}

// What the monitor reports from anywhere in the Messages folder (attachments, the sticker cache)
// is uploaded; nothing outside it, nothing that is no regular file, nothing reached through a link.
TEST_F(Uploader, MissingUnreadableAndForeignFiles) {
    LogCapture log;
    crm.script(kUploadPath, {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/ok"))});
    const QString first = messagesFile("one.txt");
    const QString missing = platform::paths::messagesDirectory() + "/Attachments/zz/gone.jpg";
    const QString third = messagesFile("three.txt");
    const QString sticker = platform::paths::messagesDirectory() + "/StickerCache/0f/8C2E-1/sticker.png";
    QDir().mkpath(QFileInfo(sticker).absolutePath());
    {
        QFile f(sticker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not animated");
    }
    testing_support::ScratchDir scratch;
    const QString foreign = scratch.file("secret.txt");
    QFile(foreign).open(QIODevice::WriteOnly);
    const QString link = QFileInfo(third).absolutePath() + "/link.txt";
    ASSERT_EQ(::symlink(QFile::encodeName(foreign).constData(), QFile::encodeName(link).constData()), 0);
    // A folder link inside the Messages folder that leads out of it.
    const QString folderLink = platform::paths::messagesDirectory() + "/Attachments/out";
    ASSERT_EQ(::symlink(QFile::encodeName(scratch.path()).constData(), QFile::encodeName(folderLink).constData()), 0);
    const QString throughLink = folderLink + "/secret.txt";
    ASSERT_TRUE(QFileInfo::exists(throughLink));
    const QString sibling = platform::paths::messagesDirectory() + "-other/x.txt";
    QDir().mkpath(QFileInfo(sibling).absolutePath());
    QFile(sibling).open(QIODevice::WriteOnly);
    const QString folder = platform::paths::messagesDirectory() + "/Attachments/zz-folder";
    QDir().mkpath(folder);
    const QString escaping = platform::paths::messagesDirectory() + "/Attachments/../../../" +
                             QFileInfo(foreign).absoluteFilePath().mid(platform::paths::home().size() + 1);
    ASSERT_TRUE(QFileInfo::exists(escaping));

    const auto r =
        upload({first, missing, third, sticker, foreign, link, throughLink, sibling, folder, escaping}, std::nullopt);
    EXPECT_EQ(r.uploaded.size(), 3);
    const auto fm = Stage::of(Stage::Kind::fileMissing);
    EXPECT_EQ(r.failures, (QList<UploadFailure>{{missing, "gone.jpg", fm},
                                                {foreign, "secret.txt", fm},
                                                {link, "link.txt", fm},
                                                {throughLink, "secret.txt", fm},
                                                {sibling, "x.txt", fm},
                                                {folder, "zz-folder", fm},
                                                {escaping, "secret.txt", fm}}));
    EXPECT_EQ(sentNames(), (QStringList{"one.txt", "three.txt", "sticker.png"}));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - starting upload for conversationId: nil"));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - skipping missing file: " + missing));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - skipping file outside the Messages folder: " + link));
    EXPECT_EQ(crm.requests(kUploadPath).value(0).query, "locationId=loc-1");
    QFile::remove(folderLink);
}

TEST_F(Uploader, EmptyListWritesOnlyTheStartLine) {
    LogCapture log;
    const auto r = upload({}, QString("c-7"));
    EXPECT_TRUE(r.uploaded.isEmpty());
    EXPECT_TRUE(r.failures.isEmpty());
    EXPECT_EQ(log.matching("CRMAttachmentUploader").size(), 1);
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - starting upload for conversationId: c-7"));
}

// ---- Conversion routing ---------------------------------------------------------------------

TEST_F(Uploader, RoutingByExtension) {
    crm.script(kUploadPath, {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/ok"))});
    struct Case {
        QString source;
        std::function<void(FakeConverters&)> setup;
        QStringList calls;
        QString sentName;
        QString sentType;
        QString line;
    };
    const QString wav = outputFile("voice.wav");
    const QString png = outputFile("IMG_1-abcd1234.png");
    const QString mp4 = outputFile("clip-twv164-X.mp4");
    const QString gif = outputFile("anim.gif");
    const QString still = outputFile("anim-first.png");
    const QList<Case> cases = {
        {"voice.caf",
         [&](FakeConverters& f) { f.wav = wav; },
         {"cafToWAV voice.caf"},
         "voice.wav",
         "audio/vnd.wave",
         "CRMAttachmentUploader.upload() - converted .caf to .wav"},
        {"failed.caf",
         [](FakeConverters&) {},
         {"cafToWAV failed.caf"},
         "failed.caf",
         "audio/x-caf",
         "CRMAttachmentUploader.upload() - trying to convert .caf file to .wav"},
        {"IMG_1.HEIC",
         [&](FakeConverters& f) { f.png = png; },
         {"heicToPNG IMG_1.HEIC"},
         "IMG_1-abcd1234.png",
         "image/png",
         "CRMAttachmentUploader.upload() - converted .heic to .png"},
        {"img_2.heic",
         [](FakeConverters&) {},
         {"heicToPNG img_2.heic"},
         "img_2.heic",
         "image/heic",
         "CRMAttachmentUploader.upload() - HEIC->PNG conversion failed; uploading original HEIC as fallback"},
        {"img_1.heif",
         [](FakeConverters&) {},
         {},
         "img_1.heif",
         "image/heif",
         "CRMAttachmentUploader.upload() - .heif file does not require conversion, proceeding as is"},
        {"still.png",
         [](FakeConverters&) {},
         {"isAnimatedPNG still.png"},
         "still.png",
         "image/png",
         "CRMAttachmentUploader.upload() - .png file does not require conversion, proceeding as is"},
        {"anim.png",
         [&](FakeConverters& f) {
             f.animated = true;
             f.gif = gif;
         },
         {"isAnimatedPNG anim.png", "apngToAnimatedGIF anim.png"},
         "anim.gif",
         "image/gif",
         "CRMAttachmentUploader.upload() - transcoded APNG to animated GIF (9 bytes)"},
        {"anim2.png",
         [&](FakeConverters& f) {
             f.animated = true;
             f.firstFrame = still;
         },
         {"isAnimatedPNG anim2.png", "apngToAnimatedGIF anim2.png", "apngFirstFrameToPNG anim2.png"},
         "anim-first.png",
         "image/png",
         "CRMAttachmentUploader.upload() - APNG->animated GIF transcode failed; falling back to static PNG"},
        {"anim3.png",
         [&](FakeConverters& f) { f.animated = true; },
         {"isAnimatedPNG anim3.png", "apngToAnimatedGIF anim3.png", "apngFirstFrameToPNG anim3.png"},
         "anim3.png",
         "image/png",
         "CRMAttachmentUploader.upload() - APNG->static PNG conversion failed; uploading original APNG (will likely "
         "415)"},
        {"clip.MOV",
         [&](FakeConverters& f) { f.mp4 = mp4; },
         {"transcode clip.MOV 4500000 1280"},
         "clip-twv164-X.mp4",
         "video/mp4",
         "CRMAttachmentUploader.upload() - normalizing .mov to H.264 .mp4 (budget 4500000B, maxDim 1280)"},
        {"clip.m4v",
         [&](FakeConverters& f) { f.mp4 = mp4; },
         {"transcode clip.m4v 4500000 1280"},
         "clip-twv164-X.mp4",
         "video/mp4",
         "CRMAttachmentUploader.upload() - normalized .m4v to .mp4"},
        {"clip.qt",
         [](FakeConverters&) {},
         {"transcode clip.qt 4500000 1280"},
         "clip.qt",
         "video/quicktime",
         "CRMAttachmentUploader.upload() - video normalization failed for clip.qt; uploading original (will likely "
         "415)"},
        {"clip.mp4",
         [](FakeConverters&) {},
         {},
         "clip.mp4",
         "video/mp4",
         "CRMAttachmentUploader.upload() - .mp4 file does not require conversion, proceeding as is"},
        {"photo.jpg", [](FakeConverters&) {}, {}, "photo.jpg", "image/jpeg", ".jpg file does not require conversion"},
        {"doc.pdf", [](FakeConverters&) {}, {}, "doc.pdf", "application/pdf", ".pdf file does not require conversion"},
        {"README",
         [](FakeConverters&) {},
         {},
         "README",
         "application/octet-stream",
         "CRMAttachmentUploader.upload() - . file does not require conversion, proceeding as is"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        fakes = FakeConverters();
        c.setup(fakes);
        const int before = crm.hits(kUploadPath);
        const QString source = messagesFile(c.source);
        const auto r = upload({source});
        EXPECT_EQ(fakes.calls, c.calls) << c.source.toStdString();
        ASSERT_EQ(crm.hits(kUploadPath), before + 1) << c.source.toStdString();
        const FilePart part = filePart(crm.requests(kUploadPath).last());
        EXPECT_EQ(part.filename, c.sentName) << c.source.toStdString();
        EXPECT_EQ(part.contentType, c.sentType) << c.source.toStdString();
        EXPECT_TRUE(log.contains(c.line)) << c.source.toStdString() << "\n" << log.text().toStdString();
        ASSERT_EQ(r.uploaded.size(), 1);
        EXPECT_EQ(r.uploaded[0], (UploadedAttachment{"https://cdn/ok", c.sentName, c.sentType}));
        if (c.source == "failed.caf") {
            EXPECT_EQ(log.count("CRMAttachmentUploader.upload() - "), 2);  // no line of its own
        }
    }
}

TEST_F(Uploader, AnimatedGIFCap) {
    crm.script(kUploadPath, {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/ok"))});
    const QString atCap = outputFile("cap.gif");
    ASSERT_EQ(::truncate(QFile::encodeName(atCap).constData(), 5'242'880), 0);
    const QString overCap = outputFile("over.gif");
    ASSERT_EQ(::truncate(QFile::encodeName(overCap).constData(), 5'242'881), 0);
    const QString still = outputFile("first.png");
    fakes.animated = true;
    fakes.gif = atCap;
    upload({messagesFile("a.png")});
    EXPECT_EQ(sentNames().last(), "cap.gif");
    LogCapture log;
    fakes.gif = overCap;
    fakes.firstFrame = still;
    upload({messagesFile("b.png")});
    EXPECT_EQ(sentNames().last(), "first.png");
    EXPECT_TRUE(
        log.contains("CRMAttachmentUploader.upload() - GIF output 5242881 bytes exceeds apngAnimatedGifMaxBytes "
                     "5242880; falling back to static PNG"));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - flattening APNG to static PNG (first frame)"));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - flattened APNG to static PNG"));
}

// ---- Ladders and the token refresh ----------------------------------------------------------

TEST_F(Uploader, ImageLadderAfter413) {
    LogCapture log;
    crm.script(kUploadPath, {ScriptedAnswer::json(413, "first"), ScriptedAnswer::json(413, "second"),
                             ScriptedAnswer::json(413, "third")});
    fakes.downscales = {ImageHelpers::Reencoded{outputFile("a-2048.jpg"), "image/jpeg"},
                        ImageHelpers::Reencoded{outputFile("a-1024.png"), "image/png"}};
    const QString source = messagesFile("a.png");
    const auto r = upload({source});
    EXPECT_EQ(sentNames(), (QStringList{"a.png", "a-2048.jpg", "a-1024.png"}));
    EXPECT_EQ(filePart(crm.requests(kUploadPath)[1]).contentType, "image/jpeg");
    EXPECT_EQ(fakes.calls,
              (QStringList{"isAnimatedPNG a.png", "downscale a.png 2048 0.85", "downscale a.png 1024 0.85"}));
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - 413 on a.png; retrying with maxDim=2048 (attempt 2/3)"));
    EXPECT_TRUE(
        log.contains("CRMAttachmentUploader.upload() - 413 on a-2048.jpg; retrying with maxDim=1024 (attempt 3/3)"));
    EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, "a.png", Stage::httpStatus(413, "third")}}));
}

TEST_F(Uploader, FailedDownscaleNamesThePreparedFile) {
    LogCapture log;
    crm.script(kUploadPath, {ScriptedAnswer::json(413, "one"), ScriptedAnswer::json(413, "two")});
    fakes.png = outputFile("IMG_9-deadbeef.png");
    fakes.downscales = {ImageHelpers::Reencoded{outputFile("small.jpg"), "image/jpeg"}};
    const QString source = messagesFile("IMG_9.heic");
    const auto r = upload({source});
    EXPECT_EQ(fakes.calls.last(), "downscale IMG_9.heic 1024 0.85");  // always from the source
    EXPECT_TRUE(
        log.contains("CRMAttachmentUploader.upload() - downscale failed for IMG_9-deadbeef.png at maxDim=1024; "
                     "recording terminal 413"));
    EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, "IMG_9-deadbeef.png", Stage::httpStatus(413, "two")}}));
}

TEST_F(Uploader, VoiceAndVideoLadders) {
    crm.script(kUploadPath, {ScriptedAnswer::json(413, "no")});
    {
        LogCapture log;
        fakes.wav = outputFile("v.wav");
        fakes.m4a = outputFile("v-twv162.m4a");
        const QString source = messagesFile("v.caf");
        const auto r = upload({source});
        EXPECT_EQ(sentNames(), (QStringList{"v.wav", "v-twv162.m4a"}));
        EXPECT_EQ(filePart(crm.requests(kUploadPath)[1]).contentType, "audio/mp4");
        EXPECT_EQ(fakes.calls.last(), "m4a v.caf 32 24000 1");
        EXPECT_TRUE(
            log.contains("CRMAttachmentUploader.upload() - 413 on v.wav; re-encoding voice to "
                         "32kbps/24000Hz/1ch AAC m4a (attempt 2/2)"));
        EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, "v.wav", Stage::httpStatus(413, "no")}}));
    }
    {
        LogCapture log;
        fakes = FakeConverters();
        fakes.transcodes = {outputFile("c-960.mp4"), outputFile("c-640.mp4")};
        const int before = crm.hits(kUploadPath);
        const QString source = messagesFile("c.mp4");
        const auto r = upload({source});
        EXPECT_EQ(crm.hits(kUploadPath) - before, 3);
        EXPECT_EQ(fakes.calls, (QStringList{"transcode c.mp4 3500000 960", "transcode c.mp4 2200000 640"}));
        EXPECT_TRUE(
            log.contains("CRMAttachmentUploader.upload() - 413 on c.mp4; re-transcoding video (budget "
                         "3500000B, maxDim 960, attempt 2/3)"));
        EXPECT_TRUE(log.contains("413 on c-960.mp4; re-transcoding video (budget 2200000B, maxDim 640, attempt 3/3)"));
        EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, "c.mp4", Stage::httpStatus(413, "no")}}));
    }
    {
        LogCapture log;
        fakes = FakeConverters();
        const int before = crm.hits(kUploadPath);
        const QString source = messagesFile("c.mov");
        const auto r = upload({source});  // normalisation fails; first re-export fails
        EXPECT_EQ(crm.hits(kUploadPath) - before, 1);
        EXPECT_TRUE(
            log.contains("CRMAttachmentUploader.upload() - video re-export failed for c.mov; recording terminal 413"));
        EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, "c.mov", Stage::httpStatus(413, "no")}}));
    }
}

TEST_F(Uploader, AnswersWithoutALadderEndAtOnce) {
    for (const auto& [status, name] :
         QList<QPair<int, QString>>{{413, "doc.pdf"}, {500, "pic.png"}, {302, "pic2.png"}}) {
        LogCapture log;
        fakes = FakeConverters();
        crm.script(kUploadPath, {ScriptedAnswer::json(status, "nope")});
        const int before = crm.hits(kUploadPath);
        const QString source = messagesFile(name);
        const auto r = upload({source});
        EXPECT_EQ(crm.hits(kUploadPath) - before, 1) << status;
        EXPECT_EQ(r.failures, (QList<UploadFailure>{{source, name, Stage::httpStatus(status, "nope")}}));
        EXPECT_FALSE(log.contains("CRMAttachmentUploader.upload() - 413 on")) << status;
        EXPECT_EQ(refreshCalls, 0);
    }
}

TEST_F(Uploader, OneTokenRefreshPerCall) {
    struct Case {
        const char* name;
        QList<ScriptedAnswer> answers;
        std::optional<OAuthTokenRefresh> refresh;
        QStringList tokensSent;
        int uploaded;
        QString line;
    };
    const ScriptedAnswer ok = ScriptedAnswer::json(200, uploadedAnswer("https://cdn/ok"));
    const ScriptedAnswer unauthorized = ScriptedAnswer::json(401, "unauthorized");
    const QList<Case> cases = {
        {"fresh token, later files use it",
         {unauthorized, ok},
         OAuthTokenRefresh::withToken("tok-2"),
         {"Bearer tok-1", "Bearer tok-2", "Bearer tok-2", "Bearer tok-2"},
         3,
         "CRMAttachmentUploader.upload() - 401 on a.txt; retrying with a fresh token (#201)"},
        {"same token",
         {unauthorized},
         OAuthTokenRefresh::withToken("tok-1"),
         {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"},
         0,
         "CRMAttachmentUploader.upload() - 401 on a.txt and no newer token (#201)"},
        {"token error",
         {unauthorized},
         OAuthTokenRefresh::failedWithError(),
         {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"},
         0,
         "401 on a.txt and no newer token (#201)"},
        {"no answer",
         {unauthorized},
         std::nullopt,
         {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"},
         0,
         "401 on a.txt and no newer token (#201)"},
        {"401 again after the refresh",
         {unauthorized},
         OAuthTokenRefresh::withToken("tok-2"),
         {"Bearer tok-1", "Bearer tok-2", "Bearer tok-2", "Bearer tok-2"},
         0,
         "401 on a.txt; retrying with a fresh token"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        crm.script(kUploadPath, c.answers);
        tokens = attachment_test::FakeTokenProvider();
        if (c.refresh) tokens.refreshes.push_back(*c.refresh);
        refreshCalls = 0;
        const int before = int(crm.requests(kUploadPath).size());
        const auto r = upload({messagesFile("a.txt"), messagesFile("b.txt"), messagesFile("c.txt")});
        EXPECT_EQ(refreshCalls, 1) << c.name;
        EXPECT_EQ(sentTokens().mid(before), c.tokensSent) << c.name;
        EXPECT_EQ(r.uploaded.size(), c.uploaded) << c.name;
        EXPECT_EQ(r.uploaded.size() + r.failures.size(), 3) << c.name;
        for (const UploadFailure& f : r.failures) EXPECT_EQ(f.stage.code, 401) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    // Without a refresher a 401 ends the file at once.
    crm.script(kUploadPath, {unauthorized});
    refreshCalls = 0;
    const auto r = upload({messagesFile("a.txt")}, std::nullopt, false);
    EXPECT_EQ(r.failures.value(0).stage, Stage::httpStatus(401, "unauthorized"));
}

TEST_F(Uploader, RefreshKeepsTheLadderPosition) {
    LogCapture log;
    crm.script(kUploadPath,
               {ScriptedAnswer::json(413, "big"), ScriptedAnswer::json(401, "who"), ScriptedAnswer::json(413, "big2"),
                ScriptedAnswer::json(200, uploadedAnswer("https://cdn/x"))});
    tokens.refreshes.push_back(OAuthTokenRefresh::withToken("tok-2"));
    fakes.downscales = {ImageHelpers::Reencoded{outputFile("p-2048.png"), "image/png"},
                        ImageHelpers::Reencoded{outputFile("p-1024.png"), "image/png"}};
    const auto r = upload({messagesFile("p.jpg")});
    EXPECT_EQ(sentNames(), (QStringList{"p.jpg", "p-2048.png", "p-2048.png", "p-1024.png"}));
    EXPECT_EQ(sentTokens(), (QStringList{"Bearer tok-1", "Bearer tok-1", "Bearer tok-2", "Bearer tok-2"}));
    EXPECT_TRUE(log.contains("401 on p-2048.png; retrying with a fresh token (#201)"));
    EXPECT_TRUE(log.contains("413 on p-2048.png; retrying with maxDim=1024 (attempt 3/3)"));
    ASSERT_EQ(r.uploaded.size(), 1);
    EXPECT_EQ(r.uploaded[0].url, "https://cdn/x");
}

TEST_F(Uploader, FilesFinishInOrderAndOneEntryEach) {
    crm.script(kUploadPath, {ScriptedAnswer::json(413, "a"), ScriptedAnswer::json(200, uploadedAnswer("https://cdn/1")),
                             ScriptedAnswer::json(200, uploadedAnswer("https://cdn/3"))});
    fakes.downscales = {ImageHelpers::Reencoded{outputFile("one-small.png"), "image/png"}};
    const QString missing = platform::paths::messagesDirectory() + "/Attachments/none/two.png";
    const auto r = upload({messagesFile("one.jpg"), missing, messagesFile("three.txt")});
    EXPECT_EQ(sentNames(), (QStringList{"one.jpg", "one-small.png", "three.txt"}));
    EXPECT_EQ(r.uploaded.size(), 2);
    EXPECT_EQ(r.uploaded[0].url, "https://cdn/1");
    EXPECT_EQ(r.uploaded[1].url, "https://cdn/3");
    EXPECT_EQ(r.failures, (QList<UploadFailure>{{missing, "two.png", Stage::of(Stage::Kind::fileMissing)}}));
}

// ---- End to end with the real converters ----------------------------------------------------

TEST_F(Uploader, RealConvertersOverTLS) {
    LogCapture log;
    crm.script(kUploadPath,
               {ScriptedAnswer::json(200, uploadedAnswer("https://cdn/heic")), ScriptedAnswer::json(413, "too large"),
                ScriptedAnswer::json(200, uploadedAnswer("https://cdn/jpeg"))});
    const QString heic = messagesFile("IMG_0001.HEIC", {});
    ASSERT_TRUE(media_fixtures::writeHEIC(heic, media_fixtures::Picture::filled(64, 48, 0xff3366ff)));
    const QString jpeg = messagesFile("big.jpg", {});
    ASSERT_TRUE(media_fixtures::writeJPEG(jpeg, media_fixtures::Picture::split(3000, 1000, 0xff0000ff, 0x00ff00ff)));
    auto o = options();
    o.converters = {};  // the standard converters
    const auto r = testing_support::await(
        CRMAttachmentUploader::upload({heic, jpeg}, "loc-1", "tok-1", QString("conv-1"), OAuthTokenRefresher{}, o));
    ASSERT_EQ(r.uploaded.size(), 2) << log.text().toStdString();
    EXPECT_TRUE(r.failures.isEmpty());
    const auto requests = crm.requests(kUploadPath);
    ASSERT_EQ(requests.size(), 3);
    const FilePart png = filePart(requests[0]);
    EXPECT_TRUE(png.filename.startsWith("IMG_0001-") && png.filename.endsWith(".png")) << png.filename.toStdString();
    EXPECT_EQ(png.contentType, "image/png");
    EXPECT_TRUE(png.data.startsWith("\x89PNG"));
    EXPECT_EQ(filePart(requests[1]).filename, "big.jpg");
    const FilePart smaller = filePart(requests[2]);
    EXPECT_EQ(smaller.contentType, "image/jpeg");
    EXPECT_TRUE(smaller.data.startsWith("\xff\xd8"));
    QTemporaryDir dir;
    media_fixtures::writeFile(dir.filePath("sent.jpg"), smaller.data);
    const auto picture = media_fixtures::decodeFirstPicture(dir.filePath("sent.jpg"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2048);
    EXPECT_EQ(picture->height, 683);
    EXPECT_TRUE(log.contains("CRMAttachmentUploader.upload() - converted .heic to .png"));
    EXPECT_TRUE(
        log.contains("CRMAttachmentUploader.upload() - 413 on big.jpg; retrying with maxDim=2048 (attempt 2/3)"));
    EXPECT_EQ(r.uploaded[0], (UploadedAttachment{"https://cdn/heic", png.filename, "image/png"}));
}
