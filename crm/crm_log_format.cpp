#include "crm/crm_log_format.h"

#include <QLocale>

#include <cmath>
#include <limits>

namespace crm_log {

QString seconds(double seconds) {
    if (!std::isfinite(seconds)) return QString::number(seconds);
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
}

QString date(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

}  // namespace crm_log

std::chrono::milliseconds millisecondsOf(double seconds) {
    const double ms = seconds * 1000.0;
    // Out-of-range and non-finite values would make the conversion undefined.
    constexpr double limit = 9.0e18;
    if (!(ms > 0)) return std::chrono::milliseconds(0);
    if (ms >= limit) return std::chrono::milliseconds(static_cast<qint64>(limit));
    return std::chrono::milliseconds(static_cast<qint64>(std::llround(ms)));
}
