#include "messages/automation/sticker_drawer.h"

#include "logging/scribe_center.h"
#include "messages/automation/ax_primitives.h"
#include "platform/media/sticker_images.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QLocale>

#include <array>
#include <cmath>

namespace MessagesUIAutomation {

namespace {

using chatdb::Connection;
using chatdb::Statement;

struct Representation {
    const char* role;
    int side;
    bool preferred;
};

// In the order the renderings are made and the rows inserted.
constexpr std::array<Representation, 7> kRepresentations{{
    {"com.apple.stickers.role.still", 768, true},
    {"com.apple.stickers.role.stillVariant_320", 320, false},
    {"com.apple.stickers.role.stillVariant_160", 160, false},
    {"com.apple.stickers.role.keyboard", 100, false},
    {"com.apple.stickers.role.stillVariant_96", 96, false},
    {"com.apple.stickers.role.stillVariant_64", 64, false},
    {"com.apple.stickers.role.stillVariant_40", 40, false},
}};

// The store's index of each role; a role missing here takes its position in the order.
int indexForRole(const QString& role, int position) {
    static const QHash<QString, int> map{
        {QStringLiteral("com.apple.stickers.role.still"), 0},
        {QStringLiteral("com.apple.stickers.role.keyboard"), 1},
        {QStringLiteral("com.apple.stickers.role.stillVariant_320"), 2},
        {QStringLiteral("com.apple.stickers.role.stillVariant_160"), 3},
        {QStringLiteral("com.apple.stickers.role.stillVariant_96"), 4},
        {QStringLiteral("com.apple.stickers.role.stillVariant_64"), 5},
        {QStringLiteral("com.apple.stickers.role.stillVariant_40"), 6},
    };
    return map.value(role, position);
}

const QString kPruneRepresentations = QStringLiteral(
    "    DELETE FROM ZMANAGEDREPRESENTATION\n"
    "    WHERE ZSTICKER IN (\n"
    "      SELECT Z_PK FROM ZMANAGEDSTICKER WHERE ZSANITIZEDPROMPT LIKE 'tidewire-injected:%'\n"
    "    )");
const QString kPruneStickers =
    QStringLiteral("DELETE FROM ZMANAGEDSTICKER WHERE ZSANITIZEDPROMPT LIKE 'tidewire-injected:%'");
const QString kMaxLibraryIndex = QStringLiteral("SELECT IFNULL(MAX(ZLIBRARYINDEX), 0) FROM ZMANAGEDSTICKER");
const QString kStickerKey = QStringLiteral("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = 2");
const QString kRepresentationKey = QStringLiteral("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = 1");
const QString kInsertSticker = QStringLiteral(
    "    INSERT INTO ZMANAGEDSTICKER (\n"
    "      Z_PK, Z_ENT, Z_OPT,\n"
    "      ZATTRIBUTIONADAMID, ZBYTECOUNT, ZEFFECT, ZTYPE, ZVERSION,\n"
    "      ZCREATIONDATE, ZLASTUSEDDATE, ZLIBRARYINDEX,\n"
    "      ZACCESSIBILITYNAME, ZATTRIBUTIONBUNDLEIDENTIFIER, ZATTRIBUTIONNAME,\n"
    "      ZEXTERNALURI, ZNAME, ZPROMPTPRIMARYLANGUAGEIDENTIFIER,\n"
    "      ZSANITIZEDPROMPT, ZSEARCHTEXT,\n"
    "      ZIDENTIFIER, ZMETADATA, ZREWRITTENPROMPT\n"
    "    ) VALUES (\n"
    "      ?, 2, 1,\n"
    "      0, ?, 0, 0, 1,\n"
    "      ?, ?, ?,\n"
    "      '', '', '',\n"
    "      ?, '', '',\n"
    "      ?, ?,\n"
    "      ?, NULL, ''\n"
    "    )");
const QString kInsertRepresentation = QStringLiteral(
    "    INSERT INTO ZMANAGEDREPRESENTATION (\n"
    "      Z_PK, Z_ENT, Z_OPT,\n"
    "      ZBYTECOUNT, ZINDEX, ZISPREFERRED, ZVERSION, ZSTICKER,\n"
    "      ZSIZE_H, ZSIZE_W, ZROLE, ZUTI, ZIDENTIFIER, ZDATA\n"
    "    ) VALUES (?, 1, 1, ?, ?, ?, 1, ?, ?, ?, ?, 'public.heic', ?, ?)");

// Seconds since 2001-01-01 00:00:00 UTC.
double referenceDateNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978'307'200.0; }

// A double as Swift prints it: the shortest text that reads back the same, with ".0" on whole numbers.
QString printedDouble(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString uuidText(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

// The transaction of one injection. Every step that fails rolls everything back.
class Transaction {
public:
    explicit Transaction(Connection& db) : m_db(db) {}
    ~Transaction() {
        if (m_open) m_db.exec(QStringLiteral("ROLLBACK"));
    }
    bool begin() { return m_open = m_db.exec(QStringLiteral("BEGIN IMMEDIATE")); }
    bool commit() {
        if (!m_db.exec(QStringLiteral("COMMIT"))) return false;
        m_open = false;
        return true;
    }
    // Logs the failure (after the rollback, so the message is the failing statement's).
    void fail(const QString& what) {
        const QString message = m_db.errorMessage();
        m_db.exec(QStringLiteral("ROLLBACK"));
        m_open = false;
        logger.error(QStringLiteral("injectStickerIntoDrawer: ") + what + message);
    }
    // Rolls back and logs `line` as it is.
    void failWith(const QString& line) {
        m_db.exec(QStringLiteral("ROLLBACK"));
        m_open = false;
        logger.error(QStringLiteral("injectStickerIntoDrawer: ") + line);
    }

private:
    Connection& m_db;
    bool m_open = false;
};

// Runs a statement without rows; the rows it changed, or none when it failed.
std::optional<int> run(Connection& db, const QString& sql, const std::vector<chatdb::Binding>& bindings = {}) {
    std::optional<Statement> s = db.query(sql, bindings);
    if (!s || s->step() != Statement::Step::Done) return std::nullopt;
    return db.changes();
}

enum class Read { value, noRow, failed };

Read readInteger(Connection& db, const QString& sql, std::int64_t* out) {
    std::optional<Statement> s = db.prepare(sql);
    if (!s) return Read::failed;
    switch (s->step()) {
    case Statement::Step::Row: *out = s->int64(0); return Read::value;
    case Statement::Step::Done: return Read::noRow;
    case Statement::Step::Error: return Read::failed;
    }
    return Read::failed;
}

}  // namespace

QString stickerDatabasePath() {
    const QString configured = tuning().stickerDatabasePath;
    if (!configured.isEmpty()) return configured;
    return QDir(platform::paths::library())
        .filePath(QStringLiteral("Group Containers/com.apple.stickersd.group/Stickers/stickers.stickerdb"));
}

std::optional<QUuid> injectStickerIntoDrawer(const QByteArray& imageData, const QString& name) {
    const AutomationTuning& t = tuning();

    // 1. Decode: the bytes come from outside, so their size and pixels are capped first.
    QString why;
    const sticker_images::Limits limits{t.maxStickerBytes, t.maxStickerPixels, t.maxStickerSide,
                                        t.stickerDecodeTimeLimit};
    const std::optional<image_codec::Raster> image = sticker_images::decodeFirstImage(imageData, limits, &why);
    if (!image) {
        logger.error(QStringLiteral("injectStickerIntoDrawer: source image decode failed (") +
                     QString::number(imageData.size()) + QStringLiteral(" bytes)"));
        logger.error(QStringLiteral("  ") + why);
        return std::nullopt;
    }

    // 2. Every rendering before the database is touched.
    std::vector<QByteArray> renderings;
    for (const Representation& r : kRepresentations) {
        std::optional<QByteArray> heic;
        if (const auto square = sticker_images::renderSquare(*image, r.side, &why))
            heic = sticker_images::encodeHEIC(*square, std::nullopt, std::nullopt, &why);
        if (!heic) {
            logger.error(QStringLiteral("injectStickerIntoDrawer: HEIC encode failed at size ") +
                         QString::number(r.side));
            logger.error(QStringLiteral("  ") + why);
            return std::nullopt;
        }
        renderings.push_back(*heic);
    }

    // 3. Open (never creating the store). The busy timeout waits for the stickers service's lock.
    const QString path = stickerDatabasePath();
    const std::unique_ptr<Connection> db =
        Connection::open(path, Connection::kReadWriteNoCreateFlags, t.stickerDatabaseBusyTimeout, &why);
    if (!db) {
        logger.error(QStringLiteral("injectStickerIntoDrawer: sqlite3_open_v2 failed for ") + path);
        logger.error(QStringLiteral("  ") + why);
        return std::nullopt;
    }

    // 4. The write lock before anything is read.
    Transaction tx(*db);
    if (!tx.begin()) {
        logger.error(QStringLiteral("injectStickerIntoDrawer: BEGIN IMMEDIATE failed: ") + db->errorMessage());
        return std::nullopt;
    }

    // 5. Earlier injections.
    const std::optional<int> prunedRepresentations = run(*db, kPruneRepresentations);
    if (!prunedRepresentations) {
        tx.fail(QStringLiteral("pruning prior representations failed: "));
        return std::nullopt;
    }
    const std::optional<int> prunedStickers = run(*db, kPruneStickers);
    if (!prunedStickers) {
        tx.fail(QStringLiteral("pruning prior stickers failed: "));
        return std::nullopt;
    }
    if (*prunedStickers > 0 || *prunedRepresentations > 0)
        logger.info(QStringLiteral("injectStickerIntoDrawer: pruned ") + QString::number(*prunedStickers) +
                    QStringLiteral(" prior tidewire sticker(s) + ") + QString::number(*prunedRepresentations) +
                    QStringLiteral(" representation(s)"));

    // 6. Library index.
    double libraryIndex = t.stickerLibraryIndexStep;
    {
        std::optional<Statement> s = db->prepare(kMaxLibraryIndex);
        if (!s || s->step() != Statement::Step::Row) {
            tx.fail(QStringLiteral("reading the library index failed: "));
            return std::nullopt;
        }
        libraryIndex = s->real(0) + t.stickerLibraryIndexStep;
    }

    // 7. Key counters (a missing counter row reads as 0; its update below then fails).
    std::int64_t stickerMax = 0;
    std::int64_t representationMax = 0;
    if (readInteger(*db, kStickerKey, &stickerMax) == Read::failed ||
        readInteger(*db, kRepresentationKey, &representationMax) == Read::failed) {
        tx.fail(QStringLiteral("reading Z_PRIMARYKEY failed: "));
        return std::nullopt;
    }
    const std::int64_t stickerKey = stickerMax + 1;

    // 8. Time and identity.
    const double now = referenceDateNow();
    const QUuid uuid = QUuid::createUuid();
    const QString prompt = kInjectedStickerMarker + name;

    // 9. The sticker row.
    if (!run(*db, kInsertSticker,
             {stickerKey, std::int64_t(imageData.size()), now, now, libraryIndex,
              QStringLiteral("sticker:///user/identifier/") + uuidText(uuid), prompt, prompt, uuid.toRfc4122()})) {
        tx.fail(QStringLiteral("sticker INSERT failed: "));
        return std::nullopt;
    }

    // 10. Its representations.
    for (int i = 0; i < int(kRepresentations.size()); ++i) {
        const Representation& r = kRepresentations[size_t(i)];
        const QString role = QString::fromLatin1(r.role);
        const QByteArray& data = renderings[size_t(i)];
        if (!run(*db, kInsertRepresentation,
                 {representationMax + i + 1, std::int64_t(data.size()), std::int64_t(indexForRole(role, i)),
                  std::int64_t(r.preferred ? 1 : 0), stickerKey, double(r.side), double(r.side), role,
                  QUuid::createUuid().toRfc4122(), data})) {
            tx.fail(QStringLiteral("representation ") + QString::number(i) + QStringLiteral(" (") + role +
                    QStringLiteral(") INSERT failed: "));
            return std::nullopt;
        }
    }

    // 11. The key counters, each exactly one row, then commit.
    const std::int64_t representationCount = std::int64_t(kRepresentations.size());
    const QString updateStickers = QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = ") + QString::number(stickerKey) +
                                   QStringLiteral(" WHERE Z_ENT = 2");
    const QString updateRepresentations = QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = ") +
                                          QString::number(representationMax + representationCount) +
                                          QStringLiteral(" WHERE Z_ENT = 1");
    for (const QString& update : {updateStickers, updateRepresentations}) {
        const std::optional<int> changed = run(*db, update);
        if (!changed) {
            tx.fail(QStringLiteral("Z_PRIMARYKEY update failed (") + update + QStringLiteral("): "));
            return std::nullopt;
        }
        if (*changed != 1) {
            tx.failWith(QStringLiteral("Z_PRIMARYKEY update changed ") + QString::number(*changed) +
                        QStringLiteral(" rows instead of 1 (") + update + QStringLiteral(")"));
            return std::nullopt;
        }
    }
    if (!tx.commit()) {
        tx.fail(QStringLiteral("COMMIT failed: "));
        return std::nullopt;
    }

    // 12.
    logger.info(QStringLiteral("injectStickerIntoDrawer: PK=") + QString::number(stickerKey) +
                QStringLiteral(" uuid=") + uuidText(uuid) + QStringLiteral(" libIndex=") + printedDouble(libraryIndex) +
                QStringLiteral(" reps=") + QString::number(representationCount) + QStringLiteral(" (") +
                QString::number(imageData.size()) + QStringLiteral("B src)"));
    return uuid;
}

}  // namespace MessagesUIAutomation
