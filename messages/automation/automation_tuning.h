#pragma once
// Durations and limits of the Messages automation: the automation queue, the AppleScript sends and
// the post-send database fixers.

#include <QString>

#include <chrono>
#include <cstdint>

struct AutomationTuning {
    // Jobs that may wait in the automation queue (the running job not counted).
    std::int64_t maxQueueDepth = 500;

    // The script runner. On macOS this is /usr/bin/osascript; the Linux build runs our stand-in
    // for Messages' scripting (built next to the other tools).
    QString osascriptPath = defaultOsascriptPath();
    // How long one osascript run may take before it is killed and the send fails. Without a limit
    // a hung script would hold the automation queue for good.
    std::chrono::milliseconds scriptTimeout{std::chrono::seconds(90)};

    // Pause after a successful script run before the voice-note and effect flags are written,
    // so Messages has written its row. Taken once even when both fixes run.
    std::chrono::milliseconds postSendFixPause{500};
    // How long the fixers' connection waits for Messages' own writes to chat.db.
    std::chrono::milliseconds fixerBusyTimeout{std::chrono::seconds(2)};

    static QString defaultOsascriptPath() {
#if defined(__APPLE__)
        return QStringLiteral("/usr/bin/osascript");
#else
        return QStringLiteral(TIDEWIRE_TOOLS_DIR "/osascript");
#endif
    }
};
