#pragma once
// The window harness with the simulated Messages' emoji-recents service installed, the gesture
// waits shrunk, and the checks every gesture test makes of the event log and of chat.db.

#include "messages/automation/tapback_gestures.h"
#include "messages/automation/ui_send.h"
#include "platform/emoji_recents.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <QSet>

#include <sqlite3.h>

namespace automation_testing {

inline AutomationTuning shrunkGestureTuning() {
    AutomationTuning t = shrunkWindowTuning();
    using std::chrono::milliseconds;
    for (milliseconds* wait : {&t.sendAfterActivate,
                               &t.sendAfterGroupNavigation,
                               &t.afterComposeOpen,
                               &t.afterToFieldFocus,
                               &t.afterRecipient,
                               &t.recipientReturnToTab,
                               &t.afterRecipientConfirmed,
                               &t.composeFieldRetry,
                               &t.afterBodyFieldFocus,
                               &t.afterBody,
                               &t.afterAddButton,
                               &t.afterMenuDown,
                               &t.afterEffectsItem,
                               &t.betweenRightArrows,
                               &t.afterLastRightArrow,
                               &t.afterSend,
                               &t.afterEscape,
                               &t.afterBubbleScroll,
                               &t.afterBubbleRightClick,
                               &t.afterTapbackPress,
                               &t.afterPickerActivate,
                               &t.afterPickerTab,
                               &t.afterPickerDown,
                               &t.afterPickerReturn,
                               &t.afterPrime})
        *wait = milliseconds(0);
    t.pickerPollStep = milliseconds(5);
    t.primeCallTimeout = milliseconds(500);
    t.sendTimeout = std::chrono::seconds(30);
    t.gestureTimeout = std::chrono::seconds(30);
    return t;
}

struct GestureHarness : WindowHarness {
    explicit GestureHarness(messages_sim::AppOptions options = {}, AutomationTuning tuning = shrunkGestureTuning())
        : WindowHarness(options, tuning) {
        platform::emoji_recents::setRecencyRuntime(sim->emojiRecents());
    }
    ~GestureHarness() { platform::emoji_recents::setRecencyRuntime(nullptr); }

    void gestures(const std::function<void(messages_sim::GestureOptions&)>& change) {
        sim->update([&](messages_sim::AppOptions& o) { change(o.gestures); });
    }

    // Key-downs (and typed text) in order, as the event log writes them.
    QStringList keys() const {
        QStringList out;
        for (const auto& e : sim->events())
            if ((e.kind == messages_sim::LoggedEvent::Kind::key && e.what.contains(" down")) ||
                e.kind == messages_sim::LoggedEvent::Kind::unicode)
                out << e.what;
        return out;
    }
    int keyDowns(int code) const { return int(keys().count(QStringLiteral("key %1 down flags=0x0").arg(code))); }

    // After a gesture: nothing of it is open, and no element was pressed twice.
    void expectWindowLeftClean(const char* context) const {
        EXPECT_EQ(sim->openSurfaces(), QStringList{}) << context;
        const QStringList presses = pressed();
        EXPECT_EQ(QSet<QString>(presses.begin(), presses.end()).size(), presses.size())
            << context << ": " << presses.join(", ").toStdString();
    }

    struct Row {
        std::int64_t rowId = 0;
        QString text;
        QString style;  // expressive_send_style_id, "" for NULL
        QString associatedGuid;
        std::int64_t associatedType = 0;
        QString emoji;
        std::int64_t chatId = 0;
    };
    // Our rows written after `afterRowId`, oldest first.
    std::vector<Row> ownRowsAfter(std::int64_t afterRowId = 0) const {
        std::vector<Row> out;
        sqlite3_stmt* s = nullptr;
        const bool emojiColumn = hasEmojiColumn();
        const QString sql =
            QStringLiteral(
                "SELECT m.ROWID, IFNULL(m.text, ''), IFNULL(m.expressive_send_style_id, ''), "
                "IFNULL(m.associated_message_guid, ''), m.associated_message_type, ") +
            (emojiColumn ? QStringLiteral("IFNULL(m.associated_message_emoji, '')") : QStringLiteral("''")) +
            QStringLiteral(
                ", IFNULL(j.chat_id, 0) FROM message m LEFT JOIN chat_message_join j ON j.message_id = "
                "m.ROWID WHERE m.is_from_me = 1 AND m.ROWID > ? ORDER BY m.ROWID");
        sqlite3_prepare_v2(db.db(), sql.toUtf8().constData(), -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, afterRowId);
        auto text = [&](int c) { return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, c))); };
        while (sqlite3_step(s) == SQLITE_ROW)
            out.push_back({sqlite3_column_int64(s, 0), text(1), text(2), text(3), sqlite3_column_int64(s, 4), text(5),
                           sqlite3_column_int64(s, 6)});
        sqlite3_finalize(s);
        return out;
    }
    bool hasEmojiColumn() const {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db.db(),
                           "SELECT 1 FROM pragma_table_info('message') WHERE name = 'associated_message_emoji'", -1, &s,
                           nullptr);
        const bool found = sqlite3_step(s) == SQLITE_ROW;
        sqlite3_finalize(s);
        return found;
    }
    QString guidOf(std::int64_t rowId) const {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db.db(), "SELECT guid FROM message WHERE ROWID = ?", -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, rowId);
        QString guid;
        if (sqlite3_step(s) == SQLITE_ROW)
            guid = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return guid;
    }
};

}  // namespace automation_testing
