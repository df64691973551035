#pragma once
// How the simulated Messages behaves, read by every run of its stand-in tools. A JSON object read
// from $TIDEWIRE_MESSAGES_SIM_CONFIG or else ~/Library/Preferences/com.tidewire.messages-sim.json
// (all keys optional):
//   "unavailableServices": ["SMS", "RCS", "iMessage"]  services Messages has no account for
//   "unknownParticipants": ["+15550000"]            handles that cannot become group participants
//   "isSent": true, "isDelivered": false, "error": 0  state of the rows as written
//   "later": {"afterMs": 200, "isSent": true, "isDelivered": true, "error": 0}
//                                                    state the rows reach later (the delivery agent)
//   "hangMs": 0                                      pause before the script starts working
//   "attachmentDelayMs": 100                         the scripts' "delay 0.1" between files
//   "busyTimeoutMs": 2000                            wait for a locked chat.db
//   "recordTo": "/path/runs.jsonl"                   append {"script":..,"argv":[..]} per run
//   "failWith": {"message": "...", "code": -1728}    make the send itself fail
//   "bodies": "textAndArchive" | "archiveOnly" | "textOnly"   how sent rows carry their body
//   "window": {...}, "seed": [...], "wrongFoot": {...}  the window's switches and the conversations
//                                                    made at start: see sim/messages_setup.h
//   "services": {"RCS": {"isSent": false, "error": 4, "later": {...}}}
//                                                    row states of sends on one service (iMessage,
//                                                    SMS, RCS; group sends are iMessage) in place
//                                                    of the general ones

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace messages_sim {

struct Config {
    QStringList unavailableServices;
    QStringList unknownParticipants;
    bool isSent = true;
    bool isDelivered = false;
    int error = 0;
    struct Later {
        int afterMs = 0;
        bool isSent = true;
        bool isDelivered = true;
        int error = 0;
    };
    std::optional<Later> later;
    int hangMs = 0;
    int attachmentDelayMs = 100;
    int busyTimeoutMs = 2000;
    QString recordTo;
    std::optional<QString> failMessage;
    int failCode = -1728;
    struct RowOutcome {
        bool isSent = true;
        bool isDelivered = false;
        int error = 0;
        std::optional<Later> later;
    };
    QHash<QString, RowOutcome> services;
    // The window's switches and the conversations made at start (sim/messages_setup.h reads them).
    QJsonObject window;
    QJsonArray seed;
    QJsonObject wrongFoot;
    // How a sent row carries its body: `text` and the archived `attributedBody` (as Messages writes
    // its own sends), the archive alone (text NULL, as newer systems write many rows), or text alone.
    enum class Bodies { textAndArchive, archiveOnly, textOnly };
    Bodies bodies = Bodies::textAndArchive;

    // This configuration with the row states of `service` when it has its own.
    Config forService(const QString& service) const;

    static Config fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

// Where the configuration is read from.
QString configPath();
Config loadConfig();
// Writes `config` where the next run reads it (tests).
bool saveConfig(const Config& config);

}  // namespace messages_sim
