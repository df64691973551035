#pragma once
// What the media converters share with their callers: conversion deadlines, output places and
// names in our private temporary folder, and small file helpers. Free of the media libraries.

#include "platform/media/deadline.h"

#include <QString>

#include <functional>

namespace media {

// The error text of a run that ran out of time.
QString timeLimitText();

// The canonical upper-case text of a fresh random UUID (36 characters).
QString newUuidText();
// The source's last path component without its extension ("IMG_0042" for ".../IMG_0042.HEIC").
QString sourceStem(const QString& sourcePath);
// The size of the file at `path` in bytes, 0 when it cannot be read.
qint64 fileSizeOrZero(const QString& path);
bool fileExists(const QString& path);
// True for a regular file (through symlinks); false for a pipe, a device, a folder or nothing.
// Asks the file system only: never opens the path, so it cannot block.
bool isRegularFile(const QString& path);
// Why a source that is not a regular file is refused, followed by its path: "Source file does not
// exist: <path>" when nothing is there, "Source is not a regular file: <path>" for a pipe, a
// device, a socket or a folder.
QString sourceRefusalText(const QString& path);
void removeQuietly(const QString& path);

// Our private per-user output folder for converted media (mode 0700, verified ours).
QString outputDirectory(QString* error = nullptr);
// Where that folder is, even when it is refused.
QString outputDirectoryPath();
// Creates a new empty file exclusively (never through an existing name or symlink) in the
// output folder; `makeName` is asked for a name per attempt (its random part gives a new name
// after a collision). Empty on failure, with the reason in *error.
QString reserveOutputFile(const std::function<QString()>& makeName, QString* error = nullptr);
// A fresh private folder of its own below the output folder, for outputs that keep the source's
// own name (two voice notes named alike never meet). Empty on failure.
QString freshOutputSubfolder(QString* error = nullptr);

}  // namespace media
