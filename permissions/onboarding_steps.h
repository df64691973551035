#pragma once
// The steps of the onboarding flow: three permissions and one optional preference.

#include "permissions/permissions_manager.h"

#include <QString>

#include <functional>
#include <variant>
#include <vector>

struct PermissionDescriptor {
    struct Imagery {
        enum class Kind { asset, symbol };
        Kind kind = Kind::symbol;
        QString light;  // asset names (light and dark colour scheme)
        QString dark;
        QString name;  // symbol name

        static Imagery asset(QString light, QString dark) {
            return {Kind::asset, std::move(light), std::move(dark), {}};
        }
        static Imagery symbol(QString name) { return {Kind::symbol, {}, {}, std::move(name)}; }
    };

    PermissionID id = PermissionID::accessibility;
    QString shortLabel;
    QString windowTitle;
    QString title;
    QString message;
    QString footnote;
    Imagery imagery;
    QString actionButtonTitle;
    std::function<bool()> check;
    std::function<void()> action;
};

struct PreferenceDescriptor {
    QString windowTitle;
    QString title;
    QString message;
    QString footnote;
    QString symbolName;
    QString toggleLabel;
};

using OnboardingStep = std::variant<PermissionDescriptor, PreferenceDescriptor>;

// The steps in order, over `manager`. `deviceControlWording`: the system names Accessibility
// "Device Control and Data Access" (macOS 27 and later).
std::vector<OnboardingStep> makeOnboardingSteps(PermissionsManager& manager, const QString& appName,
                                                bool deviceControlWording);
// Whether this system uses the "Device Control and Data Access" wording.
bool systemUsesDeviceControlWording();

QString onboardingStepWindowTitle(const OnboardingStep& step);
