/*
 * Turns the simulator's settings into a Config and back, and finds the file that holds them.
 * loadConfig goes from configPath through fromJson, while saveConfig sends toJson's output to the
 * same path, so a saved configuration is what the next load reads. Reading is lenient: a key that
 * is absent or of the wrong type leaves the default set in the struct, and nothing is reported.
 * Row states exist at two levels, general and per service, and forService folds the second into
 * the first.
 */
#include "sim/messages_config.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace messages_sim {

namespace {

// Each default is read from a freshly built Later, so the struct stays the one place where
// defaults are set. For example {"afterMs": 200} gives 200 ms with isSent and isDelivered true and
// error 0.
Config::Later laterFromJson(const QJsonObject& l) {
    Config::Later later;
    later.afterMs = l.value(QStringLiteral("afterMs")).toInt(later.afterMs);
    later.isSent = l.value(QStringLiteral("isSent")).toBool(later.isSent);
    later.isDelivered = l.value(QStringLiteral("isDelivered")).toBool(later.isDelivered);
    later.error = l.value(QStringLiteral("error")).toInt(later.error);
    return later;
}

QJsonObject laterToJson(const Config::Later& later) {
    return QJsonObject{{QStringLiteral("afterMs"), later.afterMs},
                       {QStringLiteral("isSent"), later.isSent},
                       {QStringLiteral("isDelivered"), later.isDelivered},
                       {QStringLiteral("error"), later.error}};
}

}  // namespace

// A service entry replaces the four row states as a block and is not merged with the general ones.
// With a general error of 4 and "services": {"RCS": {"isSent": false}}, forService("RCS") has
// isSent false but error 0, and a general later is dropped because the entry has none. A service
// without an entry gets an unchanged copy.
Config Config::forService(const QString& service) const {
    Config c = *this;
    const auto it = services.constFind(service);
    if (it == services.constEnd()) return c;
    c.isSent = it->isSent;
    c.isDelivered = it->isDelivered;
    c.error = it->error;
    c.later = it->later;
    return c;
}

// Starts from a default Config and overwrites only what the object supplies, passing the current
// value as the fallback of each conversion. An empty object therefore yields the defaults.
Config Config::fromJson(const QJsonObject& o) {
    Config c;
    for (const auto& v : o.value(QStringLiteral("unavailableServices")).toArray())
        c.unavailableServices << v.toString();
    for (const auto& v : o.value(QStringLiteral("unknownParticipants")).toArray())
        c.unknownParticipants << v.toString();
    c.isSent = o.value(QStringLiteral("isSent")).toBool(c.isSent);
    c.isDelivered = o.value(QStringLiteral("isDelivered")).toBool(c.isDelivered);
    c.error = o.value(QStringLiteral("error")).toInt(c.error);
    // The isObject test keeps later unset when the key is absent; converting unconditionally would
    // turn on a later change at 0 ms with default states.
    if (o.value(QStringLiteral("later")).isObject())
        c.later = laterFromJson(o.value(QStringLiteral("later")).toObject());
    const QJsonObject services = o.value(QStringLiteral("services")).toObject();
    for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
        const QJsonObject so = it.value().toObject();
        // The fallbacks here are RowOutcome's own defaults, not the general values read above.
        RowOutcome outcome;
        outcome.isSent = so.value(QStringLiteral("isSent")).toBool(outcome.isSent);
        outcome.isDelivered = so.value(QStringLiteral("isDelivered")).toBool(outcome.isDelivered);
        outcome.error = so.value(QStringLiteral("error")).toInt(outcome.error);
        if (so.value(QStringLiteral("later")).isObject())
            outcome.later = laterFromJson(so.value(QStringLiteral("later")).toObject());
        c.services.insert(it.key(), outcome);
    }
    const QString bodies = o.value(QStringLiteral("bodies")).toString();
    // Any other text, "textAndArchive" included, leaves the default.
    if (bodies == QLatin1String("archiveOnly")) c.bodies = Bodies::archiveOnly;
    if (bodies == QLatin1String("textOnly")) c.bodies = Bodies::textOnly;
    c.window = o.value(QStringLiteral("window")).toObject();
    c.seed = o.value(QStringLiteral("seed")).toArray();
    c.wrongFoot = o.value(QStringLiteral("wrongFoot")).toObject();
    c.hangMs = o.value(QStringLiteral("hangMs")).toInt(c.hangMs);
    c.attachmentDelayMs = o.value(QStringLiteral("attachmentDelayMs")).toInt(c.attachmentDelayMs);
    c.busyTimeoutMs = o.value(QStringLiteral("busyTimeoutMs")).toInt(c.busyTimeoutMs);
    c.recordTo = o.value(QStringLiteral("recordTo")).toString();
    // The presence of the object is what switches the failure on: "failWith": {} sets an empty
    // message, which still counts as set, and keeps the code -1728.
    if (o.value(QStringLiteral("failWith")).isObject()) {
        const QJsonObject f = o.value(QStringLiteral("failWith")).toObject();
        c.failMessage = f.value(QStringLiteral("message")).toString();
        c.failCode = f.value(QStringLiteral("code")).toInt(c.failCode);
    }
    return c;
}

// Optional and empty settings are left out, which fromJson reads back as the same defaults. A new
// field has to be added in both methods or it is lost between saveConfig and loadConfig.
QJsonObject Config::toJson() const {
    QJsonObject o{{QStringLiteral("unavailableServices"), QJsonArray::fromStringList(unavailableServices)},
                  {QStringLiteral("unknownParticipants"), QJsonArray::fromStringList(unknownParticipants)},
                  {QStringLiteral("isSent"), isSent},
                  {QStringLiteral("isDelivered"), isDelivered},
                  {QStringLiteral("error"), error},
                  {QStringLiteral("hangMs"), hangMs},
                  {QStringLiteral("attachmentDelayMs"), attachmentDelayMs},
                  {QStringLiteral("busyTimeoutMs"), busyTimeoutMs},
                  {QStringLiteral("recordTo"), recordTo}};
    if (later) o.insert(QStringLiteral("later"), laterToJson(*later));
    if (!window.isEmpty()) o.insert(QStringLiteral("window"), window);
    if (!seed.isEmpty()) o.insert(QStringLiteral("seed"), seed);
    if (!wrongFoot.isEmpty()) o.insert(QStringLiteral("wrongFoot"), wrongFoot);
    if (bodies != Bodies::textAndArchive)
        o.insert(QStringLiteral("bodies"),
                 bodies == Bodies::archiveOnly ? QStringLiteral("archiveOnly") : QStringLiteral("textOnly"));
    if (!services.isEmpty()) {
        QJsonObject so;
        for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
            QJsonObject one{{QStringLiteral("isSent"), it->isSent},
                            {QStringLiteral("isDelivered"), it->isDelivered},
                            {QStringLiteral("error"), it->error}};
            // Tested per entry, since one service may have a later state while another has none.
            if (it->later) one.insert(QStringLiteral("later"), laterToJson(*it->later));
            so.insert(it.key(), one);
        }
        o.insert(QStringLiteral("services"), so);
    }
    if (failMessage)
        o.insert(QStringLiteral("failWith"),
                 QJsonObject{{QStringLiteral("message"), *failMessage}, {QStringLiteral("code"), failCode}});
    return o;
}

// A variable that is set but empty counts as unset. decodeName applies the file name encoding to
// the raw bytes of the environment.
QString configPath() {
    const QByteArray env = qgetenv("TIDEWIRE_MESSAGES_SIM_CONFIG");
    if (!env.isEmpty()) return QFile::decodeName(env);
    return QDir(platform::paths::preferences()).filePath(QStringLiteral("com.tidewire.messages-sim.json"));
}

// A file that cannot be opened gives the defaults. So does one that is not valid JSON or holds an
// array: object() is then empty, and fromJson finds no keys in it.
Config loadConfig() {
    QFile file(configPath());
    if (!file.open(QIODevice::ReadOnly)) return Config{};
    return Config::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

// The folder is made first because the path may point into one that does not exist yet. Mode 0600
// limits the file to its owner.
bool saveConfig(const Config& config) {
    const QString path = configPath();
    QDir().mkpath(QFileInfo(path).path());
    return platform::files::writeAtomically(path, QJsonDocument(config.toJson()).toJson(), 0600);
}

}  // namespace messages_sim
