#include "messages/automation/message_effect.h"

#include <gtest/gtest.h>

using namespace message_effect;

TEST(MessageEffect, FourFormsOfEveryCase) {
    struct Row {
        MessageEffect effect;
        const char* raw;
        const char* identifier;
        const char* display;
        int index;
    };
    const Row rows[] = {
        {MessageEffect::none, "none", nullptr, "", -1},
        {MessageEffect::love, "love", "com.apple.messages.effect.CKHeartEffect", "Love", 0},
        {MessageEffect::balloons, "balloons", "com.apple.messages.effect.CKHappyBirthdayEffect", "Balloons", 1},
        {MessageEffect::invisibleInk, "invisibleInk", "com.apple.MobileSMS.expressivesend.invisibleink",
         "Invisible Ink", 2},
        {MessageEffect::confetti, "confetti", "com.apple.messages.effect.CKConfettiEffect", "Confetti", 3},
        {MessageEffect::slam, "slam", "com.apple.MobileSMS.expressivesend.impact", "Slam", 4},
        {MessageEffect::lasers, "lasers", "com.apple.messages.effect.CKLasersEffect", "Lasers", 5},
        {MessageEffect::loud, "loud", "com.apple.MobileSMS.expressivesend.loud", "Loud", 6},
        {MessageEffect::celebration, "celebration", "com.apple.messages.effect.CKSparklesEffect", "Celebration", 7},
        {MessageEffect::echo, "echo", "com.apple.messages.effect.CKEchoEffect", "Echo", 8},
        {MessageEffect::spotlight, "spotlight", "com.apple.messages.effect.CKSpotlightEffect", "Spotlight", 9},
        {MessageEffect::fireworks, "fireworks", "com.apple.messages.effect.CKFireworksEffect", "Fireworks", 10},
        {MessageEffect::gentle, "gentle", "com.apple.MobileSMS.expressivesend.gentle", "Gentle", 11},
    };
    ASSERT_EQ(std::size(rows), allCases.size());
    for (std::size_t i = 0; i < allCases.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(allCases[i], r.effect);
        EXPECT_EQ(rawValue(r.effect), r.raw);
        EXPECT_EQ(fromRawValue(r.raw), r.effect);
        EXPECT_EQ(displayName(r.effect), r.display);
        if (r.identifier) {
            EXPECT_EQ(effectIdentifier(r.effect), QString(r.identifier));
            EXPECT_EQ(fromEffectIdentifier(r.identifier), r.effect);
            EXPECT_EQ(carouselIndex(r.effect), r.index);
        } else {
            EXPECT_FALSE(effectIdentifier(r.effect));
            EXPECT_FALSE(carouselIndex(r.effect));
        }
    }
}

TEST(MessageEffect, CrmValues) {
    struct Case {
        std::optional<QString> text;
        std::optional<MessageEffect> effect;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"none", std::nullopt},
        {"NONE", std::nullopt},
        {"Invisible Ink", std::nullopt},
        {"InvisibleInk", MessageEffect::invisibleInk},
        {"  invisibleink\n", MessageEffect::invisibleInk},
        {"LOVE", MessageEffect::love},
        {" Gentle ", MessageEffect::gentle},
        {"heart", std::nullopt},
        {"celebration", MessageEffect::celebration},
    };
    for (const Case& c : cases) EXPECT_EQ(fromCrmValue(c.text), c.effect) << c.text.value_or("<none>").toStdString();
}

TEST(MessageEffect, StoredIdentifiersMatchExactly) {
    EXPECT_EQ(fromEffectIdentifier("com.apple.MobileSMS.expressivesend.impact"), MessageEffect::slam);
    EXPECT_FALSE(fromEffectIdentifier("com.apple.messages.effect.CKHeartEffect "));
    EXPECT_FALSE(fromEffectIdentifier("COM.APPLE.MESSAGES.EFFECT.CKHEARTEFFECT"));
    EXPECT_FALSE(fromEffectIdentifier(""));
    EXPECT_FALSE(fromRawValue("Love"));
    EXPECT_FALSE(fromRawValue("invisibleink"));
}
