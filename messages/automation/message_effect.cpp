#include "messages/automation/message_effect.h"

#include "messages/monitor/inbound_effect.h"

namespace message_effect {
namespace {

// The effects follow `none` in the enumeration in the table's order.
static_assert(inbound_effect::kEffects.size() + 1 == allCases.size());

constexpr inbound_effect::EffectForms kNone{"none", nullptr, ""};

const inbound_effect::EffectForms& forms(MessageEffect effect) {
    const int index = static_cast<int>(effect);
    return index == 0 ? kNone : inbound_effect::kEffects[size_t(index - 1)];
}

}  // namespace

QString rawValue(MessageEffect effect) { return QString::fromLatin1(forms(effect).rawValue); }

std::optional<MessageEffect> fromRawValue(const QString& raw) {
    for (MessageEffect e : allCases)
        if (raw == QLatin1String(forms(e).rawValue)) return e;
    return std::nullopt;
}

std::optional<QString> effectIdentifier(MessageEffect effect) {
    const char* id = forms(effect).identifier;
    if (!id) return std::nullopt;
    return QString::fromLatin1(id);
}

QString displayName(MessageEffect effect) { return QString::fromLatin1(forms(effect).displayName); }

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
