#pragma once
// The window harness with a stickers database, sticker images and the sticker waits shrunk, and
// readers of the sticker rows the simulated Messages writes into chat.db.

#include "gesture_harness.h"
#include "messages/automation/ax_primitives.h"
#include "platform/sqlite/sqlite_connection.h"
#include "support/media_fixtures.h"
#include "support/stickers_db_fixture.h"
#include "window_harness.h"

#include <QFile>

#include <memory>

namespace automation_testing {

inline AutomationTuning shrunkStickerTuning() {
    AutomationTuning t = shrunkGestureTuning();
    t.afterDrawerInjection = t.afterStickerBubbleScroll = t.afterStickerRightClick = std::chrono::milliseconds(0);
    t.afterStickerMenuPress = std::chrono::milliseconds(50);
    t.afterCursorMove = t.afterMousePress = t.afterMouseRelease = t.afterDoubleClick = std::chrono::milliseconds(0);
    t.standaloneAfterActivate = t.standaloneAfterGroupNavigation = t.standaloneAfterUrlOpen =
        std::chrono::milliseconds(0);
    t.afterComposeFocus = t.afterComposeTab = t.afterPaste = t.afterStandaloneSend = std::chrono::milliseconds(0);
    return t;
}

inline QByteArray pngOf(const media_fixtures::Picture& picture) {
    testing_support::ScratchDir dir;
    const QString path = dir.file("sticker.png");
    if (!media_fixtures::writePNG(path, picture, true)) return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A sticker row of chat.db with its attachment.
struct StickerRow {
    std::int64_t rowId = 0;
    QString associatedGuid;
    int associatedType = 0;
    bool isFromMe = false;
    std::optional<QString> text;
    std::int64_t chatId = 0;
    bool isSticker = false;
    QString mimeType;
    QString contentIdentifier;
    QString shortDescription;
    QByteArray file;
};

inline std::vector<StickerRow> stickerRows() {
    std::vector<StickerRow> out;
    const auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                             std::chrono::seconds(2));
    if (!db) return out;
    auto s = db->prepare(QStringLiteral(
        "SELECT m.ROWID, IFNULL(m.associated_message_guid, ''), m.associated_message_type, m.is_from_me, m.text, "
        "j.chat_id, a.is_sticker, a.mime_type, IFNULL(a.emoji_image_content_identifier, ''), "
        "IFNULL(a.emoji_image_short_description, ''), a.filename FROM message m "
        "JOIN message_attachment_join maj ON maj.message_id = m.ROWID JOIN attachment a ON a.ROWID = maj.attachment_id "
        "JOIN chat_message_join j ON j.message_id = m.ROWID WHERE a.is_sticker = 1 ORDER BY m.ROWID"));
    if (!s) return out;
    while (s->step() == chatdb::Statement::Step::Row) {
        StickerRow r{s->int64(0),
                     s->text(1).value_or(QString()),
                     int(s->int64(2)),
                     s->int64(3) != 0,
                     s->text(4),
                     s->int64(5),
                     s->int64(6) != 0,
                     s->text(7).value_or(QString()),
                     s->text(8).value_or(QString()),
                     s->text(9).value_or(QString()),
                     {}};
        QString name = s->text(10).value_or(QString());
        if (name.startsWith(QLatin1String("~/"))) name = platform::paths::home() + name.mid(1);
        QFile f(name);
        if (f.open(QIODevice::ReadOnly)) r.file = f.readAll();
        out.push_back(r);
    }
    return out;
}

}  // namespace automation_testing
