#pragma once
// The thirteen message effects and their four forms: the raw value (logs, inbound reports), the
// identifier Messages stores in message.expressive_send_style_id, a display name and the position
// in Messages' effect picker.

#include <QString>

#include <array>
#include <optional>

enum class MessageEffect {
    none,
    love,
    balloons,
    invisibleInk,
    confetti,
    slam,
    lasers,
    loud,
    celebration,
    echo,
    spotlight,
    fireworks,
    gentle,
};

namespace message_effect {

// Every case in declaration order.
inline constexpr std::array<MessageEffect, 13> allCases{
    MessageEffect::none,        MessageEffect::love, MessageEffect::balloons,  MessageEffect::invisibleInk,
    MessageEffect::confetti,    MessageEffect::slam, MessageEffect::lasers,    MessageEffect::loud,
    MessageEffect::celebration, MessageEffect::echo, MessageEffect::spotlight, MessageEffect::fireworks,
    MessageEffect::gentle,
};

QString rawValue(MessageEffect effect);
// Exact, case-sensitive match of the raw values.
std::optional<MessageEffect> fromRawValue(const QString& raw);
// Absent for `none`.
std::optional<QString> effectIdentifier(MessageEffect effect);
// Empty for `none`.
QString displayName(MessageEffect effect);
// Position in the effect picker (love 0 ... gentle 11); absent for `none`.
std::optional<int> carouselIndex(MessageEffect effect);

// From the CRM's "animation" text: trimmed, case-insensitive; "none", blank or unknown give nothing.
std::optional<MessageEffect> fromCrmValue(const std::optional<QString>& crmValue);
// From a stored expressive_send_style_id (exact match); never gives `none`.
std::optional<MessageEffect> fromEffectIdentifier(const QString& identifier);

}  // namespace message_effect
