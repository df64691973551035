#pragma once
// Post-send fixes written straight into ~/Library/Messages/chat.db after an AppleScript send: the
// message effect (the scripts send none) and the audio-message flag of a voice note. These are the
// only writes the system makes to chat.db. Each call opens its own connection (read-write, never
// creating the file, with a busy timeout), changes at most one row and closes it again.

#include "messages/automation/automation_tuning.h"
#include "messages/automation/message_effect.h"

#include <QString>

#include <chrono>
#include <cstdint>

struct MessageAnimationDatabaseFixer {
    // Writes the effect's identifier into the newest outgoing row of the chat with this ROWID.
    static bool setEffect(MessageEffect effect, std::int64_t chatId,
                          std::chrono::milliseconds busyTimeout = AutomationTuning{}.fixerBusyTimeout);
    // Same for the newest outgoing row to this handle (handle.id).
    static bool setEffect(MessageEffect effect, const QString& handle,
                          std::chrono::milliseconds busyTimeout = AutomationTuning{}.fixerBusyTimeout);
};

struct VoiceMessageDatabaseFixer {
    // Sets is_audio_message = 1 on the newest outgoing row whose attachment's file name contains
    // "Audio Message".
    static bool markLatestAudioMessage(std::chrono::milliseconds busyTimeout = AutomationTuning{}.fixerBusyTimeout);
};
