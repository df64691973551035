#include "logging/scribe_level.h"

QString rawValue(ScribeLevel level) {
    switch (level) {
    case ScribeLevel::trace: return QStringLiteral("TRACE");
    case ScribeLevel::info: return QStringLiteral("INFO");
    case ScribeLevel::notice: return QStringLiteral("NOTICE");
    case ScribeLevel::warning: return QStringLiteral("WARN");
    case ScribeLevel::error: return QStringLiteral("ERROR");
    case ScribeLevel::critical: return QStringLiteral("CRITICAL");
    case ScribeLevel::debug: return QStringLiteral("DEBUG");
    }
    return {};
}

std::optional<ScribeLevel> scribeLevelFromRawValue(const QString& raw) {
    for (ScribeLevel level : kAllScribeLevels)
        if (rawValue(level) == raw) return level;
    return std::nullopt;
}

platform::SystemLogType systemLogType(ScribeLevel level) {
    using T = platform::SystemLogType;
    switch (level) {
    case ScribeLevel::trace: return T::Debug;
    case ScribeLevel::info: return T::Info;
    case ScribeLevel::notice: return T::Default;
    case ScribeLevel::warning: return T::Error;
    case ScribeLevel::error: return T::Error;
    case ScribeLevel::critical: return T::Fault;
    case ScribeLevel::debug: return T::Debug;
    }
    return T::Default;
}
