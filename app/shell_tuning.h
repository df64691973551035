#pragma once
// Durations and limits of the application shell: start-up, the update checks, the clean-up of an
// older installation and the support report. The application uses these defaults; tests shrink them.

#include <QtGlobal>

#include <chrono>

struct ShellTuning {
    // After a configured start, the first background update check waits this long.
    std::chrono::milliseconds launchUpdateCheckDelay{4'000};
    // The hourly update check, and how far the timer may drift.
    std::chrono::milliseconds hourlyUpdateInterval{3'600'000};
    std::chrono::milliseconds hourlyUpdateTolerance{60'000};
    // "Not now" brings the update alert back after this long.
    std::chrono::milliseconds updatePostponement{3'600'000};
    // "Re-run Onboarding…" in the drop-down posts its request this long after opening the window.
    std::chrono::milliseconds rerunOnboardingDelay{100};
    // The settings' status line names the incoming messages waiting for the backend once some
    // have waited this long (a message passing through in a moment does not flicker there).
    std::chrono::milliseconds inboundWaitingShowDelay{2'000};

    // Clean-up of an older installation: how long a copy that was asked to end (SIGTERM) may take
    // before it is killed, and how often it is looked at meanwhile.
    std::chrono::milliseconds oldCopyTerminateWait{5'000};
    std::chrono::milliseconds oldCopyPollInterval{100};

    // Updater stand-in: the largest feed and archive it reads, and how long a download may take.
    qint64 maxFeedBytes = 4 * 1024 * 1024;
    qint64 maxArchiveBytes = 512ll * 1024 * 1024;
    std::chrono::milliseconds downloadTimeout{std::chrono::minutes(10)};
};

// The shell's tuning in force (the defaults unless a test replaced them).
const ShellTuning& shellTuning();
void setShellTuning(const ShellTuning& tuning);
