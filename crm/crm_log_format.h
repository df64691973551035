#pragma once
// How the CRM link renders numbers and dates in its log lines.

#include <QDateTime>
#include <QString>

#include <chrono>

namespace crm_log {

// Seconds as the logs show them: 0.5, 1.0, 30.0, 5.5.
QString seconds(double seconds);
// A date as the logs show them: 2025-03-01 09:30:05 +0000 (UTC).
QString date(const QDateTime& date);
// "true" or "false".
inline QString boolean(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace crm_log

// Conversions between the link's second-valued delays and timer durations.
inline double secondsOf(std::chrono::milliseconds ms) { return double(ms.count()) / 1000.0; }
std::chrono::milliseconds millisecondsOf(double seconds);
