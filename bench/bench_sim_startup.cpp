// The simulated Messages' start-up against the size of chat.db: the same 500 conversations with
// 1,000 messages in all and with 1,000,000. A start is what the application does at launch: make
// the databases when missing, write the seed, start the simulated Messages (which lists the
// conversations) and read the window's tree as the automation first does (the application
// element, its window, the sidebar). Every iteration starts both, the small one first; the
// benchmark time is the large start, the counters `small_ms` and `large_ms` are both, `ratio`
// is large / small over all iterations.
//
//   build/bench/bench_sim_startup
//   build/bench/bench_sim_startup --make-homes DIR   only writes DIR/rows-1000 and
//                                                    DIR/rows-1000000 (home folders with a chat.db
//                                                    each, for timing the whole application)
//
// The rows: 62% the user's own, 1.5% tapbacks on recent messages, an archived body on 90%; the
// busiest conversations far busier than the rest (weight 1 / rank^0.8). Not ANALYZEd.

#include "platform/accessibility.h"
#include "platform/paths.h"
#include "sim/messages_config.h"
#include "sim/messages_setup.h"
#include "support/chat_db_fixture.h"
#include "support/typedstream_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace {

constexpr int kChats = 500;
constexpr int kOneToOne = 440;
constexpr int kHandles = 800;

void bindText(sqlite3_stmt* s, int i, const QByteArray& v) {
    sqlite3_bind_text(s, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
}

// A home folder whose chat.db holds `rows` messages over kChats conversations.
void makeHome(const QString& home, std::int64_t rows) {
    const QString dir = home + "/Library/Messages";
    QDir().mkpath(dir);
    testing_support::ChatDbFixture f(dir + "/chat.db");
    sqlite3* db = f.db();
    std::mt19937_64 random(11);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<std::vector<std::int64_t>> members(kChats + 1);
    for (int h = 1; h <= kHandles; ++h) f.addHandle(QStringLiteral("+1555%1").arg(h, 7, 10, QChar('0')));
    for (int c = 1; c <= kChats; ++c) {
        QList<std::int64_t> handles;
        if (c <= kOneToOne) {
            handles << c;
        } else {
            const int n = 3 + int(random() % 6);
            while (handles.size() < n) {
                const std::int64_t h = std::int64_t(1 + random() % kHandles);
                if (!handles.contains(h)) handles << h;
            }
        }
        members[size_t(c)] = std::vector<std::int64_t>(handles.begin(), handles.end());
        f.addChat(c <= kOneToOne ? QStringLiteral("+1555%1").arg(c, 7, 10, QChar('0'))
                                 : QStringLiteral("chat%1").arg(c, 12, 10, QChar('0')),
                  c <= kOneToOne ? 45 : 43, handles, QStringLiteral("iMessage"),
                  c <= kOneToOne ? std::nullopt : std::optional<QString>(QStringLiteral("Group %1").arg(c)));
    }
    std::vector<double> weights;
    for (int c = 1; c <= kChats; ++c) weights.push_back(1.0 / std::pow(double(c), 0.8));
    std::discrete_distribution<int> pickChat(weights.begin(), weights.end());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    sqlite3_stmt* msg = nullptr;
    sqlite3_stmt* join = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO message (guid, text, attributedBody, handle_id, service, is_from_me, date, "
                       "is_sent, is_delivered, is_finished, associated_message_type, associated_message_guid) "
                       "VALUES (?, ?, ?, ?, 'iMessage', ?, ?, ?, ?, 1, ?, ?)",
                       -1, &msg, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)", -1,
                       &join, nullptr);
    std::vector<QByteArray> recent;
    std::int64_t nextRecent = 0;
    const std::int64_t start = testing_support::appleNanosNow() - rows * 1'000'000'000LL;
    for (std::int64_t i = 1; i <= rows; ++i) {
        // Every conversation has at least one message.
        const int chat = i <= kChats ? int(i) : 1 + pickChat(random);
        const auto& people = members[size_t(chat)];
        const bool fromMe = unit(random) < 0.62;
        int type = 0;
        QByteArray associated;
        if (!recent.empty() && unit(random) < 0.015) {
            static const int kTypes[] = {2000, 2001, 2001, 2003, 2004, 2005, 3001};
            type = kTypes[random() % 7];
            associated = "p:0/" + recent[size_t(random() % recent.size())];
        }
        const QByteArray guid = QByteArray::number(quint64(random()), 16).toUpper() + '-' + QByteArray::number(i);
        const QString text = QStringLiteral("message %1 about something ordinary").arg(i);
        const std::int64_t date = start + i * 1'000'000'000LL;
        bindText(msg, 1, guid);
        if (type == 0) bindText(msg, 2, text.toUtf8());
        else sqlite3_bind_null(msg, 2);
        if (type == 0 && unit(random) < 0.9) {
            const QByteArray body = testing_support::TypedStreamBuilder::attributedString(text);
            sqlite3_bind_blob(msg, 3, body.constData(), int(body.size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(msg, 3);
        }
        sqlite3_bind_int64(msg, 4, fromMe && people.size() > 1 ? 0 : people[size_t(random() % people.size())]);
        sqlite3_bind_int(msg, 5, fromMe ? 1 : 0);
        sqlite3_bind_int64(msg, 6, date);
        sqlite3_bind_int(msg, 7, fromMe ? 1 : 0);
        sqlite3_bind_int(msg, 8, fromMe ? 1 : 0);
        sqlite3_bind_int(msg, 9, type);
        if (type != 0) bindText(msg, 10, associated);
        else sqlite3_bind_null(msg, 10);
        sqlite3_step(msg);
        sqlite3_reset(msg);
        sqlite3_bind_int64(join, 1, chat);
        sqlite3_bind_int64(join, 2, i);
        sqlite3_bind_int64(join, 3, date);
        sqlite3_step(join);
        sqlite3_reset(join);
        if (type == 0) {
            if (recent.size() < 5000) recent.push_back(guid);
            else recent[size_t(nextRecent++ % 5000)] = guid;
        }
    }
    sqlite3_finalize(msg);
    sqlite3_finalize(join);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// One start below `home`: milliseconds.
double startOnce(const QByteArray& home) {
    qputenv("HOME", home);
    QElapsedTimer timer;
    timer.start();
    const auto app = messages_sim::startSimulatedMessages(messages_sim::loadConfig());
    namespace ax = platform::ax;
    const ax::Element root = app->applicationElement(app->messagesPid());
    ax::Value windows;
    app->copyAttribute(root, QStringLiteral("AXChildren"), &windows);
    std::size_t rows = 0;
    for (const ax::Element& w : std::get<std::vector<ax::Element>>(windows)) {
        ax::Value children;
        app->copyAttribute(w, QStringLiteral("AXChildren"), &children);
        for (const ax::Element& c : std::get<std::vector<ax::Element>>(children)) {
            ax::Value id;
            if (app->copyAttribute(c, QStringLiteral("AXIdentifier"), &id) == ax::kSuccess &&
                std::get<QString>(id) == QLatin1String("ConversationList")) {
                ax::Value list;
                app->copyAttribute(c, QStringLiteral("AXChildren"), &list);
                rows = std::get<std::vector<ax::Element>>(list).size();
            }
        }
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (rows != std::size_t(kChats)) std::abort();  // the sidebar must list every conversation
    return ms;
}

struct Homes {
    QTemporaryDir dir;
    QByteArray small, large;
};

Homes& homes() {
    static Homes h = [] {
        Homes h;
        h.small = (h.dir.path() + "/rows-1000").toUtf8();
        h.large = (h.dir.path() + "/rows-1000000").toUtf8();
        makeHome(QString::fromUtf8(h.small), 1000);
        makeHome(QString::fromUtf8(h.large), 1'000'000);
        return h;
    }();
    return h;
}

void BM_StartAgainstChatDbSize(benchmark::State& state) {
    Homes& h = homes();
    double small = 0, large = 0;
    for (auto _ : state) {
        small += startOnce(h.small);
        const double ms = startOnce(h.large);
        large += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["small_ms"] = small / double(state.iterations());
    state.counters["large_ms"] = large / double(state.iterations());
    state.counters["ratio"] = large / small;
}
BENCHMARK(BM_StartAgainstChatDbSize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--make-homes") == 0) {
        const QString dir = QString::fromLocal8Bit(argv[2]);
        makeHome(dir + "/rows-1000", 1000);
        makeHome(dir + "/rows-1000000", 1'000'000);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
