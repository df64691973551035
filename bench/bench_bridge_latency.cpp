// Whole-application latency, two builds of `tidewire` side by side in one run, alternated:
//
//   bench_bridge_latency --ours build/app/tidewire --reference /path/to/other/tidewire
//                        [--rounds 2] [--messages 40] [--interval-ms 700] [--rows 1000] [--sends 40]
//                        [--idle-seconds 0]
//
// Each run gets a throw-away home folder (chat.db with Messages' schema and `--rows` rows of
// history, most of them the user's own; every permission granted in the simulated Mac; a
// configured location with monitoring on) and a relay backend on 127.0.0.1 inside this program.
//
// - inbound: an incoming message is committed to chat.db every `--interval-ms` (the user's own
//   rows and a rare tapback commit in between, as on a real Mac); each one is timed from its
//   commit to the arrival of its `message_received` frame at the backend.
// - outbound, one at a time: a `send-message` frame every `--interval-ms`, timed from the frame's
//   sending to its first `message_status` frame.
// - outbound, queued: `--sends` frames at once, timed from the first frame's sending to the last
//   "sent" (or "delivered") status: sends a second.
//
// - idle: with `--idle-seconds`, first the application is left alone, connected, that long; its
//   CPU time (every thread, from /proc) over the wall time is its idle cost.
//
// Prints min / median / p95 / max per side; the runs alternate which side goes first.

#include "support/chat_db_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using testing_support::ChatDbFixture;

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
    }
    return true;
}

// The relay backend: answers the registration, records when each frame arrives.
class Backend {
public:
    Backend() : m_server(QStringLiteral("bench-backend"), QWebSocketServer::NonSecureMode) {
        m_server.setSupportedSubprotocols({QStringLiteral("tidewire-client")});
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* ws = m_server.nextPendingConnection()) {
                m_socket = ws;
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this, ws](const QString& text) {
                    const qint64 at = clock.nsecsElapsed();
                    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                    const QString type = frame.value("type").toString();
                    if (type == QLatin1String("register")) {
                        registered = true;
                        ws->sendTextMessage(QStringLiteral("{\"type\":\"registration_success\"}"));
                    } else if (type == QLatin1String("message_received")) {
                        const QString text = frame.value("message").toString().section('\n', 0, 0);
                        received.emplace(text, at);
                    } else if (type == QLatin1String("message_status")) {
                        const QString id = frame.value("hlMessageId").toString();
                        statuses[id].push_back({frame.value("status").toString(), at});
                    }
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
        clock.start();
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server.serverPort()); }
    void send(const QJsonObject& frame) {
        if (m_socket) m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }

    QElapsedTimer clock;
    bool registered = false;
    std::map<QString, qint64> received;  // first line of the text → arrival (ns)
    std::map<QString, std::vector<std::pair<QString, qint64>>> statuses;

private:
    QWebSocketServer m_server;
    QWebSocket* m_socket = nullptr;
};

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

struct Figures {
    std::vector<double> inboundMs, outboundMs;
    std::vector<double> sendsPerSecond;
    std::vector<double> idlePercent;
    int lost = 0;
};

// One run of one binary.
class Run {
public:
    Run(const QString& binary, int historyRows) : m_binary(binary) {
        m_home = m_dir.path();
        const QString db = m_home + "/Library/Messages/chat.db";
        QDir().mkpath(m_home + "/Library/Messages");
        QDir().mkpath(m_home + "/tmp");
        m_db = std::make_unique<ChatDbFixture>(db);
        m_handle = m_db->addHandle("+15550100002");
        m_chat = m_db->addChat("+15550100002", 45, {m_handle});
        m_ownHandle = m_db->addHandle("+15550100001");
        m_ownChat = m_db->addChat("+15550100001", 45, {m_ownHandle});
        // History: mostly the user's own messages, every 10th incoming, a rare tapback.
        m_db->exec("BEGIN");
        for (int i = 0; i < historyRows; ++i) addRow(i % 10 == 0 ? Kind::incoming : Kind::own, i);
        m_db->exec("COMMIT");
        writeFile(m_home + "/Library/Preferences/com.tidewire.permissions-sim.json",
                  R"({"accessibilityTrusted": true,
 "automation": {"com.apple.MobileSMS": "granted", "com.apple.systemevents": "granted"},
 "running": ["com.apple.MobileSMS", "com.apple.systemevents"]})");
        writeFile(m_home + "/Library/Preferences/com.tidewire.app.json",
                  R"({"crmLocationId": "loc-bench", "messagesMonitoringEnabled": true, "isLoginItem": false})");
        writeFile(m_home + "/Library/Preferences/com.tidewire.messages-sim.json",
                  R"({"later": {"afterMs": 300, "isSent": true, "isDelivered": true, "error": 0}})");
    }
    ~Run() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_home);
        env.insert("TMPDIR", m_home + "/tmp");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TIDEWIRE_BACKEND_URL", m_backend.url());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_home + "/app.out");
        m_process.start(m_binary, {});
        if (!m_process.waitForStarted(10000)) return false;
        if (!spinUntil([&] { return m_backend.registered; }, 30000)) return false;
        // The monitor takes its starting point before anything new is written.
        const QString log = m_home + "/Library/Logs/Tidewire/ScribeKit.log";
        return spinUntil(
            [&] {
                QFile f(log);
                return f.open(QIODevice::ReadOnly) && f.readAll().contains("monitoring loop started");
            },
            30000);
    }

    void idle(int seconds, Figures& out) {
        auto cpuTicks = [&]() -> double {
            QFile f(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
            if (!f.open(QIODevice::ReadOnly)) return 0;
            // Fields after the command name (which is in parentheses): utime and stime are 14, 15.
            const QByteArray line = f.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            return fields.size() > 13 ? fields[11].toDouble() + fields[12].toDouble() : 0;
        };
        const double before = cpuTicks();
        QElapsedTimer wall;
        wall.start();
        spin(seconds * 1000);
        const double ticks = cpuTicks() - before;
        out.idlePercent.push_back(100.0 * ticks / double(sysconf(_SC_CLK_TCK)) / (double(wall.elapsed()) / 1000.0));
    }

    void inbound(int messages, int intervalMs, Figures& out) {
        auto* rng = QRandomGenerator::global();
        std::vector<std::pair<QString, qint64>> committed;
        for (int i = 0; i < messages; ++i) {
            // The user's own rows (and now and then a tapback) land between incoming messages.
            const int before = int(rng->bounded(intervalMs / 2));
            spin(before);
            m_db->exec("BEGIN");
            addRow(rng->bounded(20) == 0 ? Kind::tapback : Kind::own, 0);
            m_db->exec("COMMIT");
            spin(intervalMs - before);
            const QString text = QStringLiteral("latency probe %1").arg(i);
            m_db->exec("BEGIN");
            addRow(Kind::incoming, 0, text);
            m_db->exec("COMMIT");
            committed.emplace_back(text, m_backend.clock.nsecsElapsed());
        }
        spinUntil([&] { return m_backend.received.size() >= committed.size(); }, 15000);
        for (const auto& [text, at] : committed) {
            const auto it = m_backend.received.find(text);
            if (it == m_backend.received.end()) ++out.lost;
            else out.inboundMs.push_back(double(it->second - at) / 1e6);
        }
    }

    void outboundOneAtATime(int sends, int intervalMs, Figures& out) {
        std::vector<std::pair<QString, qint64>> sent;
        for (int i = 0; i < sends; ++i) {
            const QString id = QStringLiteral("bench-one-%1").arg(i);
            sent.emplace_back(id, m_backend.clock.nsecsElapsed());
            m_backend.send(sendFrame(id, QStringLiteral("one at a time %1").arg(i)));
            spin(intervalMs);
        }
        spinUntil([&] { return allHaveStatus(sent); }, 30000);
        for (const auto& [id, at] : sent) {
            const auto it = m_backend.statuses.find(id);
            if (it == m_backend.statuses.end() || it->second.empty()) ++out.lost;
            else out.outboundMs.push_back(double(it->second.front().second - at) / 1e6);
        }
    }

    void outboundQueued(int sends, Figures& out) {
        std::vector<std::pair<QString, qint64>> sent;
        const qint64 start = m_backend.clock.nsecsElapsed();
        for (int i = 0; i < sends; ++i) {
            const QString id = QStringLiteral("bench-queued-%1").arg(i);
            sent.emplace_back(id, start);
            m_backend.send(sendFrame(id, QStringLiteral("queued %1").arg(i)));
        }
        auto lastSent = [&]() -> std::optional<qint64> {
            qint64 last = 0;
            for (const auto& [id, at] : sent) {
                const auto it = m_backend.statuses.find(id);
                if (it == m_backend.statuses.end()) return std::nullopt;
                // Messages may mark a row sent and delivered at once: then "delivered" comes alone.
                const auto s = std::find_if(it->second.begin(), it->second.end(), [](const auto& p) {
                    return p.first == QLatin1String("sent") || p.first == QLatin1String("delivered");
                });
                if (s == it->second.end()) return std::nullopt;
                last = std::max(last, s->second);
            }
            return last;
        };
        if (!spinUntil([&] { return lastSent().has_value(); }, 120000)) {
            int answered = 0;
            for (const auto& [id, at] : sent) answered += m_backend.statuses.count(id) ? 1 : 0;
            std::printf("  queued: %d of %d sends got a status\n", answered, sends);
            ++out.lost;
            return;
        }
        out.sendsPerSecond.push_back(double(sends) / (double(*lastSent() - start) / 1e9));
    }

private:
    enum class Kind { incoming, own, tapback };

    void addRow(Kind kind, int i, const QString& text = {}) {
        ChatDbFixture::Message m;
        m.text = text.isEmpty() ? QStringLiteral("history %1").arg(i) : text;
        if (kind == Kind::incoming) {
            m.handleId = m_handle;
            m_db->addMessage(m, m_chat);
            return;
        }
        m.isFromMe = true;
        m.isSent = true;
        m.isDelivered = true;
        m.handleId = m_ownHandle;
        if (kind == Kind::tapback) {
            m.text = QStringLiteral("Loved “history”");
            m.associatedMessageType = 2000;
            m.associatedMessageGuid = QStringLiteral("p:0/HISTORY");
        }
        m_db->addMessage(m, m_ownChat);
    }

    QJsonObject sendFrame(const QString& id, const QString& text) const {
        return QJsonObject{{"type", "send-message"}, {"hlMessageId", id},         {"number", "+15550100001"},
                           {"message", text},        {"locationId", "loc-bench"}, {"conversationId", "conv-bench"}};
    }
    bool allHaveStatus(const std::vector<std::pair<QString, qint64>>& sent) const {
        for (const auto& [id, at] : sent)
            if (!m_backend.statuses.count(id)) return false;
        return true;
    }

    QString m_binary;
    QTemporaryDir m_dir;
    QString m_home;
    std::unique_ptr<ChatDbFixture> m_db;
    std::int64_t m_handle = 0, m_chat = 0, m_ownHandle = 0, m_ownChat = 0;
    Backend m_backend;
    QProcess m_process;
};

void print(const char* side, const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) {
        std::printf("  %-10s %-28s (none)\n", side, what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    std::printf("  %-10s %-28s min %9.3f  median %9.3f  p95 %9.3f  max %9.3f %s  (n=%zu)\n", side, what, v.front(),
                at(0.5), at(0.95), v.back(), unit, v.size());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString ours = option(args, "--ours");
    const QString reference = option(args, "--reference");
    if (ours.isEmpty() || reference.isEmpty()) {
        std::fprintf(stderr,
                     "usage: bench_bridge_latency --ours BIN --reference BIN [--rounds N] [--messages N] "
                     "[--interval-ms MS] [--rows N] [--sends N] [--idle-seconds S]\n");
        return 2;
    }
    const int rounds = option(args, "--rounds", "2").toInt();
    const int messages = option(args, "--messages", "40").toInt();
    const int intervalMs = option(args, "--interval-ms", "700").toInt();
    const int rows = option(args, "--rows", "1000").toInt();
    const int sends = option(args, "--sends", "40").toInt();
    const int idleSeconds = option(args, "--idle-seconds", "0").toInt();

    std::map<QString, Figures> figures;
    for (int round = 0; round < rounds; ++round) {
        const QStringList order = round % 2 == 0 ? QStringList{"ours", "reference"} : QStringList{"reference", "ours"};
        for (const QString& side : order) {
            std::printf("round %d: %s\n", round + 1, qPrintable(side));
            std::fflush(stdout);
            Run run(side == "ours" ? ours : reference, rows);
            if (!run.start()) {
                std::printf("  %s did not start or register\n", qPrintable(side));
                ++figures[side].lost;
                continue;
            }
            if (idleSeconds > 0) run.idle(idleSeconds, figures[side]);
            run.inbound(messages, intervalMs, figures[side]);
            run.outboundOneAtATime(std::max(1, messages / 2), intervalMs * 2, figures[side]);
            run.outboundQueued(sends, figures[side]);
        }
    }
    std::printf(
        "\n%d rounds, %d incoming messages and %d single sends per run, one every %d ms; %d queued sends; "
        "%d history rows\n",
        rounds, messages, std::max(1, messages / 2), intervalMs, sends, rows);
    for (const char* side : {"ours", "reference"}) {
        Figures& f = figures[side];
        print(side, "inbound commit -> frame", f.inboundMs, "ms");
        print(side, "send -> first status", f.outboundMs, "ms");
        print(side, "queued sends per second", f.sendsPerSecond, "/s");
        print(side, "idle CPU, % of a core", f.idlePercent, "%");
        std::printf("  %-10s %-28s %d\n", side, "missing", f.lost);
    }
    return 0;
}
