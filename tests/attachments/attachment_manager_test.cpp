#include "attachments/attachment_manager.h"

#include "attachments/attachment_test_support.h"
#include "platform/paths.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <unistd.h>

using attachment_test::FakeTokenProvider;
using testing_support::HttpTestServer;
using testing_support::LogCapture;
using testing_support::ScriptedAnswer;
using Kind = AttachmentManager::ReferenceKind;
using Failure = AttachmentManager::Failure;
using Resolution = AttachmentManager::SecureResolution;

namespace {

const QString kDomain = QStringLiteral("crm.example.test");

QString attachmentsDir() { return AttachmentManager::attachmentsDirectory(); }

// A file stored in the attachments folder the way a download stores it.
QString storedFile(const QString& name, const QByteArray& data = "stored") {
    const QString folder = attachmentsDir() + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QDir().mkpath(folder);
    QFile f(folder + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return f.fileName();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A stored path lies directly in a UUID folder of the attachments folder.
void expectStoredInOwnFolder(const QString& path, const QString& name) {
    const QFileInfo info(path);
    EXPECT_EQ(info.fileName(), name);
    EXPECT_EQ(QFileInfo(info.absolutePath()).absolutePath(), QFileInfo(attachmentsDir()).canonicalFilePath());
    EXPECT_FALSE(QUuid::fromString(QFileInfo(info.absolutePath()).fileName()).isNull());
}

AttachmentManager::Options optionsFor(const QString& domain = kDomain) {
    AttachmentManager::Options o;
    o.tuning = attachment_test::shortTimeouts();
    o.tls = HttpTestServer::clientTLS();
    o.crmAPIDomain = domain;
    return o;
}

AttachmentManager::MaterializeResult materialize(const QStringList& refs, OAuthTokenProvider* tokens,
                                                 const AttachmentManager::Options& options = optionsFor()) {
    return testing_support::await(AttachmentManager::materialize(refs, tokens, options));
}

}  // namespace

// ---- Reference classification ------------------------------------------------------------

TEST(AttachmentReferences, ClassificationTable) {
    const QString inside = storedFile("photo.png");
    const QString dir = QFileInfo(attachmentsDir()).canonicalFilePath();
    testing_support::ScratchDir scratch;
    const QString outside = scratch.file("outside.txt");
    QFile(outside).open(QIODevice::WriteOnly);
    // A link inside the folder that leads out of it.
    const QString link = QFileInfo(inside).absolutePath() + "/link.txt";
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    // A sibling folder whose name starts with the folder's name.
    const QString sibling = dir + "-evil";
    QDir().mkpath(sibling);
    QFile(sibling + "/f.txt").open(QIODevice::WriteOnly);
    const QString uuidFolder = QFileInfo(inside).absolutePath();
    // A link inside the folder to a folder outside: "up/.." is the outside folder's parent, not
    // the UUID folder, though the text reads as if it were (and a file of that name sits there).
    QDir().mkpath(scratch.file("inner"));
    QFile(scratch.file("x.png")).open(QIODevice::WriteOnly);
    QFile(uuidFolder + "/x.png").open(QIODevice::WriteOnly);
    ASSERT_EQ(::symlink(QFile::encodeName(scratch.file("inner")).constData(),
                        QFile::encodeName(uuidFolder + "/up").constData()),
              0);

    struct Case {
        QString ref;
        Kind kind;
    };
    const QList<Case> cases = {
        {"", Kind::skip},
        {inside, Kind::localFile},
        {uuidFolder + "/../" + QFileInfo(uuidFolder).fileName() + "/photo.png", Kind::localFile},
        {QString::fromLatin1(QUrl::fromLocalFile(inside).toEncoded()), Kind::localFile},
        {uuidFolder, Kind::unsupportedScheme},  // a folder is no file
        {"file://" + uuidFolder + "/missing.png", Kind::missingLocalFile},
        {outside, Kind::unsupportedScheme},  // a file anywhere else
        {"file://" + outside, Kind::unsupportedScheme},
        {uuidFolder + "/../../../" + QFileInfo(outside).fileName(), Kind::unsupportedScheme},
        {dir + "/../" + QFileInfo(outside).fileName(), Kind::unsupportedScheme},
        {"file://" + dir + "/x/../../elsewhere.png", Kind::unsupportedScheme},
        {link, Kind::unsupportedScheme},  // a link leading out
        {"file://" + link, Kind::unsupportedScheme},
        {uuidFolder + "/up/../x.png", Kind::unsupportedScheme},  // out through the link's target
        {"file://" + uuidFolder + "/up/../x.png", Kind::unsupportedScheme},
        {uuidFolder + "/x.png", Kind::localFile},
        {sibling + "/f.txt", Kind::unsupportedScheme},  // same prefix, another folder
        {"file://" + sibling + "/f.txt", Kind::unsupportedScheme},
        {"100%zz", Kind::invalid},  // invalid escape
        {"http://[::1", Kind::invalid},
        {"ftp://example.com/a.png", Kind::unsupportedScheme},
        {"relative-name.png", Kind::unsupportedScheme},
        {"mailto:someone@example.com", Kind::unsupportedScheme},
        {"https%3A%2F%2Fcdn.example.com%2Fa%2Fb.png", Kind::plain},  // a whole URL encoded
        {"https://cdn.example.com/a.png", Kind::plain},
        {"https://crm.example.test/files/d/abc123", Kind::secure},
        {"https://eu.files.crm.example.test/files/d/abc", Kind::secure},
        {"HTTPS://CRM.EXAMPLE.TEST/files/d/abc", Kind::secure},
        {"https://crm.example.test/files/d/", Kind::plain},  // nothing after the prefix
        {"https://crm.example.test/files/dx/abc", Kind::plain},
        {"https://crm.example.test/other/files/d/abc", Kind::plain},
        {"https://evilcrm.example.test/files/d/abc", Kind::plain},  // look-alike host
        {"https://crm.example.test.evil.com/files/d/abc", Kind::plain},
        {"https://example.test/files/d/abc", Kind::plain},  // the parent domain
        {"http://crm.example.test/files/d/abc", Kind::secureInsecure},
        {"http://eu.crm.example.test/files/d/abc", Kind::secureInsecure},
    };
    for (const Case& c : cases) {
        const auto classified = AttachmentManager::classify(c.ref, kDomain);
        EXPECT_EQ(classified.kind, c.kind) << c.ref.toStdString();
    }
    EXPECT_EQ(AttachmentManager::classify(inside, kDomain).path, inside);  // returned unchanged
}

TEST(AttachmentReferences, HostInDomain) {
    EXPECT_TRUE(AttachmentManager::hostInDomain("crm.example.test", "crm.example.test"));
    EXPECT_TRUE(AttachmentManager::hostInDomain("A.CRM.example.test", "crm.example.test"));
    EXPECT_FALSE(AttachmentManager::hostInDomain("xcrm.example.test", "crm.example.test"));
    EXPECT_FALSE(AttachmentManager::hostInDomain("crm.example.test", ""));
    EXPECT_FALSE(AttachmentManager::hostInDomain("", "crm.example.test"));
}

TEST(AttachmentReferences, PercentDecoding) {
    EXPECT_EQ(AttachmentManager::percentDecoded("a%20b%2Fc"), QString("a b/c"));
    EXPECT_EQ(AttachmentManager::percentDecoded("caf%C3%A9"), QString::fromUtf8("café"));
    EXPECT_FALSE(AttachmentManager::percentDecoded("100%"));
    EXPECT_FALSE(AttachmentManager::percentDecoded("%zz"));
    EXPECT_FALSE(AttachmentManager::percentDecoded("%FF%FE"));  // not UTF-8
}

TEST(AttachmentMaterialize, LocalReferencesAndRefusalsWithTheirLines) {
    LogCapture log;
    FakeTokenProvider tokens;
    const QString inside = storedFile("a.png");
    testing_support::ScratchDir scratch;
    const QString outside = scratch.file("b.png");
    QFile(outside).open(QIODevice::WriteOnly);
    const QString missing = "file://" + QFileInfo(inside).absolutePath() + "/gone.png";
    const auto r = materialize({"", "", inside, outside, missing, "100%zz", "ftp://h/x", "relative.png"}, &tokens);
    EXPECT_EQ(r.paths, QStringList{inside});
    EXPECT_EQ(r.failures, (QList<Failure>{Failure::downloadFailed(outside), Failure::downloadFailed(missing),
                                          Failure::downloadFailed("100%zz"), Failure::downloadFailed("ftp://h/x"),
                                          Failure::downloadFailed("relative.png")}));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - unsupported attachment scheme for: " + outside));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - file URL missing on disk: " +
                             QFileInfo(inside).absolutePath() + "/gone.png"));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - invalid attachment reference: 100%zz"));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - unsupported attachment scheme for: ftp://h/x"));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - unsupported attachment scheme for: relative.png"));
    EXPECT_EQ(tokens.currentAsked, 0);
}

TEST(AttachmentMaterialize, EmptyListGivesEmptyLists) {
    LogCapture log;
    const auto r = materialize({}, nullptr);
    EXPECT_TRUE(r.paths.isEmpty());
    EXPECT_TRUE(r.failures.isEmpty());
    EXPECT_FALSE(log.contains("AttachmentManager"));
}

// ---- File names -----------------------------------------------------------------------------

TEST(AttachmentFilenames, SanitisingTable) {
    struct Case {
        std::optional<QString> name;
        std::optional<QString> mime;
        std::optional<QString> expected;
    };
    const QString longBase(190, QLatin1Char('b'));
    const QString twentyByteExtension(20, QLatin1Char('e'));
    const QList<Case> cases = {
        {"a/b:c.png", std::nullopt, "a_b_c.png"},
        {"  report.pdf \n", std::nullopt, "report.pdf"},
        {"  ..  ", std::nullopt, std::nullopt},
        {"  ..  ", "image/png", "attachment.png"},
        {".", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "image/jpeg", "attachment.jpeg"},
        {"photo", "image/png", "photo.png"},
        {"photo", "application/x-unknown", "photo"},
        {"photo.gif", "image/png", "photo.gif"},
        {"../../etc/passwd", std::nullopt, ".._.._etc_passwd"},
        {QString::fromUtf8("a\x00"
                           "b\r\nc\x1b.txt",
                           11),
         std::nullopt, "a_b__c_.txt"},
        {longBase + ".png", std::nullopt, QString(160, QLatin1Char('b')) + ".png"},
        {longBase + "." + twentyByteExtension, std::nullopt, QString(160, QLatin1Char('b'))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AttachmentManager::sanitizedFilename(c.name, c.mime), c.expected)
            << c.name.value_or("<none>").toStdString();
    }
    // Multi-byte characters that would overflow 160 bytes are skipped, later ones still tried.
    const QString mixed = QString(159, QLatin1Char('x')) + QString::fromUtf8("é") + "y" + QString(30, 'z') + ".txt";
    const auto cut = AttachmentManager::sanitizedFilename(mixed, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, QString(159, QLatin1Char('x')) + "y.txt");
}

TEST(AttachmentFilenames, ContentDispositionTable) {
    struct Case {
        std::optional<QString> value;
        std::optional<QString> expected;
    };
    const QList<Case> cases = {
        {std::nullopt, std::nullopt},
        {"attachment", std::nullopt},
        {"attachment; filename=plain.txt", "plain.txt"},
        {"attachment; filename=\"quoted name.pdf\"", "quoted name.pdf"},
        {"attachment; filename=first.txt; filename*=UTF-8''caf%C3%A9.txt", QString::fromUtf8("café.txt")},
        {"attachment; filename*=UTF-8''bad%zz.txt; filename=fallback.txt", "fallback.txt"},
        {"attachment; filename=a.txt; filename=b.txt", "b.txt"},
        {"attachment;\tFILENAME=Upper.TXT", "Upper.TXT"},
        {"attachment; filename*=direct%20name.txt", "direct name.txt"},
        {"attachment; filename=\"\"", std::nullopt},
        {";;;", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttachmentManager::filenameFromContentDisposition(c.value), c.expected)
            << c.value.value_or("<none>").toStdString();
}

TEST(AttachmentFilenames, SignedURLAnswerTable) {
    using R = std::optional<Resolution>;
    struct Case {
        QByteArray body;
        R expected;
    };
    const QList<Case> cases = {
        {R"({"url":"https://cdn.example.com/x?sig=1","filename":"a/b.png"})",
         Resolution::resolved(QUrl("https://cdn.example.com/x?sig=1"), QString("a_b.png"))},
        {R"({"url":"https://cdn.example.com/x","content_type":"image/png"})",
         Resolution::resolved(QUrl("https://cdn.example.com/x"), QString("attachment.png"))},
        {R"({"url":"https://cdn.example.com/x","filename":"doc","content_type":"application/pdf"})",
         Resolution::resolved(QUrl("https://cdn.example.com/x"), QString("doc.pdf"))},
        {R"({"url":"https://cdn.example.com/x","filename":7})",
         Resolution::resolved(QUrl("https://cdn.example.com/x"), std::nullopt)},
        {R"({"url":"http://cdn.example.com/x"})", std::nullopt},
        {R"({"url":"/relative/x"})", std::nullopt},
        {R"({"url":5})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {R"(["https://cdn.example.com/x"])", std::nullopt},
        {"<html>no</html>", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe{", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttachmentManager::parseSignedURLResponse(c.body), c.expected) << c.body.toStdString();
}

// ---- Plain downloads ------------------------------------------------------------------------

class AttachmentDownload : public ::testing::Test {
protected:
    HttpTestServer server;
    FakeTokenProvider tokens;
};

TEST_F(AttachmentDownload, StoresTheFileUnderItsNameInAFolderOfItsOwn) {
    LogCapture log;
    server.script("/media/photo.png", {ScriptedAnswer::with(200, "PNGDATA", "image/png")});
    const QString ref = server.url("/media/photo.png?token=secret123").toString();
    const auto first = materialize({ref}, &tokens);
    const auto second = materialize({ref}, &tokens);
    ASSERT_EQ(first.paths.size(), 1);
    ASSERT_EQ(second.paths.size(), 1);
    expectStoredInOwnFolder(first.paths[0], "photo.png");
    expectStoredInOwnFolder(second.paths[0], "photo.png");
    EXPECT_NE(first.paths[0], second.paths[0]);
    EXPECT_EQ(readFile(first.paths[0]), "PNGDATA");
    const auto request = server.requests("/media/photo.png").value(0);
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - downloading attachment: " +
                             server.url("/media/photo.png").toString()));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - downloaded to: " + first.paths[0]));
    EXPECT_FALSE(log.contains("secret123"));  // query strings never reach the log
    EXPECT_TRUE(attachment_test::filesBelow(attachment_test::downloadsFolder()).isEmpty());
}

TEST_F(AttachmentDownload, NamesFromTheURLAreCleanedAndStayInTheirFolder) {
    server.setFallback(ScriptedAnswer::with(200, "data", "text/plain"));
    testing_support::ScratchDir scratch;
    const QSet<QString> before = attachment_test::privateFiles();
    struct Case {
        QString path;
        QString expectedName;
    };
    const QList<Case> cases = {
        {"/..%252F..%252Fescaped.txt", ".._.._escaped.txt"},  // decoded once as a reference, once as a name
        {"/a/%2E%2E", ""},                                    // ".." gives no name: a UUID is drawn
        {"/x%250Ay%2500z.txt", "x_y_z.txt"},
        {"/", ""},
        {"/folder/report/", "report"},  // a trailing slash ends no component
        {"", ""},
    };
    for (const Case& c : cases) {
        const auto r = materialize({server.url(c.path).toString()}, &tokens);
        ASSERT_EQ(r.paths.size(), 1) << c.path.toStdString();
        const QFileInfo info(r.paths[0]);
        EXPECT_EQ(QFileInfo(info.absolutePath()).absolutePath(), QFileInfo(attachmentsDir()).canonicalFilePath());
        if (c.expectedName.isEmpty()) {
            EXPECT_FALSE(QUuid::fromString(info.fileName()).isNull()) << info.fileName().toStdString();
        } else {
            EXPECT_EQ(info.fileName(), c.expectedName);
        }
    }
    // Nothing landed beside the folder.
    for (const QString& f : attachment_test::privateFiles() - before)
        EXPECT_TRUE(f.startsWith(QFileInfo(attachmentsDir()).canonicalFilePath() + "/")) << f.toStdString();
}

TEST_F(AttachmentDownload, StatusOutsideSuccessFailsAndLeavesNothing) {
    LogCapture log;
    server.script("/missing.png", {ScriptedAnswer::with(404, "nope", "text/plain")});
    server.script("/cached.png", {ScriptedAnswer::with(304)});
    const QSet<QString> before = attachment_test::privateFiles();
    const QString missing = server.url("/missing.png").toString();
    const QString cached = server.url("/cached.png").toString();
    const auto r = materialize({missing, cached}, &tokens);
    EXPECT_TRUE(r.paths.isEmpty());
    EXPECT_EQ(r.failures, (QList<Failure>{Failure::downloadFailed(missing), Failure::downloadFailed(cached)}));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - HTTP 404 for " + missing +
                             QString::fromUtf8(" — treating as download failure")));
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - HTTP 304 for " + cached));
    EXPECT_EQ(attachment_test::privateFiles(), before);
}

TEST_F(AttachmentDownload, FollowsABoundedNumberOfRedirects) {
    server.script("/start", {ScriptedAnswer::redirect(302, server.url("/final/pic.jpg"))});
    server.script("/final/pic.jpg", {ScriptedAnswer::with(200, "JPEG", "image/jpeg")});
    server.script("/loop", {ScriptedAnswer::redirect(302, server.url("/loop"))});
    auto options = optionsFor();
    options.tuning.maxDownloadRedirects = 3;
    const auto r = materialize({server.url("/start").toString()}, &tokens, options);
    ASSERT_EQ(r.paths.size(), 1);
    EXPECT_EQ(readFile(r.paths[0]), "JPEG");
    expectStoredInOwnFolder(r.paths[0], "start");  // named by the URL asked for

    LogCapture log;
    const QSet<QString> before = attachment_test::privateFiles();
    const auto loop = materialize({server.url("/loop").toString()}, &tokens, options);
    EXPECT_TRUE(loop.paths.isEmpty());
    EXPECT_EQ(loop.failures.size(), 1);
    // Three redirects: four requests (Qt may resend one on a connection the server just closed).
    EXPECT_GE(server.hits("/loop"), 4);
    EXPECT_LE(server.hits("/loop"), 8);
    // The last redirect is the answer: an HTTP failure.
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - HTTP 302 for " + server.url("/loop").toString()))
        << log.text().toStdString();
    EXPECT_EQ(attachment_test::privateFiles(), before);
}

TEST_F(AttachmentDownload, ServersThatStallOrNeverStopEndInFailureWithNothingLeft) {
    server.script("/hang", {ScriptedAnswer::hanging()});
    server.script("/stall", {ScriptedAnswer::headersOnly(200, "image/png")});
    server.script("/endless", {ScriptedAnswer::endlessBody(QByteArray(8192, 'x'), std::chrono::milliseconds(5))});
    server.script("/trickle", {ScriptedAnswer::endlessBody("x", std::chrono::milliseconds(100))});
    server.script("/cut", {ScriptedAnswer::cutOffAfter("partial", 100000, "image/png")});
    auto options = optionsFor();
    options.tuning.maxDownloadBytes = 64 * 1024;
    const QSet<QString> before = attachment_test::privateFiles();
    for (const QString path : {"/hang", "/stall", "/endless", "/trickle", "/cut"}) {
        LogCapture log;
        const QString ref = server.url(path).toString();
        const auto r = materialize({ref}, &tokens, options);
        EXPECT_TRUE(r.paths.isEmpty()) << path.toStdString();
        EXPECT_EQ(r.failures, QList<Failure>{Failure::downloadFailed(ref)}) << path.toStdString();
        EXPECT_TRUE(log.contains("AttachmentManager.materialize() - download failed for " + ref + ": "))
            << path.toStdString();
    }
    EXPECT_EQ(attachment_test::privateFiles(), before);
}

TEST_F(AttachmentDownload, DeclaredLengthAboveTheCapIsRefusedAtOnce) {
    LogCapture log;
    ScriptedAnswer big = ScriptedAnswer::cutOffAfter("", 10'000'000, "image/png");
    server.script("/big", {big});
    auto options = optionsFor();
    options.tuning.maxDownloadBytes = 1000;
    const QString ref = server.url("/big").toString();
    const auto r = materialize({ref}, &tokens, options);
    EXPECT_EQ(r.failures, QList<Failure>{Failure::downloadFailed(ref)});
    EXPECT_TRUE(log.contains("larger than 1000 bytes"));
}

// ---- Secure CRM files -----------------------------------------------------------------------

class SecureAttachment : public ::testing::Test {
protected:
    HttpTestServer crm{HttpTestServer::Transport::tls};
    FakeTokenProvider tokens;
    AttachmentManager::Options options = optionsFor(QStringLiteral("127.0.0.1"));

    QString ref(const QString& id) { return crm.url("/files/d/" + id).toString(); }
    Resolution resolve(const QString& id) {
        return testing_support::await(AttachmentManager::resolveSecureAttachment(QUrl(ref(id)), &tokens, options));
    }
    QByteArray authorization(int index, const QString& path) {
        return crm.requests(path).value(index).header("Authorization").value_or("<none>");
    }
};

TEST_F(SecureAttachment, NoTokenMeansNoRequest) {
    LogCapture log;
    const auto r = materialize({ref("abc")}, &tokens, options);
    EXPECT_EQ(r.failures, QList<Failure>{Failure::secureAttachmentFailed(ref("abc"))});
    EXPECT_EQ(crm.requests().size(), 0);
    EXPECT_TRUE(
        log.contains("AttachmentManager.resolveSecureAttachment() - no CRM OAuth token; can't fetch " + ref("abc")));
}

TEST_F(SecureAttachment, SignedURLIsDownloadedWithoutTheTokenAndNeverLogsItsQuery) {
    LogCapture log;
    tokens.current = "tok-1";
    const QUrl signedURL = crm.url("/signed/blob?X-Signature=verysecret");
    crm.script("/files/d/abc",
               {ScriptedAnswer::json(200, R"({"url":")" + signedURL.toEncoded() +
                                              R"(","filename":"Quarterly","content_type":"application/pdf"})")});
    crm.script("/signed/blob", {ScriptedAnswer::with(200, "%PDF-1.4", "application/pdf")});
    const auto r = materialize({ref("abc")}, &tokens, options);
    ASSERT_EQ(r.paths.size(), 1);
    expectStoredInOwnFolder(r.paths[0], "Quarterly.pdf");
    EXPECT_EQ(readFile(r.paths[0]), "%PDF-1.4");
    EXPECT_EQ(authorization(0, "/files/d/abc"), "Bearer tok-1");
    EXPECT_EQ(crm.requests("/files/d/abc").value(0).header("Accept"), QByteArray("application/json"));
    EXPECT_FALSE(crm.requests("/signed/blob").value(0).header("Authorization"));
    EXPECT_EQ(crm.requests("/signed/blob").value(0).query, "X-Signature=verysecret");
    EXPECT_FALSE(log.contains("verysecret"));
    EXPECT_FALSE(log.contains("tok-1"));
}

TEST_F(SecureAttachment, FailedSignedURLDownloadIsASecureFailure) {
    LogCapture log;
    tokens.current = "tok-1";
    const QUrl signedURL = crm.url("/signed/gone?X-Signature=verysecret");
    crm.script("/files/d/gone", {ScriptedAnswer::json(200, R"({"url":")" + signedURL.toEncoded() + R"("})")});
    crm.script("/signed/gone", {ScriptedAnswer::with(404, "expired", "text/plain")});
    const QSet<QString> before = attachment_test::privateFiles();
    const auto r = materialize({ref("gone")}, &tokens, options);
    EXPECT_TRUE(r.paths.isEmpty());
    EXPECT_EQ(r.failures, QList<Failure>{Failure::secureAttachmentFailed(ref("gone"))});
    EXPECT_EQ(crm.hits("/signed/gone"), 1);
    EXPECT_TRUE(log.contains("AttachmentManager.materialize() - HTTP 404 for " + crm.url("/signed/gone").toString() +
                             QString::fromUtf8(" — treating as download failure")));
    EXPECT_FALSE(log.contains("verysecret"));
    EXPECT_EQ(attachment_test::privateFiles(), before);
}

TEST_F(SecureAttachment, TokenCases) {
    struct Case {
        const char* name;
        std::optional<OAuthTokenRefresh> refresh;  // none: no answer
        QList<ScriptedAnswer> answers;
        Resolution::Kind expected;
        int requests;
        QString line;
    };
    const QByteArray fileBody = "file bytes";
    const QList<Case> cases = {
        {"first answer serves",
         std::nullopt,
         {ScriptedAnswer::with(200, fileBody, "image/png")},
         Resolution::Kind::downloaded,
         1,
         "answered with the file itself (image/png)"},
        {"401 then no answer",
         std::nullopt,
         {ScriptedAnswer::with(401)},
         Resolution::Kind::failed,
         1,
         " and the token refresh got no answer"},
        {"401 then the same token",
         OAuthTokenRefresh::withToken("old"),
         {ScriptedAnswer::with(401)},
         Resolution::Kind::unauthorized,
         1,
         ": the location token lacks files.readonly; reauthorize Tidewire in the CRM"},
        {"401 then a token error",
         OAuthTokenRefresh::failedWithError(),
         {ScriptedAnswer::with(401)},
         Resolution::Kind::failed,
         1,
         " and the token refresh got no answer"},
        {"401 then a new token that works",
         OAuthTokenRefresh::withToken("new"),
         {ScriptedAnswer::with(401), ScriptedAnswer::with(200, fileBody, "image/png")},
         Resolution::Kind::downloaded,
         2,
         "answered with the file itself"},
        {"401 twice",
         OAuthTokenRefresh::withToken("new"),
         {ScriptedAnswer::with(401)},
         Resolution::Kind::unauthorized,
         2,
         " with a refreshed token: the location token lacks files.readonly; reauthorize Tidewire in the CRM"},
        {"500", std::nullopt, {ScriptedAnswer::with(500)}, Resolution::Kind::failed, 1, "HTTP 500 for "},
    };
    int n = 0;
    for (const Case& c : cases) {
        LogCapture log;
        const QString id = QStringLiteral("id%1").arg(n++);
        tokens = FakeTokenProvider();
        tokens.current = "old";
        if (c.refresh) tokens.refreshes.push_back(*c.refresh);
        crm.script("/files/d/" + id, c.answers);
        const Resolution r = resolve(id);
        EXPECT_EQ(r.kind, c.expected) << c.name;
        EXPECT_EQ(crm.hits("/files/d/" + id), c.requests) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text().toStdString();
        EXPECT_EQ(authorization(0, "/files/d/" + id), "Bearer old") << c.name;
        if (c.requests == 2) {
            EXPECT_EQ(authorization(1, "/files/d/" + id), "Bearer new") << c.name;
        }
    }
}

TEST_F(SecureAttachment, UnauthorizedShortCutsLaterSecureReferencesOnly) {
    HttpTestServer plain;
    plain.script("/c.png", {ScriptedAnswer::with(200, "C", "image/png")});
    tokens.current = "old";
    tokens.refreshes.push_back(OAuthTokenRefresh::withToken("old"));
    crm.script("/files/d/a", {ScriptedAnswer::with(401)});
    crm.script("/files/d/b", {ScriptedAnswer::with(200, "B", "image/png")});
    const QString c = plain.url("/c.png").toString();
    const auto r = materialize({ref("a"), ref("b"), c}, &tokens, options);
    EXPECT_EQ(r.failures, (QList<Failure>{Failure::secureAttachmentUnauthorized(ref("a")),
                                          Failure::secureAttachmentUnauthorized(ref("b"))}));
    ASSERT_EQ(r.paths.size(), 1);
    EXPECT_EQ(readFile(r.paths[0]), "C");
    EXPECT_EQ(crm.hits("/files/d/a"), 1);
    EXPECT_EQ(crm.hits("/files/d/b"), 0);
    EXPECT_EQ(tokens.currentAsked, 1);
    EXPECT_EQ(tokens.refreshAsked, 1);
}

TEST_F(SecureAttachment, RedirectsAreNeverFollowed) {
    HttpTestServer elsewhere{HttpTestServer::Transport::tls};
    elsewhere.setFallback(ScriptedAnswer::with(200, "stolen", "text/plain"));
    tokens.current = "tok";
    for (const int status : {301, 302, 307, 308}) {
        LogCapture log;
        const QString id = QStringLiteral("r%1").arg(status);
        crm.script("/files/d/" + id, {ScriptedAnswer::redirect(status, elsewhere.url("/catch"))});
        const QSet<QString> before = attachment_test::privateFiles();
        const auto r = materialize({ref(id)}, &tokens, options);
        EXPECT_EQ(r.failures, QList<Failure>{Failure::secureAttachmentFailed(ref(id))});
        EXPECT_TRUE(log.contains("AttachmentManager.requestSecureAttachment() - HTTP " + QString::number(status) +
                                 " for " + ref(id)))
            << log.text().toStdString();
        EXPECT_EQ(attachment_test::privateFiles(), before);
    }
    EXPECT_EQ(elsewhere.requests().size(), 0);
}

TEST_F(SecureAttachment, PlainHttpOnTheCRMDomainFailsWithoutARequest) {
    LogCapture log;
    HttpTestServer plain;
    tokens.current = "tok";
    const QString insecure = plain.url("/files/d/abc").toString();
    const auto r = materialize({insecure}, &tokens, options);
    EXPECT_EQ(r.failures, QList<Failure>{Failure::secureAttachmentFailed(insecure)});
    EXPECT_EQ(plain.requests().size(), 0);
    EXPECT_EQ(tokens.currentAsked, 0);
    // A token that would break its header line is never sent.
    tokens.current = "tok\r\nX-Injected: 1";
    const QString secure = crm.url("/files/d/abc").toString();
    EXPECT_EQ(materialize({secure}, &tokens, options).failures,
              QList<Failure>{Failure::secureAttachmentFailed(secure)});
    EXPECT_EQ(crm.requests().size(), 0);
    // Asked directly, the request refuses plain http too.
    const auto direct =
        testing_support::await(AttachmentManager::requestSecureAttachment(QUrl(insecure), "tok", options));
    EXPECT_EQ(direct.kind, Resolution::Kind::failed);
    EXPECT_EQ(plain.requests().size(), 0);
}

TEST_F(SecureAttachment, ProbeLimitDecidesWhetherAnAnswerIsRead) {
    tokens.current = "tok";
    const QByteArray signedDoc = R"({"url":"https://cdn.example.com/signed/x.png"})";
    QByteArray bigJSON = R"({"url":"https://cdn.example.com/signed/big.png","pad":")" + QByteArray(70'000, 'p') + "\"}";
    QByteArray bigImageThatLooksLikeJSON = signedDoc + QByteArray(70'000, ' ');
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        Resolution::Kind expected;
        QString storedName;  // downloaded: the stored file's name ("*": a UUID)
    };
    const QList<Case> cases = {
        {"70,000-byte image is stored unread", ScriptedAnswer::with(200, bigImageThatLooksLikeJSON, "image/png"),
         Resolution::Kind::downloaded, "attachment.png"},
        {"65,536 bytes are still read",
         ScriptedAnswer::with(200, signedDoc + QByteArray(65'536 - signedDoc.size(), ' '), "image/png"),
         Resolution::Kind::resolved,
         {}},
        {"1,000-byte image is read and stored", ScriptedAnswer::with(200, QByteArray(1000, 'i'), "image/png"),
         Resolution::Kind::downloaded, "attachment.png"},
        {"plain-text JSON with a url resolves",
         ScriptedAnswer::with(200, signedDoc, "text/plain"),
         Resolution::Kind::resolved,
         {}},
        {"large JSON is still parsed",
         ScriptedAnswer::with(200, bigJSON, "application/json; charset=utf-8"),
         Resolution::Kind::resolved,
         {}},
        {"JSON without url fails", ScriptedAnswer::json(200, R"({"error":"none"})"), Resolution::Kind::failed, {}},
        {"JSON with an http url fails",
         ScriptedAnswer::json(200, R"({"url":"http://cdn.example.com/x"})"),
         Resolution::Kind::failed,
         {}},
        {"HTML page is a file", ScriptedAnswer::with(200, "<html></html>", "text/html"), Resolution::Kind::downloaded,
         "attachment.html"},
        {"no type, no name: a UUID", ScriptedAnswer::with(200, "raw"), Resolution::Kind::downloaded, "*"},
        {"asset header decoded",
         ScriptedAnswer::with(200, "x", "image/png").header("X-Asset-Filename", "my%20photo.png"),
         Resolution::Kind::downloaded, "my photo.png"},
        {"asset header with a bad escape falls back",
         ScriptedAnswer::with(200, "x", "image/png")
             .header("X-Asset-Filename", "bad%zz.png")
             .header("Content-Disposition", "attachment; filename=\"from-cd.png\""),
         Resolution::Kind::downloaded, "from-cd.png"},
        {"traversal in the disposition is cleaned",
         ScriptedAnswer::with(200, "x", "image/png").header("content-disposition", "attachment; filename=../../x.png"),
         Resolution::Kind::downloaded, ".._.._x.png"},
    };
    int n = 0;
    for (const Case& c : cases) {
        LogCapture log;
        const QString id = QStringLiteral("p%1").arg(n++);
        crm.script("/files/d/" + id, {c.answer});
        const QSet<QString> before = attachment_test::privateFiles();
        const Resolution r = resolve(id);
        EXPECT_EQ(r.kind, c.expected) << c.name << "\n" << log.text().toStdString();
        if (c.expected == Resolution::Kind::downloaded) {
            const QString name = QFileInfo(r.path).fileName();
            if (c.storedName == "*") {
                EXPECT_FALSE(QUuid::fromString(name).isNull()) << c.name << " " << name.toStdString();
            } else {
                EXPECT_EQ(name, c.storedName) << c.name;
            }
            EXPECT_EQ(readFile(r.path), c.answer.body) << c.name;
            EXPECT_EQ(attachment_test::privateFiles() - before, QSet<QString>{QFileInfo(r.path).canonicalFilePath()})
                << c.name;
        } else {
            EXPECT_EQ(attachment_test::privateFiles(), before) << c.name;  // temporary file removed
        }
        if (c.expected == Resolution::Kind::failed) {
            EXPECT_TRUE(
                log.contains("AttachmentManager.requestSecureAttachment() - no signed url in response for " + ref(id)))
                << c.name;
        }
    }
}

TEST_F(SecureAttachment, AnswersThatStallOrOverflowFail) {
    tokens.current = "tok";
    options.tuning.maxDownloadBytes = 32 * 1024;
    crm.script("/files/d/hang", {ScriptedAnswer::hanging()});
    crm.script("/files/d/endless", {ScriptedAnswer::endlessBody(QByteArray(4096, 'e'), std::chrono::milliseconds(5))});
    crm.script("/files/d/cut", {ScriptedAnswer::cutOffAfter("{\"url\":", 5000, "application/json")});
    const QSet<QString> before = attachment_test::privateFiles();
    for (const QString id : {"hang", "endless", "cut"}) {
        LogCapture log;
        EXPECT_EQ(resolve(id).kind, Resolution::Kind::failed) << id.toStdString();
        EXPECT_TRUE(log.contains("AttachmentManager.requestSecureAttachment() - request failed for " + ref(id) + ": "))
            << id.toStdString();
    }
    EXPECT_EQ(attachment_test::privateFiles(), before);
}

TEST(AttachmentFolder, IsPrivateAndReplacesAStrayFile) {
    const QString dir = AttachmentManager::attachmentsDirectory();
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_TRUE(dir.startsWith(platform::paths::privateTemporaryDirectory({}) + "/"));
    EXPECT_EQ(QFileInfo(dir).fileName(), "tidewire-attachments");
    EXPECT_EQ(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    // A stray file in its place is replaced by the folder.
    QDir(dir).removeRecursively();
    QFile stray(dir);
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    EXPECT_EQ(AttachmentManager::attachmentsDirectory(), dir);
    EXPECT_TRUE(QFileInfo(dir).isDir());
}
