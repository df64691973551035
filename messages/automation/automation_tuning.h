#pragma once
// Durations and limits of the Messages automation: the automation queue, the AppleScript sends,
// the post-send database fixers and the Accessibility work on the Messages window.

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

    // --- Accessibility primitives ---
    // Pause after each typed character; how long a right click holds the button.
    std::chrono::milliseconds typingPause{10};
    std::chrono::milliseconds rightClickHold{50};
    // How long launching Messages may take before the running applications are looked up again.
    std::chrono::milliseconds launchTimeout{5000};
    // How long one element call may wait for Messages before it fails.
    std::chrono::milliseconds elementCallTimeout{std::chrono::seconds(6)};
    // Element searches descend at most this deep and visit at most this many elements.
    int searchDepthLimit = 64;
    std::int64_t searchElementLimit = 200000;
    // Windows kept by the window-list snapshot: more opaque than this and larger than the size.
    double windowMinimumAlpha = 0.01;
    double windowMinimumSide = 50;

    // --- Sending with a message effect through the window ---
    // The whole send (navigation, compose, effect, send) ends with a timeout after this.
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(120)};
    std::chrono::milliseconds sendAfterActivate{500};
    std::chrono::milliseconds sendAfterGroupNavigation{500};
    std::chrono::milliseconds afterComposeOpen{500};  // after the compose button or Command-N
    std::chrono::milliseconds afterToFieldFocus{200};
    std::chrono::milliseconds afterRecipient{300};
    std::chrono::milliseconds recipientReturnToTab{200};  // blocking
    std::chrono::milliseconds afterRecipientConfirmed{300};
    int composeFieldAttempts = 3;
    std::chrono::milliseconds composeFieldRetry{300};  // after each Tab between attempts
    std::chrono::milliseconds afterBodyFieldFocus{200};
    std::chrono::milliseconds afterBody{300};
    std::chrono::milliseconds afterAddButton{600};
    int menuFallbackDowns = 8;
    std::chrono::milliseconds afterMenuDown{50};
    std::chrono::milliseconds afterEffectsItem{1000};
    std::chrono::milliseconds betweenRightArrows{150};   // blocking
    std::chrono::milliseconds afterLastRightArrow{200};  // blocking
    std::chrono::milliseconds afterSend{500};
    // Undoing a failed gesture: the wait after each Escape, and how many Escapes at most.
    std::chrono::milliseconds afterEscape{150};
    int cleanupEscapeLimit = 4;

    // --- Classic and emoji tapbacks ---
    // One gesture (from the scroll to the last key) ends with a timeout after this.
    std::chrono::milliseconds gestureTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds afterBubbleScroll{250};
    std::chrono::milliseconds afterBubbleRightClick{700};
    std::chrono::milliseconds afterTapbackPress{300};
    int menuSearchDepth = 22;
    int paletteSearchDepth = 3;
    // The emoji picker: the polls of the window list after pressing its button, then its keys.
    std::chrono::milliseconds pickerPollStep{100};
    int pickerPolls = 8;
    std::chrono::milliseconds afterPickerActivate{200};
    std::chrono::milliseconds afterPickerTab{150};
    std::chrono::milliseconds afterPickerDown{250};
    std::chrono::milliseconds afterPickerReturn{600};
    // A picker at least this wide or this high has a search field that takes the first Tab.
    double largePickerWidth = 500;
    double largePickerHeight = 700;
    // Priming the emoji recents before the picker: calls, successes needed, time per call.
    int primeIterations = 8;
    int primeMinSuccesses = 5;
    std::chrono::milliseconds primeCallTimeout{2000};
    std::chrono::milliseconds afterPrime{1500};

    // --- Locating a message bubble ---
    // The whole location (navigation, searches and transcript paging) ends with a timeout after this.
    std::chrono::milliseconds locateTimeout{std::chrono::seconds(120)};
    std::chrono::milliseconds afterActivate{400};
    std::chrono::milliseconds afterUrlOpen{800};
    std::chrono::milliseconds afterSidebarPress{700};
    std::chrono::milliseconds afterGroupNavigation{600};
    // The keyboard search of the group navigation (blocking waits).
    std::chrono::milliseconds searchAfterFind{400};
    std::chrono::milliseconds searchAfterTyping{600};
    std::chrono::milliseconds searchAfterDown{200};
    std::chrono::milliseconds searchAfterReturn{300};
    // After a navigation press: how long, and how often, the open conversation is checked.
    std::chrono::milliseconds navigationCheckTimeout{1000};
    std::chrono::milliseconds navigationCheckStep{100};
    int sidebarSearchDepth = 8;
    int groupSearchDepth = 15;
    int maxDownScrolls = 100;
    int maxUpScrolls = 100;
    // Characters of the target text quoted in failures.
    int quotedTextLength = 60;

    // --- Transcript search ---
    std::chrono::milliseconds scrollSettle{150};
    int bubbleSearchDepth = 18;
    // Unchanged pages in a row that mean the transcript is at its end.
    int unchangedPagesAtBottom = 3;

    // --- Stickers ---
    // The stickers service's database; empty: its standard place under the home folder.
    QString stickerDatabasePath;
    // How long the drawer write waits for the stickers service's lock on its database.
    std::chrono::milliseconds stickerDatabaseBusyTimeout{std::chrono::seconds(5)};
    // Each injected sticker sorts this far above the highest library index in the store.
    double stickerLibraryIndexStep = 1024;
    // Sticker image bytes from outside are refused beyond these, before any decoder sees them.
    std::int64_t maxStickerBytes = 25 * 1024 * 1024;
    std::int64_t maxStickerPixels = 36'000'000;
    int maxStickerSide = 8192;
    std::chrono::milliseconds stickerDecodeTimeLimit{std::chrono::seconds(30)};
    // Lossy quality of the standalone sticker's HEIC.
    double stickerHeicQuality = 0.9;

    // --- Sticker tapback ---
    std::chrono::milliseconds afterDrawerInjection{750};
    std::chrono::milliseconds afterStickerBubbleScroll{250};
    std::chrono::milliseconds afterStickerRightClick{700};
    std::chrono::milliseconds afterStickerMenuPress{2000};
    std::chrono::milliseconds afterCursorMove{120};
    std::chrono::milliseconds afterMousePress{40};
    std::chrono::milliseconds afterMouseRelease{60};
    std::chrono::milliseconds afterDoubleClick{600};
    // Depth of the search for the context menu's sticker item.
    int stickerMenuSearchDepth = 22;
    // The sticker picker popover: a Messages window more opaque than the alpha and strictly
    // inside these sizes; cell 0 lies this far from its top-left corner when the picker presents
    // no element for it.
    double stickerPickerMinimumAlpha = 0.01;
    double stickerPickerMinWidth = 280;
    double stickerPickerMaxWidth = 560;
    double stickerPickerMinHeight = 380;
    double stickerPickerMaxHeight = 700;
    double stickerCellOffsetX = 50;
    double stickerCellOffsetY = 117;
    // Depth of the search for the picker's cells below the application element.
    int stickerPickerSearchDepth = 12;

    // --- Standalone sticker ---
    std::chrono::milliseconds standaloneAfterActivate{500};
    std::chrono::milliseconds standaloneAfterGroupNavigation{500};
    std::chrono::milliseconds standaloneAfterUrlOpen{800};
    std::chrono::milliseconds afterComposeFocus{250};
    std::chrono::milliseconds afterComposeTab{300};
    std::chrono::milliseconds afterPaste{800};
    std::chrono::milliseconds afterStandaloneSend{600};
    int standaloneComposeAttempts = 3;

    static QString defaultOsascriptPath() {
#if defined(__APPLE__)
        return QStringLiteral("/usr/bin/osascript");
#else
        return QStringLiteral(TIDEWIRE_TOOLS_DIR "/osascript");
#endif
    }
};
