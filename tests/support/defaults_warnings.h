#pragma once
// Collects the settings store's warnings (UserDefaults' warning hook) for the scope.

#include "platform/user_defaults.h"

#include <QString>
#include <QStringList>

#include <mutex>

namespace testing_support {

class DefaultsWarnings {
public:
    DefaultsWarnings() {
        platform::UserDefaults::setWarningHook([this](const QString& w) {
            std::lock_guard lock(m_mutex);
            m_lines << w;
        });
        std::lock_guard lock(m_mutex);
        m_lines.clear();  // what was pending from earlier tests
    }
    ~DefaultsWarnings() { platform::UserDefaults::setWarningHook(nullptr); }
    DefaultsWarnings(const DefaultsWarnings&) = delete;
    DefaultsWarnings& operator=(const DefaultsWarnings&) = delete;

    QStringList lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    QString text() { return lines().join('\n'); }

private:
    std::mutex m_mutex;
    QStringList m_lines;
};

}  // namespace testing_support
