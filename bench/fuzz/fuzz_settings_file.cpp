// Fuzzes the reading of the settings file: the file is the input, with a last good copy of known
// settings beside it. Whatever is read keeps its stored form through a save and a read (the
// stored form of a read value is a fixed point). When the input cannot be read, the settings are
// the copy's, the input is kept aside byte for byte and the settings file is written again from
// the copy; when it can, nothing is moved.

#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString settingsFolder() {
    static const QString path = [] {
        char dir[] = "/tmp/fuzz_settings_XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return QString::fromLocal8Bit(dir);
    }();
    return path;
}

void checkFixedPoint(const QVariant& v) {
    if (!v.isValid()) return;
    const QJsonValue stored = platform::encodeDefaultsValue(v);
    const QJsonValue again = platform::encodeDefaultsValue(platform::decodeDefaultsValue(stored));
    if (stored != again) __builtin_trap();
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    f.write(bytes);
}

QByteArray read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

const QByteArray kLastGood =
    R"({"crmLocationId":{"t":"string","v":"loc-known"},"MessagesMonitor.lastDeliveredRowId":{"t":"int","v":"77"}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString folder = settingsFolder();
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files)) dir.remove(name);
    const QString path = folder + "/com.tidewire.fuzz.json";
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    write(path, input);
    write(folder + "/com.tidewire.fuzz.last-good.json", kLastGood);

    platform::UserDefaults::setWarningHook([](const QString&) {});
    platform::UserDefaults defaults(path);
    QStringList keys{QStringLiteral("crmLocationId"), QString()};
    const QJsonDocument doc = QJsonDocument::fromJson(input);
    if (doc.isObject()) keys += doc.object().keys();
    for (const QString& key : keys) {
        checkFixedPoint(defaults.value(key));
        defaults.boolOr(key, false);
        defaults.stringOr(key);
        defaults.integerValue(key);
        defaults.doubleValue(key);
        defaults.dataValue(key);
    }

    const auto notice = defaults.recoveryNotice();
    const QStringList aside = dir.entryList({QStringLiteral("com.tidewire.fuzz.unreadable-*.json")});
    if (doc.isObject()) {
        if (notice || !aside.isEmpty()) __builtin_trap();  // a readable file is used as it is
        return 0;
    }
    // Unreadable: the copy's settings, the input kept as it was.
    if (!notice || !notice->restoredFromLastGood) __builtin_trap();
    if (defaults.stringValue(QStringLiteral("crmLocationId")) != QStringLiteral("loc-known")) __builtin_trap();
    if (defaults.integerValue(QStringLiteral("MessagesMonitor.lastDeliveredRowId")) != 77) __builtin_trap();
    if (aside.size() != 1 || read(folder + "/" + aside.front()) != input) __builtin_trap();
    // The settings file is written again from the copy, and both then hold the same state.
    defaults.synchronize();
    if (read(path).isEmpty() || read(path) != read(folder + "/com.tidewire.fuzz.last-good.json")) __builtin_trap();
    return 0;
}
