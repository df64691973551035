// The real tidewire carries out a burst of send-message frames; killed with SIGKILL when one of
// them is in a chosen state of the outbound journal and started again, while the backend sends
// every frame that has no final status again, no message reaches the person twice and every
// frame ends with "delivered" or "failed".

#include "crm/backend_config.h"
#include "crm/crm_test_support.h"
#include "platform/bundle.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "sim/messages_config.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <csignal>
#include <iostream>
#include <map>

using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

constexpr int kFrames = 6;

QString idOf(int i) { return QStringLiteral("kill-%1").arg(i); }
QString textOf(int i) { return QStringLiteral("kill-check k%1").arg(i); }

struct KillCase {
    const char* name;
    int frame;          // the frame whose journal state is waited for
    const char* state;  // "accepted", "started", "tracking" or "ended"
};

class TidewireOutboundKill : public ::testing::TestWithParam<KillCase> {};

// The journal state of one id as the running process has written it (empty: none yet).
QString journalState(const QString& path, const QString& id) {
    if (!QFile::exists(path)) return {};
    auto db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, 200ms);
    if (!db) return {};
    auto row = db->queryRow(QStringLiteral("SELECT state FROM outbound_send WHERE hl_message_id = ?"), {id});
    return row ? row->text(0).value_or(QString()) : QString();
}

int rowsWithText(const QString& chatDb, const QString& text) {
    auto db = chatdb::Connection::open(chatDb, chatdb::Connection::kReadOnlyFlags, 1s);
    if (!db) return -1;
    auto row = db->queryRow(QStringLiteral("SELECT COUNT(*) FROM message WHERE is_from_me = 1 AND text = ?"), {text});
    return row ? int(row->int64(0)) : -1;
}

}  // namespace

TEST_P(TidewireOutboundKill, NoSendGoesOutTwiceAndEveryFrameEnds) {
    const KillCase& c = GetParam();
    testing_support::ScratchDir home;
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-kill"));
    // Messages takes a moment per send, and the rows are delivered a while after they were written.
    const QString simConfig = home.path() + "/messages-sim.json";
    {
        messages_sim::Config sim;
        sim.hangMs = 400;
        sim.attachmentDelayMs = 0;
        sim.later = messages_sim::Config::Later{1200, true, true, 0};
        QFile f(simConfig);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(sim.toJson()).toJson());
    }
    const QString journal = home.path() + "/Library/Application Support/Tidewire/OutboundJournal.sqlite";
    const QString chatDb = home.path() + "/Library/Messages/chat.db";

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
    const auto launch = [&](QProcess& app) {
        QProcessEnvironment env = tidewire_run::environment(home.path(), backend.url());
        env.insert("TIDEWIRE_MESSAGES_SIM_CONFIG", simConfig);
        return tidewire_run::start(app, env);
    };
    const auto frame = [](int i) {
        return QJsonObject{{"type", "send-message"},
                           {"hlMessageId", idOf(i)},
                           {"number", QStringLiteral("+1555800%1").arg(i, 4, 10, QLatin1Char('0'))},
                           {"message", textOf(i)}};
    };
    // The final status of each id, over every connection.
    const auto finals = [&] {
        std::map<QString, QString> out;
        for (int p = 0; p < backend.connectionCount(); ++p)
            for (const auto& s : backend.framesOfType(p, "message_status")) {
                const QString status = s.value("status").toString();
                if (status == "delivered" || status == "failed")
                    out[s.value("hlMessageId").toString()] =
                        status + " " + s.value("error").toObject().value("code").toString();
            }
        return out;
    };

    QProcess first;
    ASSERT_TRUE(launch(first));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
    spinFor(300ms);
    for (int i = 0; i < kFrames; ++i) backend.send(0, frame(i));
    const bool reached = waitUntil([&] { return journalState(journal, idOf(c.frame)) == c.state; }, 30s);
    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished(10000);
    ASSERT_TRUE(reached) << "state now: " << journalState(journal, idOf(c.frame)).toStdString();

    QProcess second;
    ASSERT_TRUE(launch(second));
    ASSERT_TRUE(backend.waitForFrame(1, "register", 15s));
    // The backend gives the restarted app a moment, then sends again what it has no answer for.
    spinFor(1500ms);
    const auto answered = finals();
    int resent = 0;
    for (int i = 0; i < kFrames; ++i)
        if (!answered.count(idOf(i))) {
            backend.send(1, frame(i));
            ++resent;
        }
    const bool allEnded = waitUntil([&] { return int(finals().size()) == kFrames; }, 60s);
    ::kill(pid_t(second.processId()), SIGTERM);
    second.waitForFinished(10000);

    const auto got = finals();
    EXPECT_TRUE(allEnded) << got.size() << " of " << kFrames << " frames ended";
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_LE(rowsWithText(chatDb, textOf(i)), 1) << textOf(i).toStdString();
        EXPECT_TRUE(got.count(idOf(i))) << idOf(i).toStdString();
    }
    // Every frame handled before the kill that reached Messages is followed, not sent again.
    for (int i = 0; i < kFrames; ++i)
        if (rowsWithText(chatDb, textOf(i)) == 0 && got.count(idOf(i))) {
            EXPECT_EQ(got.at(idOf(i)).left(6), "failed") << idOf(i).toStdString();
        }
    std::cerr << "[ kill at " << c.state << " of " << idOf(c.frame).toStdString() << ": " << resent
              << " frames sent again; ";
    for (const auto& [id, status] : got)
        std::cerr << id.toStdString() << "=" << status.toStdString() << "(rows "
                  << rowsWithText(chatDb, QStringLiteral("kill-check k") + id.mid(5)) << ") ";
    std::cerr << "]\n";
}

INSTANTIATE_TEST_SUITE_P(Journal, TidewireOutboundKill,
                         ::testing::Values(KillCase{"Accepted", 3, "accepted"}, KillCase{"Started", 1, "started"},
                                           KillCase{"Tracking", 1, "tracking"}, KillCase{"Ended", 1, "ended"}),
                         [](const auto& info) { return std::string(info.param.name); });
