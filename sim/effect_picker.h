#pragma once
// The effects Messages' effect picker lists, in the order it lists them (the picker opens on the
// first), with the identifier Messages stores in `message.expressive_send_style_id` when a message
// goes out with that effect and the name the picker shows.

#include <array>

namespace messages_sim {

struct PickerEffect {
    const char* name;
    const char* styleIdentifier;
};

inline constexpr std::array<PickerEffect, 12> kPickerEffects{{
    {"Love", "com.apple.messages.effect.CKHeartEffect"},
    {"Balloons", "com.apple.messages.effect.CKHappyBirthdayEffect"},
    {"Invisible Ink", "com.apple.MobileSMS.expressivesend.invisibleink"},
    {"Confetti", "com.apple.messages.effect.CKConfettiEffect"},
    {"Slam", "com.apple.MobileSMS.expressivesend.impact"},
    {"Lasers", "com.apple.messages.effect.CKLasersEffect"},
    {"Loud", "com.apple.MobileSMS.expressivesend.loud"},
    {"Celebration", "com.apple.messages.effect.CKSparklesEffect"},
    {"Echo", "com.apple.messages.effect.CKEchoEffect"},
    {"Spotlight", "com.apple.messages.effect.CKSpotlightEffect"},
    {"Fireworks", "com.apple.messages.effect.CKFireworksEffect"},
    {"Gentle", "com.apple.MobileSMS.expressivesend.gentle"},
}};

}  // namespace messages_sim
