// Fuzzes the handling of incoming WebSocket frames: each input is a sequence of text frames handed,
// in order, to the client's frame handling (parse, dispatch by `type`, acknowledgement and the
// barrier, rate limit, location taken, OAuth token, server errors, and the outbound actions'
// reading of send-message frames and their jobs), with turns of the event loop between them so
// the tasks the frames start (barrier, rate-limit expiry, frame serialisation, flush of the held
// frames, reconnect, automation jobs and their status frames) run as they would.
//
// Input: one frame per line. A line feed ends a burst: the frames received so far are handed over
// as the receive path hands them (each in a later turn of the main thread) and the event loop then
// turns a few times. Within a line, U+001E (which no JSON text holds unescaped) separates frames
// that arrive back to back in one burst, so later frames run before the tasks earlier ones queued.
//
// Nothing leaves the machine and no process starts: the client is never connected and has no
// location to connect to, every network connection to another host goes to a proxy on a loopback
// port nothing listens on (attachment downloads fail at once; Qt never proxies loopback hosts, so
// a reference to one is fetched from this machine, where nothing is expected to answer), the
// script runner has no program (a send fails without starting a process) and the window
// automation stays off (its sender, were it reached, answers that it is not trusted). Every wait
// of the link's tuning is zero, so each task it starts finishes within the input; the client is
// destroyed at the end of each input and its tasks must then end too (no coroutine or memory
// survives an input). Run it with HOME and TMPDIR set to a scratch folder (scripts/fuzz.sh does):
// the log, the downloads and the script files land there.
//
// Checks, besides the sanitizers:
//   - no frame makes the client open a socket;
//   - once the input is handled, a rate limit has expired (every wait is zero) unless the location
//     was taken, which blocks the reconnect that clears it;
//   - the hidden part of an OAuth access token (all but its first six and last four characters)
//     never reaches the log: a character that occurs only there in the whole input must appear in
//     no line logged for the input.

#include "crm/crm_client.h"
#include "logging/scribe_center.h"
#include "messages/automation/messages_helper.h"
#include "messages/monitor/conversation_store.h"
#include "platform/state_store.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr int kTurnsPerBurst = 4;
// A drain that takes longer gives up (nothing here waits that long).
constexpr std::chrono::milliseconds kMaxDrain{5'000};
constexpr int kMaxFrames = 64;
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2025-03-01T09:30:05.000Z"), Qt::ISODateWithMs);

CRMTuning zeroWaits() {
    CRMTuning t;
    t.minReconnectDelay = 0ms;
    t.maxReconnectDelay = 0ms;
    t.minRateLimitBackoff = 0ms;
    t.maxRateLimitBackoff = 0ms;
    t.maxServerRetryDelay = 0ms;
    t.flushSpacing = 0ms;
    t.oauthResponseTimeout = 0ms;
    t.oauthPollInterval = 0ms;
    t.inboundSendSpacing = 0ms;
    t.barrierStep = 0ms;
    t.outbound.overflowAutoclear = 0ms;
    t.outbound.rowLookupWindow = 0ms;
    t.outbound.rowLookupRetry = 0ms;
    t.outbound.rowLookupSettle = 0ms;
    t.outbound.frameLookupBusyTimeout = 0ms;
    t.outbound.delivery.pollInterval = 0ms;
    t.outbound.delivery.watchWindow = 0ms;
    // Deadlines, not waits: their timers stop when the work they bound has finished, which here
    // is at once.
    t.outbound.preprocessingDeadline = 10s;
    t.outbound.jobDeadline = 10s;
    // Only a connect starts the heartbeat; far away in case one ever did.
    t.heartbeatInterval = 1h;
    t.heartbeatTimeout = 1h;
    return t;
}

// What the outbound actions reach: user defaults and a conversation store of their own in a
// private folder, and a script runner that cannot start. One for the whole run, left alive (a job
// may still reach it while the process ends); its folder is removed at exit.
struct OutboundWorld {
    QTemporaryDir dir;
    platform::UserDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    platform::StateStore state{dir.filePath(QStringLiteral("state.sqlite"))};
    ConversationStore conversations{state, &defaults};
    MessagesHelper messages{[this] {
        MessagesHelper::Options options;
        options.tuning.osascriptPath = QString();
        options.tuning.scriptTimeout = 0ms;
        options.tuning.postSendFixPause = 0ms;
        options.tuning.fixerBusyTimeout = 0ms;
        options.defaults = &defaults;
        options.pause = [](std::chrono::milliseconds) {};
        options.uiSender = [](MessagesUIAutomation::SendRequest) -> QCoro::Task<MessagesUIAutomation::SendResult> {
            co_return MessagesUIAutomation::AutomationError{
                MessagesUIAutomation::AutomationError::Kind::accessibilityNotTrusted, {}};
        };
        return options;
    }()};
};

OutboundWorld& outboundWorld() {
    static OutboundWorld* world = [] {
        auto* w = new OutboundWorld;
        std::atexit([] {
            // The settings are written behind their changes: the last write ends before the folder goes.
            outboundWorld().conversations.waitForPendingWrites();
            outboundWorld().defaults.synchronize();
            outboundWorld().dir.remove();
        });
        return w;
    }();
    return *world;
}

CRMClient::Environment offlineEnvironment() {
    CRMClient::Environment env;
    env.now = [] { return kNow; };
    env.deviceIdentity = [] { return DeviceIdentity{QStringLiteral("FUZZ-DEVICE"), QStringLiteral("Fuzz Mac")}; };
    // Never reached (there is no location to reconnect with); a port nothing listens on.
    env.backendURL = [] { return QStringLiteral("ws://127.0.0.1:9/ws"); };
    env.conversations = &outboundWorld().conversations;
    return env;
}

// The lines the log center writes while an input with secret characters runs, through its
// system-log mirror (which sees every line whole). Switched on only once the earlier inputs'
// lines are written, so it holds this input's lines alone; only inputs that need the waits pay
// for them.
struct CapturedLines {
    QMutex mutex;
    bool on = false;
    QStringList lines;

    void start() {
        ScribeCenter::shared().waitUntilWritten();
        QMutexLocker lock(&mutex);
        on = true;
    }
    QStringList stop() {
        ScribeCenter::shared().waitUntilWritten();
        QMutexLocker lock(&mutex);
        on = false;
        return std::exchange(lines, {});
    }
};

CapturedLines& captured() {
    static CapturedLines* c = new CapturedLines;
    return *c;
}

// One turn of the main thread's event loop: posted events (queued calls, deferred deletes) and
// the timers that are due, zero-length ones included. True when something was processed.
bool turn() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
}

// Turns until nothing is left to do: a few idle turns in a row, with a short pause before each
// when `pause` is set (a frame being serialised on the link's own thread, or an automation job's
// work on the automation thread, comes back later), and `busy` no longer holds.
void drain(bool pause, const std::function<bool()>& busy = {}) {
    QDeadlineTimer limit(kMaxDrain);
    int idle = 0;
    while (!limit.hasExpired() && (idle < 3 || (busy && busy()))) {
        if (turn()) {
            idle = 0;
        } else {
            ++idle;
            if (pause) QThread::usleep(50);
        }
    }
}

void collectStrings(const QJsonValue& v, QString& out) {
    if (v.isString()) out += v.toString();
    else if (v.isArray())
        for (const QJsonValue& item : v.toArray()) collectStrings(item, out);
    else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            out += it.key();
            collectStrings(it.value(), out);
        }
    }
}

// The characters that may appear only in the hidden part of an OAuth token: non-ASCII ones (the
// log texts of their own are ASCII) found in the middle of an `oauth_token` frame's access token
// and nowhere else in the input: neither in the token's shown ends, nor in the other members of
// its frame, nor in any other frame (as sent, or as its JSON decodes).
QSet<char16_t> secretCharacters(const QStringList& frames) {
    QString hidden;
    QString visible;
    for (const QString& text : frames) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        QJsonObject frame = doc.object();
        const QJsonValue token = frame.value(QStringLiteral("accessToken"));
        if (!doc.isObject() || frame.value(QStringLiteral("type")).toString() != QLatin1String("oauth_token") ||
            !token.isString()) {
            visible += text;
            collectStrings(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(frame), visible);
            continue;
        }
        const QString t = token.toString();
        if (t.size() > 10) {
            hidden += t.mid(6, t.size() - 10);
            visible += t.left(6) + t.right(4);
        } else {
            visible += t;
        }
        frame.remove(QStringLiteral("accessToken"));
        collectStrings(frame, visible);
    }
    QSet<char16_t> seen;
    for (const QChar c : visible) seen.insert(c.unicode());
    QSet<char16_t> secret;
    for (const QChar c : hidden)
        if (c.unicode() >= 0x80 && c.unicode() != 0xFFFD && !seen.contains(c.unicode())) secret.insert(c.unicode());
    return secret;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_ws_frames";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    platform::SystemLog::setHook([](platform::SystemLogType, const QString& line) {
        CapturedLines& c = captured();
        QMutexLocker lock(&c.mutex);
        if (c.on) c.lines.push_back(line);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList lines = input.split(QLatin1Char('\n'));
    if (lines.size() > 1 && lines.back().isEmpty()) lines.pop_back();  // the last line's feed
    std::vector<QStringList> bursts;
    QStringList frames;
    for (const QString& line : lines) {
        QStringList burst = line.split(QChar(0x1E));
        if (frames.size() + burst.size() > kMaxFrames) break;
        frames += burst;
        bursts.push_back(std::move(burst));
    }
    const QSet<char16_t> secret = secretCharacters(frames);
    if (!secret.isEmpty()) captured().start();

    auto client = std::make_unique<CRMClient>(zeroWaits(), offlineEnvironment());
    OutboundActions::Services services;
    services.messages = &outboundWorld().messages;
    services.conversations = &outboundWorld().conversations;
    client->outbound().setServices(services);
    for (const QStringList& burst : bursts) {
        for (const QString& frame : burst)
            QMetaObject::invokeMethod(
                client.get(), [c = client.get(), frame] { c->handleIncomingMessage(frame); }, Qt::QueuedConnection);
        for (int i = 0; i < kTurnsPerBurst; ++i) turn();
        if (client->hasSocket()) __builtin_trap();
    }
    // The automation queue has run its jobs (their work goes to the automation thread and back).
    drain(true, [&] {
        const AutomationDispatcher& jobs = client->automationDispatcher();
        return jobs.depth() > 0 || (jobs.consumerRunning() && !jobs.isParked());
    });
    if (client->hasSocket()) __builtin_trap();
    if (client->rateLimitExceeded() && !client->locationTakenByAnotherMac()) __builtin_trap();
    // Destroyed, the client's serialisation thread has finished: what is left is already posted.
    client.reset();
    drain(false);

    // (Waits for the log center either way: the lines this input queued are released before the
    // next one, so an input whose allocations outlive it is a leak, not a line still queued.)
    if (secret.isEmpty()) ScribeCenter::shared().waitUntilWritten();
    else
        for (const QString& line : captured().stop())
            for (const QChar c : line)
                if (secret.contains(c.unicode())) __builtin_trap();
    return 0;
}
