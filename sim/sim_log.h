#pragma once
// The simulated Messages' own log: ~/Library/Logs/com.tidewire.messages-sim/messages-sim.log
// (below the HOME of the moment, so a test that redirects HOME finds it there). Its lines never
// reach the application's log. One line per call, "yyyy-MM-dd HH:mm:ss.zzz " and the text, appended
// under a lock from any thread.

#include <QString>

namespace messages_sim {

QString logPath();
void log(const QString& line);

}  // namespace messages_sim
