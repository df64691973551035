#pragma once
// A private HOME with a real chat.db, user defaults of its own and a MessagesHelper that runs the
// Messages stand-in (the osascript tool built next to the tests), with every wait shrunk.

#include "messages/automation/messages_helper.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "sim/delivery_agent.h"
#include "sim/messages_config.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <atomic>
#include <memory>

namespace automation_testing {

inline QString prepareChatDbPath() {
    QDir().mkpath(platform::paths::messagesDirectory());
    return platform::paths::chatDatabase();
}

struct SendHarness {
    testing_support::ScopedHome home;
    testing_support::ChatDbFixture db{prepareChatDbPath()};
    // The running Messages' side of the stand-in: moves sent rows to their later state.
    messages_sim::DeliveryAgent deliveries;
    platform::UserDefaults defaults{home.path() + "/defaults.json"};
    std::atomic<int> pauses{0};
    std::vector<MessagesUIAutomation::SendRequest> uiCalls;
    std::optional<MessagesUIAutomation::AutomationError> uiFailure;
    messages_sim::Config sim;
    std::unique_ptr<MessagesHelper> helper;

    explicit SendHarness(AutomationTuning tuning = shrunkTuning()) {
        sim.attachmentDelayMs = 0;
        sim.recordTo = home.path() + "/runs.jsonl";
        applySim();
        MessagesHelper::Options options;
        options.tuning = tuning;
        options.defaults = &defaults;
        options.pause = [this](std::chrono::milliseconds) { ++pauses; };
        options.uiSender =
            [this](MessagesUIAutomation::SendRequest request) -> QCoro::Task<MessagesUIAutomation::SendResult> {
            uiCalls.push_back(request);
            co_return uiFailure;
        };
        helper = std::make_unique<MessagesHelper>(options);
    }

    static AutomationTuning shrunkTuning() {
        AutomationTuning t;
        t.scriptTimeout = std::chrono::seconds(10);
        t.postSendFixPause = std::chrono::milliseconds(0);
        t.fixerBusyTimeout = std::chrono::milliseconds(200);
        return t;
    }

    void applySim() { ASSERT_TRUE(messages_sim::saveConfig(sim)); }

    SendOutcome send(const MessagesSendRequest& request) { return testing_support::await(helper->send(request)); }

    // The runs the stand-in saw: script name and its arguments.
    std::vector<std::pair<QString, QStringList>> runs() const {
        std::vector<std::pair<QString, QStringList>> out;
        QFile f(sim.recordTo);
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            QStringList argv;
            for (const auto& v : o.value("argv").toArray()) argv << v.toString();
            out.emplace_back(o.value("script").toString(), argv);
        }
        return out;
    }

    // Single-value query on the fixture's database.
    QString scalar(const QString& sql) const {
        sqlite3_stmt* stmt = nullptr;
        QString value;
        if (sqlite3_prepare_v2(db.db(), sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
            value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return value;
    }
};

}  // namespace automation_testing
