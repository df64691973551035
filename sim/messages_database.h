#pragma once
// The simulated Messages' database: ~/Library/Messages/chat.db with Messages' schema, made when
// there is none, as Messages makes it the first time it runs.

#include <QString>

namespace messages_sim {

// Creates chat.db (and its folder) when the file is missing; true when it exists afterwards. An
// existing file is never touched. Safe against a concurrent creator: the database is built under
// a temporary name and linked into place only when nothing is there yet.
bool ensureChatDatabase(QString* error = nullptr);

// The schema statements (Messages' tables and indexes of a current system).
QString chatDatabaseSchema();

}  // namespace messages_sim
