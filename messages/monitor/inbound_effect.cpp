#include "messages/monitor/inbound_effect.h"

#include <utility>

namespace inbound_effect {
namespace {

const std::pair<const char*, const char*> kEffects[] = {
    {"love", "com.apple.messages.effect.CKHeartEffect"},
    {"balloons", "com.apple.messages.effect.CKHappyBirthdayEffect"},
    {"invisibleInk", "com.apple.MobileSMS.expressivesend.invisibleink"},
    {"confetti", "com.apple.messages.effect.CKConfettiEffect"},
    {"slam", "com.apple.MobileSMS.expressivesend.impact"},
    {"lasers", "com.apple.messages.effect.CKLasersEffect"},
    {"loud", "com.apple.MobileSMS.expressivesend.loud"},
    {"celebration", "com.apple.messages.effect.CKSparklesEffect"},
    {"echo", "com.apple.messages.effect.CKEchoEffect"},
    {"spotlight", "com.apple.messages.effect.CKSpotlightEffect"},
    {"fireworks", "com.apple.messages.effect.CKFireworksEffect"},
    {"gentle", "com.apple.MobileSMS.expressivesend.gentle"},
};

}  // namespace

std::optional<QString> rawValueForIdentifier(const QString& identifier) {
    for (const auto& [raw, id] : kEffects)
        if (identifier == QLatin1String(id)) return QString::fromLatin1(raw);
    return std::nullopt;
}

QString kindOf(const QString& rawValue) {
    if (rawValue == QLatin1String("invisibleInk") || rawValue == QLatin1String("slam") ||
        rawValue == QLatin1String("loud") || rawValue == QLatin1String("gentle"))
        return QStringLiteral("bubble");
    return QStringLiteral("screen");
}

}  // namespace inbound_effect
