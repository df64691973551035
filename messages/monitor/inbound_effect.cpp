#include "messages/monitor/inbound_effect.h"

namespace inbound_effect {

std::optional<QString> rawValueForIdentifier(const QString& identifier) {
    for (const EffectForms& e : kEffects)
        if (identifier == QLatin1String(e.identifier)) return QString::fromLatin1(e.rawValue);
    return std::nullopt;
}

QString kindOf(const QString& rawValue) {
    if (rawValue == QLatin1String("invisibleInk") || rawValue == QLatin1String("slam") ||
        rawValue == QLatin1String("loud") || rawValue == QLatin1String("gentle"))
        return QStringLiteral("bubble");
    return QStringLiteral("screen");
}

}  // namespace inbound_effect
