// Fuzzes the reading of the settings file: the file is the input. Whatever is read keeps its
// stored form through a save and a read (the stored form of a read value is a fixed point).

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

QString settingsPath() {
    static const QString path = [] {
        char dir[] = "/tmp/fuzz_settings_XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return QString::fromLocal8Bit(dir) + "/com.tidewire.fuzz.json";
    }();
    return path;
}

void checkFixedPoint(const QVariant& v) {
    if (!v.isValid()) return;
    const QJsonValue stored = platform::encodeDefaultsValue(v);
    const QJsonValue again = platform::encodeDefaultsValue(platform::decodeDefaultsValue(stored));
    if (stored != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = settingsPath();
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    platform::UserDefaults defaults(path);
    QStringList keys{QStringLiteral("crmLocationId"), QString()};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (doc.isObject()) keys += doc.object().keys();
    for (const QString& key : keys) {
        checkFixedPoint(defaults.value(key));
        defaults.boolOr(key, false);
        defaults.stringOr(key);
        defaults.integerValue(key);
        defaults.doubleValue(key);
        defaults.dataValue(key);
    }
    return 0;
}
