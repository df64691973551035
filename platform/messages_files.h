#pragma once
// Which files of the Messages folder (~/Library/Messages) the bridge may read: the one rule that
// the chat.db monitor applies to the attachment paths it reports and the uploader to the files it
// sends. A file qualifies when it is a regular file strictly inside the folder, reached without
// following a symbolic link anywhere below the folder (the folder itself may lie behind links,
// as a moved home folder does). Attachments, stickers and every other subfolder qualify alike.

#include <QString>

namespace platform::messages_files {

// Whether `path` (absolute) names a place strictly inside `root` (empty: the Messages folder),
// judged on its text alone after "." and ".." are resolved: for a file not written yet.
bool isInsideByName(const QString& path, const QString& root = {});

// Whether `path` (absolute) is a regular file strictly inside `root` (empty: the Messages folder),
// no link below the folder followed on the way to it.
bool isContainedRegularFile(const QString& path, const QString& root = {});

}  // namespace platform::messages_files
