// The updater of this build over local appcasts and over https from a server on 127.0.0.1, the
// login item entry and the clean-up of an older installation, on real files and real processes.

#include "app/appcast_updater.h"
#include "app/login_item_helper.h"
#include "app/old_installation_cleanup.h"
#include "app/update_signature.h"
#include "app/upkeep_delegates.h"
#include "platform/user_defaults.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"
#include "tests/app/shell_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;
using testing_support::HttpTestServer;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using testing_support::ScriptedAnswer;
using testing_support::waitUntil;

namespace {

// An Ed25519 key pair made for the test.
struct TestKey {
    TestKey() {
        // The generated key does not depend on the context that made it, so the context is freed
        // here and the key in the destructor.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // len goes in as the room in the buffer and comes out as the bytes written. A raw Ed25519
        // public key is 32 bytes, so the buffer gets its size before the call.
        size_t len = 32;
        publicKey.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &len);
    }
    ~TestKey() { EVP_PKEY_free(key); }
    // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
    // through a single EVP_DigestSign call; the update calls for piecewise signing do not work
    // with this key type. The result is the raw 64-byte signature, which appcast() turns into
    // Base64 for the feed.
    QByteArray sign(const QByteArray& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        QByteArray sig(64, 0);
        size_t len = 64;
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    // Owned by this struct. It has to start as null: EVP_PKEY_keygen allocates a new key when it
    // finds a null pointer here.
    EVP_PKEY* key = nullptr;
    QByteArray publicKey;
};

// Makes the parent folders first, so a test can name bin/tidewire in an empty scratch folder.
// WriteOnly truncates a file that is already there. The ASSERT leaves this function alone, which
// has to return void for it; the calling test records the failure and goes on.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A file that cannot be opened reads as empty. The callers compare with non-empty contents, so a
// missing file still fails their check.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers the updater's questions without stepping in (no postponed relaunch, no prompt, no choice
// of its own among the items) and keeps what it is told for the test to compare.
struct RecordingDelegate : UpdaterDelegate {
    bool shouldPostponeRelaunch(Updater&, const UpdateItem&, std::function<void()>) override { return false; }
    bool shouldPromptForPermissionToCheck(Updater&) override { return false; }
    void didFinishLoadingFeed(Updater&, const QList<UpdateItem>& items) override { loaded = int(items.size()); }
    void didNotFindUpdate(Updater&, const QString& why) override { notFound << why; }
    std::optional<UpdateItem> bestValidUpdate(Updater&, const QList<UpdateItem>&) override { return std::nullopt; }
    // Keeps the callback instead of running it, so a test can look at the disk between the
    // announcement and the installation.
    bool willInstallUpdateOnQuit(Updater&, const UpdateItem& item, std::function<void()> now) override {
        announced = item;
        installNow = std::move(now);
        return true;
    }
    // -1 tells a feed that was not loaded from one that loaded with 0 items.
    int loaded = -1;
    // A list rather than one string, so that a reason reported twice shows up as a second entry.
    QStringList notFound;
    std::optional<UpdateItem> announced;
    std::function<void()> installNow;
};

}  // namespace

TEST(UpdateSignatureTest, OnlyTheKeysSignatureOverTheSameBytesPasses) {
    TestKey key, other;
    const QByteArray data = "archive bytes";
    EXPECT_TRUE(update_signature::verify(data, key.sign(data), key.publicKey));
    EXPECT_FALSE(update_signature::verify(data + "x", key.sign(data), key.publicKey));
    EXPECT_FALSE(update_signature::verify(data, other.sign(data), key.publicKey));
    // 64 zero bytes have the length of a real signature, so length alone cannot turn them down;
    // the 10 bytes on the next line cover the wrong length.
    EXPECT_FALSE(update_signature::verify(data, QByteArray(64, 0), key.publicKey));
    EXPECT_FALSE(update_signature::verify(data, key.sign(data).left(10), key.publicKey));
    EXPECT_EQ(update_signature::releasePublicKey().size(), 32);
}

TEST(AppcastUpdaterTest, FeedVersionsAndURLs) {
    // Components compare as numbers: as text 1.10 would sort before 1.9, but 10 is greater than 9.
    // A missing component counts as 0, so 2 equals 2.0, and 1 is older than 1.0.1 because the last
    // 0 is less than 1.
    EXPECT_GT(AppcastUpdater::compareVersions("1.10", "1.9"), 0);
    EXPECT_EQ(AppcastUpdater::compareVersions("2", "2.0"), 0);
    EXPECT_LT(AppcastUpdater::compareVersions("1", "1.0.1"), 0);
    EXPECT_TRUE(AppcastUpdater::isAllowedURL(QUrl("https://updates.example/a")));
    EXPECT_TRUE(AppcastUpdater::isAllowedURL(QUrl::fromLocalFile("/tmp/a")));
    EXPECT_FALSE(AppcastUpdater::isAllowedURL(QUrl("http://updates.example/a")));
    EXPECT_FALSE(AppcastUpdater::isAllowedURL(QUrl("ftp://updates.example/a")));
    // A file URL that names a host points at another machine, so it does not pass as a local path
    // the way the one from fromLocalFile() does.
    EXPECT_FALSE(AppcastUpdater::isAllowedURL(QUrl("file://otherhost/tmp/a")));
    // The second item has neither a version nor an archive. It is dropped without spoiling the
    // feed, so two item elements give a list of 1.
    const auto items = AppcastUpdater::parseFeed(
        "<appcast><item version=\"3\" displayVersion=\"0.3.0\"><archive url=\"https://u.example/t\" length=\"9\" "
        "ed25519Signature=\"AAAA\"/></item><item displayVersion=\"x\"/></appcast>");
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1);
    EXPECT_EQ(items->front().displayVersionString, "0.3.0");
    // A foreign root element and XML that breaks off both give no list at all, not an empty one,
    // so a caller can tell a bad feed from a feed without items.
    EXPECT_FALSE(AppcastUpdater::parseFeed("<rss/>").has_value());
    EXPECT_FALSE(AppcastUpdater::parseFeed("<appcast><item").has_value());
}

class AppcastUpdaterInstallTest : public ::testing::Test {
public:
    // The installed build poses as version 1, so a feed with 2 is newer and a feed with 1 is not.
    // The install path lies in the scratch folder and relaunch merely counts, so an installation
    // neither replaces nor restarts the test program. The public key belongs to the fixture's key,
    // so whatever that key signs can pass.
    AppcastUpdater::Options options(const QString& feed) {
        AppcastUpdater::Options o;
        o.feedURL = QUrl::fromLocalFile(feed);
        o.publicKey = key.publicKey;
        o.currentVersion = "1";
        o.installPath = dir.file("bin/tidewire");
        o.relaunch = [this] { ++relaunches; };
        return o;
    }
    // The version fills two places: 2 gives version 2 and displayVersion 0.2.0, the text seen in
    // alerts and log lines. All three values go into one arg() call, because chained calls could
    // take a percent sequence inside the encoded URL for a placeholder. No length attribute is
    // written, so the feed gives the updater no size to hold the archive against.
    static QByteArray appcast(const QString& version, const QUrl& archive, const QByteArray& signature) {
        return QStringLiteral(
                   "<appcast><item version=\"%1\" displayVersion=\"0.%1.0\"><archive url=\"%2\" "
                   "ed25519Signature=\"%3\"/></item></appcast>")
            .arg(version, archive.toString(QUrl::FullyEncoded), QString::fromLatin1(signature.toBase64()))
            .toUtf8();
    }
    // Each call overwrites the same appcast.xml, so a test with several cases has to write the
    // feed of a case before it starts that case's check.
    QString feed(const QString& version, const QUrl& archive, const QByteArray& signature) {
        const QString path = dir.file("appcast.xml");
        writeFile(path, appcast(version, archive, signature));
        return path;
    }
    ScratchDir dir;
    TestKey key;
    RecordingDelegate delegate;
    int relaunches = 0;
};

TEST_F(AppcastUpdaterInstallTest, SignedNewerArchiveIsAnnouncedAndInstalledOverTheExecutable) {
    writeFile(dir.file("bin/tidewire"), "old build");
    // The archive is the executable itself, not a packed file, so the same bytes serve as the
    // signed data, the download and the expected contents after installation.
    const QByteArray archive = "new build";
    writeFile(dir.file("new"), archive);
    AppcastUpdater updater(&delegate, nullptr,
                           options(feed("2", QUrl::fromLocalFile(dir.file("new")), key.sign(archive))));
    updater.start();
    updater.checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return delegate.announced.has_value(); }, 10s));
    EXPECT_EQ(delegate.loaded, 1);
    EXPECT_EQ(delegate.announced->displayVersionString, "0.2.0");
    EXPECT_EQ(readFile(dir.file("bin/tidewire")), "old build");  // nothing installed before it is asked for
    delegate.installNow();
    // Waiting for the relaunch is what makes the read below sound: the updater has to have put the
    // new file in place before it asks for a relaunch.
    ASSERT_TRUE(waitUntil([&] { return relaunches == 1; }, 5s));
    EXPECT_EQ(readFile(dir.file("bin/tidewire")), archive);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("bin/tidewire")).constData(), &st), 0);
    // The archive was written as a plain data file without execute bits, so 0755 must come from
    // the installation. The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AppcastUpdaterInstallTest, BadSignatureOlderVersionAndPlainHttpAreRefused) {
    writeFile(dir.file("bin/tidewire"), "old build");
    writeFile(dir.file("new"), "new build");
    struct Case {
        const char* name;
        QString version;
        QUrl url;
        QByteArray signature;
        // An item turned down while the feed is sifted, for its version or its URL, counts as no
        // update and is reported. One refused after its download had been found, so
        // didNotFindUpdate() stays silent.
        bool reportsNotFound;
    };
    // The first signature is a genuine one by the right key over other bytes, so the key matches
    // and the contents do not. The other two cases sign the right bytes, so the version or the URL
    // is the one reason left to refuse them.
    const Case cases[] = {
        {"signature of other bytes", "2", QUrl::fromLocalFile(dir.file("new")), key.sign("tampered"), false},
        {"same version", "1", QUrl::fromLocalFile(dir.file("new")), key.sign("new build"), true},
        {"plain http archive", "2", QUrl("http://127.0.0.1:9/new"), key.sign("new build"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDelegate d;
        AppcastUpdater updater(&d, nullptr, options(feed(c.version, c.url, c.signature)));
        updater.start();
        updater.checkForUpdatesInBackground();
        // Nothing is announced in these cases, so the end of the session is the event to wait for.
        // The session has to be in progress when checkForUpdatesInBackground() returns, or the
        // wait would end at once and the checks below would look too early.
        ASSERT_TRUE(waitUntil([&] { return !updater.sessionInProgress(); }, 10s));
        EXPECT_FALSE(d.announced.has_value());
        EXPECT_EQ(!d.notFound.isEmpty(), c.reportsNotFound);
        EXPECT_TRUE(updater.stagedArchivePath().isEmpty());
        EXPECT_EQ(readFile(dir.file("bin/tidewire")), "old build");
    }
    RecordingDelegate d;
    // options() wants a path, but the feed URL is replaced on the next line, so the file x need
    // not exist.
    AppcastUpdater::Options o = options(dir.file("x"));
    o.feedURL = QUrl("http://127.0.0.1:9/appcast.xml");
    AppcastUpdater updater(&d, nullptr, o);
    updater.start();
    updater.checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return !d.notFound.isEmpty(); }, 5s));
    EXPECT_TRUE(d.notFound.front().startsWith("Refused URL"));
}

// A check the user started that finds a newer update it does not install says why, in a window;
// the same outcome of a background check is only logged.
TEST_F(AppcastUpdaterInstallTest, UserStartedCheckSaysWhyAFoundUpdateIsNotInstalled) {
    // Unlike the other install tests, this one runs the updater with UpkeepUpdaterDelegate, so
    // what is checked is the window a user would see.
    writeFile(dir.file("bin/tidewire"), "old build");
    writeFile(dir.file("new"), "new build");
    struct Case {
        const char* name;
        QUrl url;
        QByteArray signature;
        bool userStarted;
        QString reason;  // empty: no window
    };
    const Case cases[] = {
        {"bad signature, user", QUrl::fromLocalFile(dir.file("new")), key.sign("tampered"), true,
         "Tidewire 0.2.0 was found, but it was refused: its signature is not valid, so it may not come from us."},
        {"download fails, user", QUrl::fromLocalFile(dir.file("missing")), key.sign("new build"), true,
         "Tidewire 0.2.0 was found, but its download failed: Cannot read " + dir.file("missing")},
        {"bad signature, background", QUrl::fromLocalFile(dir.file("new")), key.sign("tampered"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new delegate for each case, so that neither the alert nor the flag of one case can be
        // taken for the next one's.
        UpkeepUpdaterDelegate upkeep;
        AppcastUpdater updater(&upkeep, nullptr, options(feed("2", c.url, c.signature)));
        updater.start();
        if (c.userStarted) {
            // This flag marks the check as the user's. It is set before the check starts, so it is
            // in place whenever the outcome arrives, and it must be down again once the alert is
            // up.
            upkeep.userDidClickCheckForUpdateButton = true;
            updater.checkForUpdates();
        } else {
            updater.checkForUpdatesInBackground();
        }
        ASSERT_TRUE(waitUntil([&] { return !updater.sessionInProgress(); }, 10s));
        // The event loop gets another 50 ms, so an alert shown just after the session ends is
        // still seen, and the null check of the background case does not pass merely by looking
        // too early.
        testing_support::spinFor(50ms);
        if (c.reason.isEmpty()) {
            EXPECT_EQ(upkeep.problemAlert(), nullptr);
            continue;
        }
        QMessageBox* box = upkeep.problemAlert();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(box->text(), "The update could not be installed");
        // Just the start is compared, so the alert may go on with further text; the whole text is
        // printed on failure.
        EXPECT_TRUE(box->informativeText().startsWith(c.reason)) << box->informativeText().toStdString();
        EXPECT_FALSE(upkeep.userDidClickCheckForUpdateButton);
        EXPECT_EQ(readFile(dir.file("bin/tidewire")), "old build");
        // The pointer difference is the index of the case, so the two user cases write
        // update_refused_0 and update_refused_1. The background case has left the loop body before
        // this line.
        shell_test::saveScreenshot(box, QStringLiteral("update_refused_%1").arg(&c - cases));
        box->close();
    }
}

// The feed and the archive come over https from a server whose certificate only the test's CA
// vouches for; a plain http server beside it offers the same feed and archive to anything that
// would follow a redirect there.
class AppcastUpdaterHttpsTest : public AppcastUpdaterInstallTest {
public:
    // Members are initialised in the order of their declaration, after the base class. archiveURL
    // needs server, and signature needs the base's key and archive, so server and archive must
    // stay declared above those two.
    AppcastUpdaterHttpsTest() : archiveURL(server.url("/tidewire-0.2.0")), signature(key.sign(archive)) {
        writeFile(dir.file("bin/tidewire"), "old build");
        plain.script("/appcast.xml",
                     {ScriptedAnswer::with(200, appcast("2", plain.url("/tidewire-0.2.0"), signature))});
        // This copy of the archive matches the valid signature, so the signature check would not
        // stop an updater that followed a redirect to it. What tells is plain.requests(), which
        // the tests expect to be empty.
        plain.script("/tidewire-0.2.0", {ScriptedAnswer::with(200, archive)});
    }
    AppcastUpdater::Options httpsOptions() {
        AppcastUpdater::Options o = options(dir.file("unused"));
        o.feedURL = server.url("/appcast.xml");
        // Makes the updater accept the certificate of the test server. A case that resets this
        // field gets the failure of an unknown CA.
        o.tls = HttpTestServer::clientTLS();
        return o;
    }
    // Names the archive on the https server, whereas the feed on the plain server names the plain
    // http one.
    ScriptedAnswer goodFeed() const { return ScriptedAnswer::with(200, appcast("2", archiveURL, signature)); }
    HttpTestServer server{HttpTestServer::Transport::tls};
    HttpTestServer plain{HttpTestServer::Transport::plain};
    // 10 bytes repeated 4096 times make 40960 bytes, so the cases that cut the archive in half
    // send 20480.
    const QByteArray archive = QByteArray("new build ").repeated(4096);
    const QUrl archiveURL;
    const QByteArray signature;
};

TEST_F(AppcastUpdaterHttpsTest, SignedNewerArchiveIsDownloadedVerifiedAndInstalled) {
    server.script("/appcast.xml", {goodFeed()});
    server.script("/tidewire-0.2.0", {ScriptedAnswer::with(200, archive, "application/octet-stream")});
    AppcastUpdater updater(&delegate, nullptr, httpsOptions());
    updater.start();
    updater.checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return delegate.announced.has_value(); }, 10s));
    EXPECT_TRUE(delegate.notFound.isEmpty());
    EXPECT_EQ(delegate.announced->archiveURL, archiveURL);
    // One request for each path: neither the announcement nor the verification fetches anything a
    // second time.
    EXPECT_EQ(server.hits("/appcast.xml"), 1);
    EXPECT_EQ(server.hits("/tidewire-0.2.0"), 1);
    // At this point the verified download sits in its staging place while the executable is still
    // the old one; installNow() is what brings the two together.
    EXPECT_EQ(readFile(updater.stagedArchivePath()), archive);
    EXPECT_EQ(readFile(dir.file("bin/tidewire")), "old build");
    delegate.installNow();
    ASSERT_TRUE(waitUntil([&] { return relaunches == 1; }, 5s));
    EXPECT_EQ(readFile(dir.file("bin/tidewire")), archive);
    EXPECT_TRUE(plain.requests().isEmpty());
}

TEST_F(AppcastUpdaterHttpsTest, RedirectsFailedAnswersAndCutArchivesGiveNoUpdate) {
    // The targets of the redirects within https hold a good feed and a good archive, so following
    // one would end in an update and fail the case.
    server.script("/moved.xml", {goodFeed()});
    server.script("/moved-archive", {ScriptedAnswer::with(200, archive)});
    const QString feedURL = server.url("/appcast.xml").toString();
    const QString archiveFailed = "AppcastUpdater.runCheck() - Download of " + archiveURL.toString() + " failed";
    // Each case fills exactly one of notFound and logged. A failure at the feed is told to the
    // delegate; a failure at the archive comes after an update was found, so it is looked for in
    // the log.
    struct Case {
        const char* name;
        ScriptedAnswer feed;
        ScriptedAnswer archive;
        bool trustTestCA;
        QString notFound;  // the start of the reason given to the delegate; empty: none given
        QString logged;    // the start of the error line; empty: none expected
    };
    // HTTP 0 stands for a connection that gave no answer, as the certificate was turned down. The
    // two short archives differ in what they declare: the cut one promises 40960 bytes and sends
    // 20480, so the download itself fails, while the shorter one is a complete answer of 20480
    // bytes, so the signature has to catch it.
    const Case cases[] = {
        {"feed redirected to plain http",
         ScriptedAnswer::redirect(302, plain.url("/appcast.xml")),
         {},
         true,
         "Download of " + feedURL + " failed (HTTP 302)",
         {}},
        {"feed redirected within https",
         ScriptedAnswer::redirect(301, server.url("/moved.xml")),
         {},
         true,
         "Download of " + feedURL + " failed (HTTP 301)",
         {}},
        {"feed not found",
         ScriptedAnswer::with(404, "not found"),
         {},
         true,
         "Download of " + feedURL + " failed (HTTP 404)",
         {}},
        {"feed server error",
         ScriptedAnswer::with(500, "oops"),
         {},
         true,
         "Download of " + feedURL + " failed (HTTP 500)",
         {}},
        {"certificate of an unknown CA", goodFeed(), {}, false, "Download of " + feedURL + " failed (HTTP 0)", {}},
        {"archive redirected to plain http",
         goodFeed(),
         ScriptedAnswer::redirect(307, plain.url("/tidewire-0.2.0")),
         true,
         {},
         archiveFailed + " (HTTP 307)"},
        {"archive redirected within https",
         goodFeed(),
         ScriptedAnswer::redirect(308, server.url("/moved-archive")),
         true,
         {},
         archiveFailed + " (HTTP 308)"},
        {"archive not found",
         goodFeed(),
         ScriptedAnswer::with(404, "not found"),
         true,
         {},
         archiveFailed + " (HTTP 404)"},
        {"archive server error",
         goodFeed(),
         ScriptedAnswer::with(500, "oops"),
         true,
         {},
         archiveFailed + " (HTTP 500)"},
        {"archive cut off before its declared length",
         goodFeed(),
         ScriptedAnswer::cutOffAfter(archive.left(archive.size() / 2), archive.size()),
         true,
         {},
         archiveFailed},
        {"archive shorter than the signed one",
         goodFeed(),
         ScriptedAnswer::with(200, archive.left(archive.size() / 2)),
         true,
         {},
         "AppcastUpdater.runCheck() - The signature of the update archive is not valid; update 0.2.0 refused"},
        {"archive stalls after its headers", goodFeed(), ScriptedAnswer::headersOnly(200), true, {}, archiveFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("/appcast.xml", {c.feed});
        server.script("/tidewire-0.2.0", {c.archive});
        // Capture and delegate are made anew for each case, so a line or a reason from an earlier
        // one cannot satisfy the checks below.
        LogCapture logs;
        RecordingDelegate d;
        AppcastUpdater::Options o = httpsOptions();
        if (!c.trustTestCA) o.tls.reset();
        // Bounds the case whose archive stalls after its headers: it has to give up after about 1
        // s, well within the 10 s of the wait below.
        o.tuning.downloadTimeout = 1s;
        AppcastUpdater updater(&d, nullptr, o);
        updater.start();
        updater.checkForUpdatesInBackground();
        ASSERT_TRUE(waitUntil([&] { return !updater.sessionInProgress(); }, 10s));
        EXPECT_FALSE(d.announced.has_value());
        EXPECT_TRUE(updater.stagedArchivePath().isEmpty());
        EXPECT_EQ(readFile(dir.file("bin/tidewire")), "old build");
        if (c.notFound.isEmpty()) {
            EXPECT_TRUE(d.notFound.isEmpty()) << d.notFound.join('\n').toStdString();
        } else {
            ASSERT_EQ(d.notFound.size(), 1);
            EXPECT_TRUE(d.notFound.front().startsWith(c.notFound)) << d.notFound.front().toStdString();
        }
        if (!c.logged.isEmpty()) {
            // value(0) gives an empty string when no line matched, so the comparison fails instead
            // of reading past the end. left() cuts the first matching line to the expected length,
            // which makes this a check of the start with both texts in the failure message.
            EXPECT_EQ(logs.matching("AppcastUpdater.runCheck() - ").value(0).left(c.logged.size()), c.logged)
                << logs.text().toStdString();
        }
    }
    // Counted over all the cases: even a redirect that stays on the https server is not followed.
    EXPECT_EQ(server.hits("/moved.xml"), 0);
    EXPECT_EQ(server.hits("/moved-archive"), 0);
    EXPECT_TRUE(plain.requests().isEmpty());
}

TEST(LoginItemTest, EntryIsWrittenForTheExecutableAndRemoved) {
    testing_support::ScopedHome home;
    // This variable would take the place of .config under the home folder, so it has to go for the
    // path below to lie in the temporary home.
    qunsetenv("XDG_CONFIG_HOME");
    const QString path = LoginItemHelper::autostartEntryPath();
    EXPECT_EQ(path, home.path() + "/.config/autostart/tidewire.desktop");
    LoginItemHelper::setLoginItem(true);
    const QString entry = QString::fromUtf8(readFile(path));
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\nType=Application\nName=Tidewire\n"));
    EXPECT_TRUE(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath() + "\"\n"));
    LoginItemHelper::setLoginItem(false);
    EXPECT_FALSE(QFileInfo::exists(path));
    // The dollar sign, the double quote and the backtick each get two backslashes: reading the
    // entry's value turns the two into one, and that one is the escape which the quoting of Exec
    // asks for. The percent sign is doubled because a single one begins a field code. The blank
    // needs nothing, as the whole argument stands in quotes.
    EXPECT_EQ(LoginItemHelper::quoteExecArgument("/opt/My App/$x\"100%`"), "\"/opt/My App/\\\\$x\\\\\"100%%\\\\`\"");
}

class OldInstallationCleanupTest : public ::testing::Test {
public:
    // defaults keeps its file in dir, so dir has to stay declared before it.
    OldInstallationCleanupTest() : defaults(dir.file("defaults.json")) {}
    // Writes just the Info.plist. The folder name and the identifier are set apart, so a test can
    // give a foreign application the file name of this one.
    QString makeBundle(const QString& name, const QString& identifier) {
        const QString bundle = dir.file(name);
        writeFile(bundle + "/Contents/Info.plist",
                  QStringLiteral("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                 "<string>%1</string></dict></plist>")
                      .arg(identifier)
                      .toUtf8());
        return bundle;
    }
    // The default own location matches no candidate, so a test that does not pass one sees every
    // bundle treated as somebody else's copy.
    void run(const QStringList& candidates, const QString& own = "/nowhere/own") {
        OldInstallationCleanup::Environment env;
        env.defaults = &defaults;
        env.candidates = candidates;
        env.ownLocation = own;
        env.bundleIdentifier = "com.tidewire.app";
        // Stands in for the desktop's trash by renaming within the scratch folder. The path is
        // noted before the move, so an attempt that fails is recorded too.
        env.moveToTrash = [this](const QString& path) {
            trashed << path;
            return QDir().rename(path, dir.file("Trash-" + QFileInfo(path).fileName()));
        };
        bool done = false;
        OldInstallationCleanup::cleanupOldApp(env, [&] { done = true; });
        // The clean-up reports its end through the callback, so the event loop has to turn until
        // then; the results are not read before that.
        ASSERT_TRUE(waitUntil([&] { return done; }, 20s));
    }
    ScratchDir dir;
    platform::UserDefaults defaults;
    QStringList trashed;
};

TEST_F(OldInstallationCleanupTest, EndsOnlyCopiesInsideTheBundleAndMovesItToTheTrash) {
    const QString bundle = makeBundle("tidewire.app", "com.tidewire.app");
    // A running copy of the old application, and an unrelated program of the same name.
    const QString oldExe = bundle + "/Contents/MacOS/tidewire";
    const QString otherExe = dir.file("elsewhere/tidewire");
    // A copy of sleep gives a harmless process whose executable really lies at the wanted path.
    // The folders come first because QFile::copy does not make them.
    for (const QString& exe : {oldExe, otherExe}) {
        QDir().mkpath(QFileInfo(exe).absolutePath());
        ASSERT_TRUE(QFile::copy("/bin/sleep", exe));
    }
    QProcess oldCopy, other;
    oldCopy.start(oldExe, {"60"});
    other.start(otherExe, {"60"});
    ASSERT_TRUE(oldCopy.waitForStarted() && other.waitForStarted());
    // Both programs have the same file name, so a count of 1 shows that they are told apart by
    // path. The wait also makes sure there is a process to end when the clean-up starts.
    ASSERT_TRUE(waitUntil([&] { return OldInstallationCleanup::processesInside(bundle).size() == 1; }, 5s));

    run({bundle});
    // waitForFinished() returns false for a process that has already ended, so the state is asked
    // first.
    EXPECT_TRUE(oldCopy.state() == QProcess::NotRunning || oldCopy.waitForFinished(5000));
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_EQ(trashed, QStringList{bundle});
    EXPECT_FALSE(QFileInfo::exists(bundle));
    EXPECT_TRUE(QFileInfo::exists(dir.file("Trash-tidewire.app")));
    EXPECT_TRUE(defaults.boolOr("didCleanupOldTidewireApp", false));
    other.kill();
    other.waitForFinished();

    // Once done, nothing is looked at again.
    const QString again = makeBundle("tidewire.app", "com.tidewire.app");
    // The same defaults file is used again with the flag set, so emptying this list is enough to
    // see whether the second run moves anything.
    trashed.clear();
    run({again});
    EXPECT_TRUE(trashed.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(again));
}

TEST_F(OldInstallationCleanupTest, LinksForeignBundlesAndItselfAreLeftInPlace) {
    const QString foreign = makeBundle("foreign/tidewire.app", "com.example.other");
    const QString real = makeBundle("real/tidewire.app", "com.tidewire.app");
    // The bundle behind the link carries the right identifier, so the link itself is the one
    // reason to leave it alone.
    const QString link = dir.file("link/tidewire.app");
    QDir().mkpath(dir.file("link"));
    ASSERT_TRUE(QFile::link(real, link));
    const QString own = makeBundle("own/tidewire.app", "com.tidewire.app");
    // The own location is passed in lower case, so wherever the scratch path has capitals the
    // comparison has to ignore case to spare the own bundle. The last candidate does not exist and
    // is passed over.
    run({foreign, link, own, dir.file("missing/tidewire.app")}, own.toUpper().toLower());
    EXPECT_TRUE(trashed.isEmpty());
    for (const QString& p : {foreign, real, link, own}) EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
    // A run that found nothing to move still counts as done, so the flag is set here as well.
    EXPECT_TRUE(defaults.boolOr("didCleanupOldTidewireApp", false));
    // Never this process.
    EXPECT_FALSE(OldInstallationCleanup::processesInside(QFileInfo(QCoreApplication::applicationFilePath()).path())
                     .contains(QCoreApplication::applicationPid()));
}
