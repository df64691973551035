#include "platform/system_info.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSysInfo>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

namespace platform::system {

namespace {
// This application's own id, the message of the keyed hash that turns the machine id into an id
// that means nothing outside this application (the machine id itself stays confidential).
constexpr unsigned char kApplicationId[16] = {0xd7, 0x71, 0x6b, 0xf7, 0x95, 0xd4, 0x40, 0x3d,
                                              0xb6, 0x9c, 0x8b, 0xe1, 0xa6, 0xb3, 0xfe, 0x4f};
}  // namespace

std::optional<QString> platformUUIDFromFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray id = f.read(256).trimmed().toLower();
    static const QRegularExpression hex32("^[0-9a-f]{32}$");
    if (!hex32.match(QString::fromLatin1(id)).hasMatch()) return std::nullopt;

    // HMAC-SHA256 keyed with the machine's 16 bytes over the application id; the first 16 bytes
    // of the digest, marked as a random (version 4, RFC 4122 variant) UUID.
    QByteArray uuid = QMessageAuthenticationCode::hash(
                          QByteArray(reinterpret_cast<const char*>(kApplicationId), sizeof kApplicationId),
                          QByteArray::fromHex(id), QCryptographicHash::Sha256)
                          .left(16);
    uuid[6] = char((uuid[6] & 0x0F) | 0x40);
    uuid[8] = char((uuid[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(uuid.toHex()).toUpper();
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
}

std::optional<QString> platformUUID() { return platformUUIDFromFile(QStringLiteral("/etc/machine-id")); }

std::optional<QString> serialNumber() {
    QFile f(QStringLiteral("/sys/class/dmi/id/product_serial"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString serial = QString::fromLatin1(f.read(256)).trimmed();
    if (serial.isEmpty()) return std::nullopt;
    return serial;
}

QString osVersionText() {
    struct utsname u {};
    QString build;
    if (::uname(&u) == 0) build = QString::fromLocal8Bit(u.release);
    return QStringLiteral("Version %1 (Build %2)").arg(QSysInfo::productVersion(), build);
}

QString hostName() { return QSysInfo::machineHostName(); }

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(size);
}

int processorCount() { return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF))); }
int activeProcessorCount() { return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); }

QString machineHardwareName() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return QString::fromLocal8Bit(u.machine);
}

QList<RunningApplication> runningApplications() {
    QList<RunningApplication> apps;
    const uid_t me = ::getuid();
    QDir proc(QStringLiteral("/proc"));
    QList<qint64> pids;
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok) pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    for (qint64 pid : pids) {
        const QString dir = QStringLiteral("/proc/%1").arg(pid);
        struct stat st {};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != me) continue;
        RunningApplication app;
        app.pid = pid;
        QFile comm(dir + "/comm");
        if (comm.open(QIODevice::ReadOnly)) app.localizedName = QString::fromLocal8Bit(comm.readAll()).trimmed();
        app.bundleIdentifier = QFileInfo(dir + "/exe").symLinkTarget();
        apps.append(app);
    }
    return apps;
}

}  // namespace platform::system
