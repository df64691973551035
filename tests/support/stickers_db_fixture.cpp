#include "support/stickers_db_fixture.h"

#include "messages/automation/sticker_drawer.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>

namespace testing_support {

struct LockRelease {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

namespace {

using chatdb::Connection;
using chatdb::Statement;

const char* kSchema = R"SQL(
CREATE TABLE ZMANAGEDREPRESENTATION ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZBYTECOUNT INTEGER,
  ZINDEX INTEGER, ZISPREFERRED INTEGER, ZVERSION INTEGER, ZSTICKER INTEGER, ZSIZE_H FLOAT, ZSIZE_W FLOAT,
  ZROLE VARCHAR, ZUTI VARCHAR, ZIDENTIFIER BLOB, ZDATA BLOB );
CREATE TABLE ZMANAGEDSTICKER ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZATTRIBUTIONADAMID INTEGER,
  ZBYTECOUNT INTEGER, ZEFFECT INTEGER, ZTYPE INTEGER, ZVERSION INTEGER, ZCREATIONDATE TIMESTAMP,
  ZLASTUSEDDATE TIMESTAMP, ZLIBRARYINDEX FLOAT, ZACCESSIBILITYNAME VARCHAR, ZATTRIBUTIONBUNDLEIDENTIFIER VARCHAR,
  ZATTRIBUTIONNAME VARCHAR, ZEXTERNALURI VARCHAR, ZNAME VARCHAR, ZPROMPTPRIMARYLANGUAGEIDENTIFIER VARCHAR,
  ZSANITIZEDPROMPT VARCHAR, ZSEARCHTEXT VARCHAR, ZIDENTIFIER BLOB, ZMETADATA BLOB, ZREWRITTENPROMPT VARCHAR );
CREATE INDEX ZMANAGEDREPRESENTATION_ZSTICKER_INDEX ON ZMANAGEDREPRESENTATION (ZSTICKER);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
)SQL";

[[noreturn]] void die(const QString& what, const QString& message) {
    std::fprintf(stderr, "StickersDbFixture: %s: %s\n", qPrintable(what), qPrintable(message));
    std::abort();
}

std::unique_ptr<Connection> openStore(const QString& path, int flags) {
    QString error;
    auto db = Connection::open(path, flags, std::chrono::seconds(5), &error);
    if (!db) die(QStringLiteral("open ") + path, error);
    return db;
}

}  // namespace

StickersDbFixture::StickersDbFixture(QString path) : StickersDbFixture(std::move(path), Options{}) {}

StickersDbFixture::StickersDbFixture(QString path, Options options)
    : m_path(path.isEmpty() ? MessagesUIAutomation::stickerDatabasePath() : std::move(path)) {
    QDir().mkpath(QFileInfo(m_path).path());
    QFile::remove(m_path);
    QFile::remove(m_path + QStringLiteral("-wal"));
    QFile::remove(m_path + QStringLiteral("-shm"));
    m_db = openStore(m_path, 0x00000002 | 0x00000004 | 0x00010000);  // read-write, create, full mutex
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(QString::fromUtf8(kSchema));
    if (options.representationMax)
        exec(QStringLiteral("INSERT INTO Z_PRIMARYKEY VALUES (1, 'ManagedRepresentation', 0, %1)")
                 .arg(*options.representationMax));
    if (options.stickerMax)
        exec(QStringLiteral("INSERT INTO Z_PRIMARYKEY VALUES (2, 'ManagedSticker', 0, %1)").arg(*options.stickerMax));
    exec(QStringLiteral("INSERT INTO Z_METADATA VALUES (1, '%1', NULL)")
             .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
}

StickersDbFixture::~StickersDbFixture() {
    releaseWriteLock();
    waitForLockRelease();
}

void StickersDbFixture::exec(const QString& sql) {
    QString error;
    if (!m_db->exec(sql, &error)) die(sql, error);
}

std::int64_t StickersDbFixture::addUserSticker(const QString& prompt, double libraryIndex) {
    const std::int64_t pk = primaryKeyMax(2).value_or(0) + 1;
    const std::int64_t rep = primaryKeyMax(1).value_or(0) + 1;
    const QUuid uuid = QUuid::createUuid();
    auto s = m_db->query(
        QStringLiteral(
            "INSERT INTO ZMANAGEDSTICKER (Z_PK, Z_ENT, Z_OPT, ZATTRIBUTIONADAMID, ZBYTECOUNT, ZEFFECT, ZTYPE, "
            "ZVERSION, ZCREATIONDATE, ZLASTUSEDDATE, ZLIBRARYINDEX, ZACCESSIBILITYNAME, ZEXTERNALURI, "
            "ZNAME, ZSANITIZEDPROMPT, ZSEARCHTEXT, ZIDENTIFIER) VALUES (?, 2, 1, 0, 4, 0, 0, 1, 700000000, "
            "700000000, ?, ?, ?, '', ?, ?, ?)"),
        {pk, libraryIndex, prompt,
         QStringLiteral("sticker:///user/identifier/") + uuid.toString(QUuid::WithoutBraces).toUpper(), prompt, prompt,
         uuid.toRfc4122()});
    if (!s || s->step() != Statement::Step::Done) die(QStringLiteral("addUserSticker"), m_db->errorMessage());
    auto r = m_db->query(
        QStringLiteral("INSERT INTO ZMANAGEDREPRESENTATION (Z_PK, Z_ENT, Z_OPT, ZBYTECOUNT, ZINDEX, ZISPREFERRED, "
                       "ZVERSION, ZSTICKER, ZSIZE_H, ZSIZE_W, ZROLE, ZUTI, ZIDENTIFIER, ZDATA) VALUES (?, 1, 1, 4, 0, "
                       "1, 1, ?, 768, 768, 'com.apple.stickers.role.still', 'public.heic', ?, x'00000000')"),
        {rep, pk, QUuid::createUuid().toRfc4122()});
    if (!r || r->step() != Statement::Step::Done) die(QStringLiteral("addUserSticker"), m_db->errorMessage());
    exec(QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = %1 WHERE Z_ENT = 2").arg(pk));
    exec(QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = %1 WHERE Z_ENT = 1").arg(rep));
    return pk;
}

std::vector<StickersDbFixture::StickerRow> StickersDbFixture::stickers() {
    std::vector<StickerRow> out;
    auto s = m_db->prepare(QStringLiteral(
        "SELECT Z_PK, Z_ENT, Z_OPT, ZBYTECOUNT, ZCREATIONDATE, ZLASTUSEDDATE, ZLIBRARYINDEX, ZEXTERNALURI, "
        "ZSANITIZEDPROMPT, ZSEARCHTEXT, ZIDENTIFIER, ZMETADATA IS NULL, ZACCESSIBILITYNAME, ZNAME FROM "
        "ZMANAGEDSTICKER ORDER BY Z_PK"));
    if (!s) die(QStringLiteral("stickers"), m_db->errorMessage());
    while (s->step() == Statement::Step::Row)
        out.push_back({s->int64(0), s->int64(1), s->int64(2), s->int64(3), s->real(4), s->real(5), s->real(6),
                       s->text(7).value_or(QString()), s->text(8).value_or(QString()), s->text(9).value_or(QString()),
                       s->blob(10).value_or(QByteArray()), s->int64(11) != 0, s->text(12).value_or(QString()),
                       s->text(13).value_or(QString())});
    return out;
}

std::vector<StickersDbFixture::RepresentationRow> StickersDbFixture::representations() {
    std::vector<RepresentationRow> out;
    auto s = m_db->prepare(
        QStringLiteral("SELECT Z_PK, Z_ENT, ZBYTECOUNT, ZINDEX, ZISPREFERRED, ZSTICKER, ZSIZE_H, ZSIZE_W, ZROLE, ZUTI, "
                       "ZIDENTIFIER, ZDATA FROM ZMANAGEDREPRESENTATION ORDER BY Z_PK"));
    if (!s) die(QStringLiteral("representations"), m_db->errorMessage());
    while (s->step() == Statement::Step::Row)
        out.push_back({s->int64(0), s->int64(1), s->int64(2), s->int64(3), s->int64(4), s->int64(5), s->real(6),
                       s->real(7), s->text(8).value_or(QString()), s->text(9).value_or(QString()),
                       s->blob(10).value_or(QByteArray()), s->blob(11).value_or(QByteArray())});
    return out;
}

std::optional<std::int64_t> StickersDbFixture::primaryKeyMax(int entity) {
    auto s = m_db->queryRow(QStringLiteral("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?"), {std::int64_t(entity)});
    if (!s) return std::nullopt;
    return s->int64(0);
}

void StickersDbFixture::holdWriteLock(std::chrono::milliseconds duration) {
    releaseWriteLock();
    waitForLockRelease();
    m_release = std::make_shared<LockRelease>();
    std::latch locked(1);
    m_locker.emplace([this, duration, &locked, release = m_release] {
        auto db = openStore(m_path, Connection::kReadWriteNoCreateFlags);
        QString error;
        if (!db->exec(QStringLiteral("BEGIN IMMEDIATE"), &error)) die(QStringLiteral("hold lock"), error);
        locked.count_down();
        std::unique_lock lock(release->mutex);
        release->released.wait_for(lock, duration, [&] { return release->release; });
        db->exec(QStringLiteral("COMMIT"));
    });
    locked.wait();
}

void StickersDbFixture::releaseWriteLock() {
    if (!m_release) return;
    std::lock_guard lock(m_release->mutex);
    m_release->release = true;
    m_release->released.notify_all();
}

void StickersDbFixture::waitForLockRelease() {
    if (m_locker && m_locker->joinable()) m_locker->join();
    m_locker.reset();
}

}  // namespace testing_support
