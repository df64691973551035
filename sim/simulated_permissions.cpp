/*
 * Keeps simulated Accessibility and Automation permissions in one JSON state file, which is the
 * only link between the application's side and the osascript side. Queries load the file afresh,
 * and changes go through updatePermissionsState, which holds a lock across load, change and save.
 * A consent prompt takes a detour: runAppleScript starts osascript as a process,
 * runPermissionPromptScript marks the target as running and stores the decision, and a later
 * determinePermissionToAutomate reads that decision back.
 */
#include "sim/simulated_permissions.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QThread>

namespace sim {
namespace {

const QString kMessages = QStringLiteral("com.apple.MobileSMS");
const QString kSystemEvents = QStringLiteral("com.apple.systemevents");

struct Target {
    QString bundleId;
    QString name;
    QString location;
    // Compared as a whole string, so a change in quoting or line breaks on the calling side stops
    // the script from being recognised.
    QString script;  // the prompt script that addresses it
};

const QList<Target>& targets() {
    static const QList<Target> list{
        {kMessages, QStringLiteral("Messages"), QStringLiteral("/System/Applications/Messages.app"),
         QStringLiteral("tell application \"Messages\"\nget every service\nend tell")},
        {kSystemEvents, QStringLiteral("System Events"),
         QStringLiteral("/System/Library/CoreServices/System Events.app"),
         QStringLiteral("tell application \"System Events\"\nget name of every process\nend tell")},
    };
    return list;
}

// The pointer refers into the static const list, so it stays valid after the call; null when
// nothing matches.
const Target* targetBy(const std::function<bool(const Target&)>& match) {
    for (const Target& t : targets())
        if (match(t)) return &t;
    return nullptr;
}

// A missing or non-array value gives an empty list; an element that is not a string becomes an
// empty string and keeps its place.
QStringList stringList(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& v : value.toArray()) out << v.toString();
    return out;
}

}  // namespace

PermissionsState::PermissionsState() : installed{kMessages, kSystemEvents} {}

PermissionsState PermissionsState::fromJson(const QJsonObject& o) {
    PermissionsState s;
    s.accessibilityTrusted = o.value("accessibilityTrusted").toBool(false);
    const QJsonObject automation = o.value("automation").toObject();
    // Decisions are read as JSON strings. A numeric status has to be stored as "-5"; a bare -5
    // would load as an empty string and count as undecided.
    for (auto it = automation.begin(); it != automation.end(); ++it)
        s.automation.insert(it.key(), it.value().toString());
    s.running = stringList(o.value("running"));
    // An absent key keeps the constructor's default of both targets, while an empty array means
    // that nothing is installed.
    if (o.contains("installed")) s.installed = stringList(o.value("installed"));
    const QJsonObject prompt = o.value("prompt").toObject();
    s.promptAnswer = prompt.value("answer").toString(QStringLiteral("allow"));
    s.promptDelayMs = prompt.value("delayMs").toInt(0);
    s.promptsShown = stringList(o.value("promptsShown"));
    s.accessibilityPrompts = o.value("accessibilityPrompts").toInt(0);
    s.openedURLs = stringList(o.value("openedURLs"));
    return s;
}

// Has to write the keys that fromJson reads: each update loads and rewrites the whole file, so a
// field missing on either side is lost at the next change, as are keys unknown to both.
QJsonObject PermissionsState::toJson() const {
    QJsonObject automationObject;
    for (auto it = automation.begin(); it != automation.end(); ++it) automationObject.insert(it.key(), it.value());
    return QJsonObject{
        {"accessibilityTrusted", accessibilityTrusted},
        {"automation", automationObject},
        {"running", QJsonArray::fromStringList(running)},
        {"installed", QJsonArray::fromStringList(installed)},
        {"prompt", QJsonObject{{"answer", promptAnswer}, {"delayMs", promptDelayMs}}},
        {"promptsShown", QJsonArray::fromStringList(promptsShown)},
        {"accessibilityPrompts", accessibilityPrompts},
        {"openedURLs", QJsonArray::fromStringList(openedURLs)},
    };
}

QString permissionsStatePath() {
    return QDir(platform::paths::preferences()).filePath(QStringLiteral("com.tidewire.permissions-sim.json"));
}

// Takes no lock and so relies on the file being replaced whole on save. A missing file gives the
// default state; malformed JSON gives an empty object, for which fromJson fills in its fallbacks.
PermissionsState loadPermissionsState() {
    QFile file(permissionsStatePath());
    if (!file.open(QIODevice::ReadOnly)) return PermissionsState{};
    return PermissionsState::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

bool savePermissionsState(const PermissionsState& state) {
    const QString path = permissionsStatePath();
    QDir().mkpath(QFileInfo(path).path());
    return platform::files::writeAtomically(path, QJsonDocument(state.toJson()).toJson(), 0600);
}

// The lock keeps two processes from overwriting each other's changes. `change` must not call this
// function again, because a second QLockFile on the same path would wait for the first.
void updatePermissionsState(const std::function<void(PermissionsState&)>& change) {
    const QString path = permissionsStatePath();
    // The directory has to exist before the lock file can be created in it.
    QDir().mkpath(QFileInfo(path).path());
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.lock();
    PermissionsState state = loadPermissionsState();
    change(state);
    savePermissionsState(state);
}

// ---- the platform seen from the application ----

SimulatedPermissions::SimulatedPermissions(QString osascriptPath)
    : m_osascriptPath(osascriptPath.isEmpty() ? QStringLiteral(TIDEWIRE_TOOLS_DIR "/osascript")
                                              : std::move(osascriptPath)) {}

// Asking with a prompt only counts the request; it never grants trust, and the value returned is
// the one read beforehand.
bool SimulatedPermissions::isProcessTrusted(bool prompt) {
    const bool trusted = loadPermissionsState().accessibilityTrusted;
    if (prompt && !trusted) updatePermissionsState([](PermissionsState& s) { ++s.accessibilityPrompts; });
    return trusted;
}

// Never prompts, whatever the second argument says. Being installed and running is checked first,
// so even a granted target reports "not running" until something launches it.
std::int32_t SimulatedPermissions::determinePermissionToAutomate(const QString& bundleId, bool) {
    const PermissionsState state = loadPermissionsState();
    if (!state.installed.contains(bundleId) || !state.running.contains(bundleId))
        return platform::kAutomationTargetNotRunning;
    const QString decided = state.automation.value(bundleId);
    if (decided == QLatin1String("granted")) return platform::kAutomationGranted;
    if (decided == QLatin1String("denied")) return platform::kAutomationDenied;
    bool isNumber = false;
    // With "-5" stored, the result is -5; with no entry, the empty string fails to parse and
    // consent is still needed.
    const int status = decided.toInt(&isNumber);
    if (isNumber) return status;  // any other answer the system may give
    return platform::kAutomationNeedsConsent;
}

bool SimulatedPermissions::isApplicationRunning(const QString& bundleId) {
    return loadPermissionsState().running.contains(bundleId);
}

std::optional<QString> SimulatedPermissions::applicationLocation(const QString& bundleId) {
    const Target* t = targetBy([&](const Target& t) { return t.bundleId == bundleId; });
    if (!t || !loadPermissionsState().installed.contains(bundleId)) return std::nullopt;
    return t->location;
}

// The location must equal the table's string exactly. The completion runs before this function
// returns, after the lock is released, so it may itself change the state.
void SimulatedPermissions::openApplication(const QString& location,
                                           std::function<void(std::optional<QString>)> completion) {
    const Target* t = targetBy([&](const Target& t) { return t.location == location; });
    if (!t) {
        completion(
            QStringLiteral("The application \u201C%1\u201D can\u2019t be opened.").arg(QFileInfo(location).fileName()));
        return;
    }
    updatePermissionsState([&](PermissionsState& s) {
        if (!s.running.contains(t->bundleId)) s.running << t->bundleId;
    });
    completion(std::nullopt);
}

platform::AppleScriptRun SimulatedPermissions::runAppleScript(const QString& source,
                                                              std::chrono::milliseconds timeout) {
    platform::AppleScriptRun run;
    if (source.trimmed().isEmpty()) {
        run.created = false;
        return run;
    }
    platform::ProcessOptions options;
    options.timeout = timeout;
    const platform::ProcessResult result =
        platform::runProcess(m_osascriptPath, {QStringLiteral("-e"), source}, options);
    if (result.timedOut) {
        run.timedOut = true;
        return run;
    }
    if (result.succeeded()) {
        run.succeeded = true;
        return run;
    }
    if (!result.started) {
        run.message = result.launchError;
        return run;
    }
    // osascript reports "<start>:<end>: execution error: <message> (<number>)".
    const QString text = QString::fromUtf8(result.standardError).trimmed();
    // The greedy group keeps parentheses inside the message, and the anchor takes the last number.
    // "0:54: execution error: Not authorized to send Apple events to Messages. (-1743)" yields the
    // sentence as briefMessage and "-1743" as errorNumber.
    static const QRegularExpression pattern(QStringLiteral("error: (.*) \\((-?\\d+)\\)$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (match.hasMatch()) {
        run.briefMessage = match.captured(1);
        run.errorNumber = match.captured(2);
    } else if (!text.isEmpty()) {
        run.message = text;
    }
    return run;
}

void SimulatedPermissions::openURL(const QString& url) {
    updatePermissionsState([&](PermissionsState& s) { s.openedURLs << url; });
}

// ---- the osascript stand-in's side ----

std::optional<PromptScriptRun> runPermissionPromptScript(const QStringList& arguments) {
    // An empty optional means "not one of the prompt scripts", as distinct from a recognised
    // script that failed.
    if (arguments.size() != 2 || arguments[0] != QLatin1String("-e")) return std::nullopt;
    const QString source = arguments[1];
    const Target* target = targetBy([&](const Target& t) { return t.script == source; });
    if (!target) return std::nullopt;

    // Produces the format that runAppleScript's pattern parses, with the script's length as the
    // end offset.
    auto failure = [&](const QString& message, int code) {
        PromptScriptRun run;
        run.exitStatus = 1;
        run.standardError = QStringLiteral("0:%1: execution error: %2 (%3)\n")
                                .arg(QString::number(source.size()), message, QString::number(code))
                                .toUtf8();
        return run;
    };

    // Addressing an application launches it; then the system decides whether we may.
    bool installed = false;
    bool prompt = false;
    QString decided;
    // Launching and deciding whether to prompt share one locked update. The target stays in the
    // running list even if consent is then refused.
    updatePermissionsState([&](PermissionsState& s) {
        installed = s.installed.contains(target->bundleId);
        if (!installed) return;
        if (!s.running.contains(target->bundleId)) s.running << target->bundleId;
        decided = s.automation.value(target->bundleId);
        // A stored numeric status also counts as undecided here, so the prompt's answer replaces
        // it.
        prompt = decided != QLatin1String("granted") && decided != QLatin1String("denied");
        if (prompt) s.promptsShown << target->bundleId;
    });
    if (!installed) return failure(QStringLiteral("Can\u2019t get application \"%1\".").arg(target->name), -1728);

    if (prompt) {
        // The answer is read before the wait, so changing it during the delay has no effect on
        // this prompt. Sleeping outside the lock lets other processes use the state meanwhile.
        const PermissionsState state = loadPermissionsState();
        if (state.promptDelayMs > 0) QThread::msleep(static_cast<unsigned long>(state.promptDelayMs));
        // Any answer other than "deny" allows.
        const bool allowed = state.promptAnswer != QLatin1String("deny");
        decided = allowed ? QStringLiteral("granted") : QStringLiteral("denied");
        updatePermissionsState([&](PermissionsState& s) { s.automation.insert(target->bundleId, decided); });
    }
    if (decided != QLatin1String("granted"))
        return failure(QStringLiteral("Not authorized to send Apple events to %1.").arg(target->name), -1743);

    PromptScriptRun run;
    if (target->bundleId == kMessages) {
        run.standardOutput = "iMessage, SMS\n";
    } else {
        // Names follow the order of the running list; identifiers without a table entry are left
        // out.
        QStringList names;
        for (const QString& id : loadPermissionsState().running)
            if (const Target* t = targetBy([&](const Target& t) { return t.bundleId == id; })) names << t->name;
        run.standardOutput = names.join(QStringLiteral(", ")).toUtf8() + "\n";
    }
    return run;
}

}  // namespace sim
