#include "messages/automation/message_effect.h"

namespace message_effect {
namespace {

struct Forms {
    const char* raw;
    const char* identifier;  // nullptr for none
    const char* display;
};

// Indexed by the enumeration's value.
constexpr Forms kForms[] = {
    {"none", nullptr, ""},
    {"love", "com.apple.messages.effect.CKHeartEffect", "Love"},
    {"balloons", "com.apple.messages.effect.CKHappyBirthdayEffect", "Balloons"},
    {"invisibleInk", "com.apple.MobileSMS.expressivesend.invisibleink", "Invisible Ink"},
    {"confetti", "com.apple.messages.effect.CKConfettiEffect", "Confetti"},
    {"slam", "com.apple.MobileSMS.expressivesend.impact", "Slam"},
    {"lasers", "com.apple.messages.effect.CKLasersEffect", "Lasers"},
    {"loud", "com.apple.MobileSMS.expressivesend.loud", "Loud"},
    {"celebration", "com.apple.messages.effect.CKSparklesEffect", "Celebration"},
    {"echo", "com.apple.messages.effect.CKEchoEffect", "Echo"},
    {"spotlight", "com.apple.messages.effect.CKSpotlightEffect", "Spotlight"},
    {"fireworks", "com.apple.messages.effect.CKFireworksEffect", "Fireworks"},
    {"gentle", "com.apple.MobileSMS.expressivesend.gentle", "Gentle"},
};
static_assert(std::size(kForms) == allCases.size());

const Forms& forms(MessageEffect effect) { return kForms[static_cast<int>(effect)]; }

}  // namespace

QString rawValue(MessageEffect effect) { return QString::fromLatin1(forms(effect).raw); }

std::optional<MessageEffect> fromRawValue(const QString& raw) {
    for (MessageEffect e : allCases)
        if (raw == QLatin1String(forms(e).raw)) return e;
    return std::nullopt;
}

std::optional<QString> effectIdentifier(MessageEffect effect) {
    const char* id = forms(effect).identifier;
    if (!id) return std::nullopt;
    return QString::fromLatin1(id);
}

QString displayName(MessageEffect effect) { return QString::fromLatin1(forms(effect).display); }

std::optional<int> carouselIndex(MessageEffect effect) {
    if (effect == MessageEffect::none) return std::nullopt;
    return static_cast<int>(effect) - 1;
}

std::optional<MessageEffect> fromCrmValue(const std::optional<QString>& crmValue) {
    if (!crmValue) return std::nullopt;
    const QString trimmed = crmValue->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QString lower = trimmed.toLower();
    if (lower == QLatin1String("none")) return std::nullopt;
    if (lower == QLatin1String("invisibleink")) return MessageEffect::invisibleInk;
    return fromRawValue(lower);
}

std::optional<MessageEffect> fromEffectIdentifier(const QString& identifier) {
    for (MessageEffect e : allCases) {
        const char* id = forms(e).identifier;
        if (id && identifier == QLatin1String(id)) return e;
    }
    return std::nullopt;
}

}  // namespace message_effect
