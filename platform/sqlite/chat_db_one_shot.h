#pragma once
// One-shot chat.db connections for reads outside the monitor's poll: open ~/Library/Messages/chat.db
// read-only and fully serialised (flags 0x10001, never creating it), run one statement with bound
// parameters, close. A missing file or a failed open gives no connection, never an exception.

#include "platform/sqlite/sqlite_connection.h"

#include <chrono>
#include <memory>

namespace chatdb {

// The user's chat.db opened read-only, or null when the file is missing or cannot be opened.
// The caller's tuning gives the busy timeout.
std::unique_ptr<Connection> openOneShot(std::chrono::milliseconds busyTimeout);

}  // namespace chatdb
