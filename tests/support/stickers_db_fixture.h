#pragma once
// A real stickers database with the stickers service's Core Data schema (ZMANAGEDSTICKER,
// ZMANAGEDREPRESENTATION, Z_PRIMARYKEY, Z_METADATA), at the place the drawer write uses, with
// the user's own stickers, planted failures and a held write lock.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace chatdb {
class Connection;
}

namespace testing_support {

struct LockRelease;

class StickersDbFixture {
public:
    struct Options {
        // Z_PRIMARYKEY rows of the two entities (their Z_MAX).
        std::optional<std::int64_t> stickerMax = 0;
        std::optional<std::int64_t> representationMax = 0;
    };

    struct StickerRow {
        std::int64_t pk = 0;
        std::int64_t ent = 0;
        std::int64_t opt = 0;
        std::int64_t byteCount = 0;
        double creationDate = 0;
        double lastUsedDate = 0;
        double libraryIndex = 0;
        QString externalUri;
        QString sanitizedPrompt;
        QString searchText;
        QByteArray identifier;
        bool metadataIsNull = false;
        QString accessibilityName;
        QString name;
    };

    struct RepresentationRow {
        std::int64_t pk = 0;
        std::int64_t ent = 0;
        std::int64_t byteCount = 0;
        std::int64_t index = 0;
        std::int64_t isPreferred = 0;
        std::int64_t sticker = 0;
        double sizeH = 0;
        double sizeW = 0;
        QString role;
        QString uti;
        QByteArray identifier;
        QByteArray data;
    };

    // Creates (replacing) the store at `path` (the drawer's standard place when empty).
    explicit StickersDbFixture(QString path = {});
    StickersDbFixture(QString path, Options options);
    ~StickersDbFixture();
    StickersDbFixture(const StickersDbFixture&) = delete;
    StickersDbFixture& operator=(const StickersDbFixture&) = delete;

    const QString& path() const { return m_path; }

    // One of the user's own stickers with one representation; its Z_PK. Keeps Z_PRIMARYKEY in step.
    std::int64_t addUserSticker(const QString& prompt, double libraryIndex);

    std::vector<StickerRow> stickers();
    std::vector<RepresentationRow> representations();
    std::optional<std::int64_t> primaryKeyMax(int entity);
    // Runs SQL on the store (triggers that make a write fail, and the like).
    void exec(const QString& sql);

    // Holds the write lock (BEGIN IMMEDIATE) from another connection, starting now, for
    // `duration` or until releaseWriteLock() (waitForLockRelease() waits for the duration).
    void holdWriteLock(std::chrono::milliseconds duration = std::chrono::hours(1));
    void releaseWriteLock();
    void waitForLockRelease();

private:
    QString m_path;
    std::unique_ptr<chatdb::Connection> m_db;
    std::optional<std::thread> m_locker;
    std::shared_ptr<LockRelease> m_release;
};

}  // namespace testing_support
