#pragma once
// Small file-system helpers with the safety rules the system relies on: private folders,
// exclusive creation (never through an existing name or a symlink) and atomic replacement.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace platform::files {

// Creates `path` (and missing parents) with mode 0700, or accepts it when it already is a real
// directory (not a symlink) owned by the current user; in that case group and other bits are
// cleared. False, with a reason in *error, otherwise.
bool ensurePrivateDirectory(const QString& path, QString* error = nullptr);

// Writes all of `data` to the descriptor, retrying short writes and EINTR.
bool writeAll(int fd, const QByteArray& data);

// Creates a new file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and writes
// `data` into it. False when the name is taken or on any write error (the partial file is removed).
bool createExclusive(const QString& path, const QByteArray& data, QString* error = nullptr);

// Opens a new file exclusively as above and returns its descriptor, or -1.
int openExclusive(const QString& path, QString* error = nullptr);

// Picks a name in `dir` from `stem` and `extension` ("name.ext", then "name-2.ext", ...) that does
// not exist yet and creates it empty and exclusively. Returns the path, or empty on failure.
QString createUniqueFile(const QString& dir, const QString& stem, const QString& extension, QString* error = nullptr);

// Writes `data` to `path` through a temporary file in the same folder and a rename, so readers
// see either the old or the new content. `mode` is applied to the new file.
bool writeAtomically(const QString& path, const QByteArray& data, int mode = 0600, QString* error = nullptr);

// Which file a name stands for: its device and inode. A file replaced under the name (a new file
// renamed over it, or deleted and created again while the old one is still open) has another.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file `path` names (links followed); none when there is none.
std::optional<FileIdentity> fileIdentity(const QString& path);

}  // namespace platform::files
