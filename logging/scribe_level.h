#pragma once

#include "platform/system_log.h"

#include <QString>

#include <array>
#include <optional>

// The log levels. Every level reaches the file; the level only names the line and picks the
// system-log type of the mirror.
enum class ScribeLevel { trace, info, notice, warning, error, critical, debug };

inline constexpr std::array<ScribeLevel, 7> kAllScribeLevels = {
    ScribeLevel::trace, ScribeLevel::info,     ScribeLevel::notice, ScribeLevel::warning,
    ScribeLevel::error, ScribeLevel::critical, ScribeLevel::debug};

// The name written in the line: "TRACE", "INFO", "NOTICE", "WARN", "ERROR", "CRITICAL", "DEBUG".
QString rawValue(ScribeLevel level);
// Exactly one of the seven names, case-sensitive; none for anything else.
std::optional<ScribeLevel> scribeLevelFromRawValue(const QString& raw);
platform::SystemLogType systemLogType(ScribeLevel level);
