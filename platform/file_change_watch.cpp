#include "platform/file_change_watch.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {
namespace {

class InotifyWatch final : public FileChangeWatch {
public:
    ~InotifyWatch() override { stop(); }

    bool start(const QString& folder, const QStringList& fileNames, std::function<void()> onChange) override {
        stop();
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) return false;
        // Writes of a file (its write-ahead log included) and every way a file comes or goes
        // under a name; the folder's own removal ends the watch.
        constexpr std::uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        m_wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), mask);
        if (m_wd < 0) {
            stop();
            return false;
        }
        m_names.clear();
        for (const QString& name : fileNames) m_names.insert(QFile::encodeName(name));
        m_onChange = std::move(onChange);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
        return true;
    }

    bool isActive() const override { return m_fd >= 0 && m_wd >= 0; }

    void stop() override {
        // Stopped from inside its own callback: the notifier goes once that has returned.
        if (m_draining && m_notifier) {
            m_notifier->setEnabled(false);
            m_retired = std::move(m_notifier);
        }
        m_notifier.reset();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_wd = -1;
    }

private:
    // Reads every queued event; calls back once when any of them names a watched file.
    void drain() {
        m_draining = true;
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        bool changed = false;
        bool folderGone = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) break;  // EAGAIN: drained
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folderGone = true;
                if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: look anyway
                if (event->len > 0 && m_names.contains(QByteArray(event->name))) changed = true;
            }
        }
        if (folderGone) stop();
        // The callback may stop or restart this watch: call it last, through a copy.
        if (changed || folderGone) {
            auto callback = m_onChange;
            if (callback) callback();
        }
        m_draining = false;
        m_retired.reset();
    }

    int m_fd = -1;
    int m_wd = -1;
    QSet<QByteArray> m_names;
    std::function<void()> m_onChange;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QSocketNotifier> m_retired;
    bool m_draining = false;
};

}  // namespace

std::unique_ptr<FileChangeWatch> makeSystemFileChangeWatch() { return std::make_unique<InotifyWatch>(); }

}  // namespace platform
