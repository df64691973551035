#include "platform/sqlite/chat_db_one_shot.h"

#include "platform/paths.h"

#include <QFileInfo>

namespace chatdb {

std::unique_ptr<Connection> openOneShot(std::chrono::milliseconds busyTimeout) {
    const QString path = platform::paths::chatDatabase();
    if (!QFileInfo(path).isFile()) return nullptr;
    return Connection::open(path, Connection::kReadOnlyFlags, busyTimeout);
}

}  // namespace chatdb
