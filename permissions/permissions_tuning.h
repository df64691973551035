#pragma once
// Durations and limits of the permission probes and requests and of the onboarding slides.

#include <chrono>

struct PermissionsTuning {
    using ms = std::chrono::milliseconds;

    // How long after a successful prompt script a "not determined" answer still counts as granted.
    ms justGrantedWindow{std::chrono::seconds(5)};
    // Delays before a System Settings pane is opened after a request.
    ms accessibilityPaneDelay{1000};
    ms fullDiskAccessPaneDelay{500};
    ms automationPaneDelay{500};

    // Launching a target application before its prompt: the wait for the launch to answer, then
    // the polls for it to show up as running.
    ms launchWait{3000};
    int launchPollAttempts = 20;
    ms launchPollInterval{250};
    // How long one Automation prompt may wait for the user before the request gives up on it.
    // Without a limit an unanswered prompt would hold the request (and block every later one).
    ms automationPromptTimeout{std::chrono::seconds(60)};

    // How long a Full Disk Access answer is reused before the files are probed again.
    ms fullDiskAccessCacheLifetime{3000};

    // Onboarding flow: the status refresh after a step's action.
    ms refreshAfterAction{1000};

    // Slides.
    ms expectedOnDelay{1500};  // before the picture shows the switch turned on
    ms expectedOnFade{500};
    ms pulseHalfPeriod{800};  // outline from full to faint (and back)
    double pulseLowOpacity = 0.25;
    ms outlineFade{300};           // outline fading out once granted
    ms continueAfterAction{3000};  // Continue enabled after the first tap on the action
};
