#pragma once
// The user defaults: a per-user typed key-value store whose values keep their types across
// restarts (Boolean, 64-bit integer, double, string, date, data, array, dictionary).
//
// Values are QVariants of these types: bool, qint64 (any integer type is stored as qint64),
// double, QString, QDateTime, QByteArray, QVariantList and QVariantMap (nested freely).
// The store is one JSON file per user under ~/Library/Preferences, with each value tagged by its
// type. A change is made in memory and the call returns: a writer thread of the store then writes
// the newest state atomically, outside the lock, so a caller never waits on the disk. Changes made
// while a write runs are written together by the next one; the file only ever moves to newer
// states. synchronize() waits until every earlier change is on disk, and so does the destructor.
// All members are thread-safe.
//
// Entries written by hand or by other programs are respected: a plain JSON value (no type tag)
// reads as its natural type (string, Boolean, integer or double, array, dictionary), and an entry
// this program cannot read (an unknown tag, a malformed value, null) is reported and kept as it is.
// Both are written back unchanged until the program sets or removes their key. A file that is not
// a regular file is not read, and not written over.
//
// Every write replaces the file atomically and then writes the same state to a last good copy
// beside it ("<name>.last-good.json"). A regular file that cannot be read (cut short, random bytes,
// larger than the tuning's limit) is never written over: it is moved aside, kept under
// "<name>.unreadable-<yyyy-MM-dd_HH-mm-ss>.json", and the settings come from the last good copy;
// recoveryNotice() says what happened, for the settings window.

#include "platform/platform_tuning.h"

#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace platform {

class UserDefaults {
public:
    // The standard defaults of this user: ~/Library/Preferences/<domain>.json, where the domain is
    // the application's bundle identifier. Created on first use from the HOME of that moment.
    static UserDefaults& standard();

    // A store backed by an explicit file (tests, tools).
    explicit UserDefaults(QString filePath, UserDefaultsTuning tuning = {});
    // Writes what is still pending, then ends the writer thread.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Where the warnings of every store go (what cannot be read or written), one line each, in the
    // log's "Type.method() - detail" form. The application points this at its log; without a hook
    // they go to stderr and the last few wait for the hook, which receives them when installed.
    // Thread-safe; nullptr removes the hook. What goes wrong with a write is reported from the
    // writer thread, so the hook must be thread-safe and must not call into a store.
    using WarningHook = std::function<void(const QString& warning)>;
    static void setWarningHook(WarningHook hook);
    // Hands a warning of another store of the platform (the state store) to the same hook.
    static void reportWarning(const QString& warning);

    QString filePath() const { return m_path; }

    // The stored value, or an invalid QVariant when the key is absent.
    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Typed reads: a value only when it is stored with exactly that type ("is a Boolean").
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;

    // Convenience with the platform's reading rules: bool(forKey:) is false when missing or not a
    // Boolean/number; string(forKey:) is empty when missing or not a string.
    bool boolOr(const QString& key, bool fallback) const;
    QString stringOr(const QString& key, const QString& fallback = {}) const;

    // Atomically applies `fn` to the stored value of `key` (invalid when absent); the result is
    // stored (an invalid result removes the key). Used for read-modify-write from several threads.
    void update(const QString& key, const std::function<QVariant(const QVariant&)>& fn);

    // Blocks until every change made before the call is written (or its write failed and was
    // reported). Values are readable through the store as soon as they are set; this is for whoever
    // reads the file itself (another store on the same file, another process) and for the exit.
    void synchronize();

    // Drops the in-memory copy and reads the file again (after the pending changes are written).
    void reload();

    // What the last load found when the settings file could not be read (none when it could).
    struct RecoveryNotice {
        QString unreadablePath;  // the settings file that could not be read
        QString reason;
        QString keptAs;  // where it was moved; empty when it could not be moved
        bool restoredFromLastGood = false;
        QString lastGoodPath;  // the copy the settings came from
        QDateTime at;
    };
    std::optional<RecoveryNotice> recoveryNotice() const;
    // The last good copy written beside the settings file.
    QString lastGoodPath() const;

    // How many times the file has been written so far (tests, benchmarks).
    std::uint64_t writeCount() const { return m_writeCount.load(); }

private:
    void load(QStringList& warnings);
    bool parse(const QByteArray& content, const QString& path, QStringList& warnings, QString* reason);
    void save(const QVariantMap& values, const QHash<QString, QJsonValue>& verbatim, QStringList& warnings);
    void setLocked(const QString& key, const QVariant& value);
    void requestWriteLocked();
    void runWriter();

    QString m_path;
    UserDefaultsTuning m_tuning;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    // Entries written back as they were read: plain JSON values and entries not understood.
    QHash<QString, QJsonValue> m_verbatim;

    // The write-behind, under m_mutex: changes counts every change, handled the changes the last
    // finished write covered. The writer is started with the first change.
    QWaitCondition m_changed;  // a change to write, or the store ends
    QWaitCondition m_written;  // a write finished
    std::uint64_t m_changes = 0;
    std::uint64_t m_handled = 0;
    bool m_ending = false;
    std::thread m_writer;
    // The writer's own (load() resets it while no write runs).
    bool m_saveRefusalReported = false;
    bool m_lastGoodFailureReported = false;
    // Set by load(): why the file must not be written (it could not be read nor moved aside).
    QString m_writeBlocked;
    std::optional<RecoveryNotice> m_recovery;
    bool m_rewriteAfterLoad = false;  // restored from the last good copy: write the file again
    std::atomic<std::uint64_t> m_writeCount{0};
};

// Encodes one typed value; decodes a tagged value or a plain JSON value (exposed for tests).
// *complete is false when some part could not be read (an unknown tag, a malformed or null value);
// the result then holds what could be read, or is invalid.
QJsonValue encodeDefaultsValue(const QVariant& value);
QVariant decodeDefaultsValue(const QJsonValue& value, bool* complete = nullptr);

}  // namespace platform
