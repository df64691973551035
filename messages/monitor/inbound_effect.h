#pragma once
// The message effects Messages records in `message.expressive_send_style_id`: the one table of
// their forms (raw value, stored identifier, display name), and the monitor's reading of it (the
// effect's raw value, e.g. "slam"). The sending side builds its effect type on the same table.

#include <QString>

#include <array>
#include <optional>

namespace inbound_effect {

struct EffectForms {
    const char* rawValue;     // "slam": logs, inbound reports, the CRM's name
    const char* identifier;   // what Messages stores in expressive_send_style_id
    const char* displayName;  // "Slam"
};

// Every effect, in the order of Messages' effect picker (love 0 ... gentle 11).
inline constexpr std::array<EffectForms, 12> kEffects{{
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
}};

// The raw value of the effect stored under `identifier`; none for an unknown identifier.
std::optional<QString> rawValueForIdentifier(const QString& identifier);
// "bubble" for invisibleInk, slam, loud and gentle; "screen" for the others.
QString kindOf(const QString& rawValue);

}  // namespace inbound_effect
