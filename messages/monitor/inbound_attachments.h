#pragma once
// The files of an incoming message's attachments: listed from chat.db, expanded to absolute
// paths, waited for while Messages is still writing them, and voice messages copied under a
// marked name. Runs on the monitor queue and blocks it while it waits.

#include "messages/monitor/monitor_tuning.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace chatdb {
class Connection;
}

namespace inbound_attachments {

// The name part a voice message's marked copy carries ("<folder>-twvm1.caf").
inline constexpr char kVoiceMarker[] = "twvm1";

// Size in bytes of the file at `path`; none when there is no file.
std::optional<std::int64_t> fileSize(const QString& path);

// `path` when the file has landed (at least one byte, two equal readings in a row); none after
// the last attempt.
std::optional<QString> waitForFileToLand(const QString& expandedPath, const QString& storedPath, const QString& caller,
                                         std::int64_t rowId, const MonitorTuning& tuning);

// A stored chat.db path: "~" expanded, checked to lie inside the Messages folder, then waited for.
std::optional<QString> resolveLandedFile(const std::optional<QString>& storedPath, std::int64_t rowId,
                                         const QString& caller, const MonitorTuning& tuning);

// The absolute paths of a message's attachment files, in query order.
QStringList fetchAttachments(chatdb::Connection* db, std::int64_t rowId, const MonitorTuning& tuning);

// "~" at the start expanded to the home folder.
QString expandTilde(const QString& path);
// Whether `path` (absolute) is a file the bridge may read from ~/Library/Messages
// (platform/messages_files.h); a path with nothing there yet is judged by its name.
bool isInsideMessagesFolder(const QString& path);

}  // namespace inbound_attachments
