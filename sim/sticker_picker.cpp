#include "sim/sticker_picker.h"

#include "platform/sqlite/sqlite_connection.h"
#include "sim/messages_database.h"

#include <QFileInfo>

#include <algorithm>

namespace messages_sim {

namespace ax = platform::ax;

void StickerPicker::open(std::int64_t chatRowId, std::int64_t targetRowId, ax::Point at, const PickerOptions& options) {
    m_options = options;
    if (options.never) {
        close();
        return;
    }
    m_open = true;
    m_wasVisible = false;
    m_visibleAt = std::chrono::steady_clock::now() + options.latency;
    m_number = m_nextNumber++;
    m_frame = {std::max(0.0, at.x - 40), std::max(0.0, at.y - 40), kWidth, kHeight};
    m_chat = chatRowId;
    m_target = targetRowId;
    if (!options.stale || m_lastRead.empty()) m_lastRead = readStore();
    m_shown = m_lastRead;
}

void StickerPicker::close() {
    m_open = false;
    m_wasVisible = false;
}

bool StickerPicker::visible() const { return m_open && std::chrono::steady_clock::now() >= m_visibleAt; }

bool StickerPicker::justAppeared() {
    const bool now = visible();
    const bool appeared = now && !m_wasVisible;
    m_wasVisible = now;
    return appeared;
}

ax::Rect StickerPicker::cellFrame(int index) const {
    const double cx = m_frame.x + kCellOffsetX + (index % kColumns) * kCellStep;
    const double cy = m_frame.y + kCellOffsetY + (index / kColumns) * kCellStep;
    return {cx - kCellSide / 2, cy - kCellSide / 2, kCellSide, kCellSide};
}

std::optional<int> StickerPicker::cellAt(ax::Point p) const {
    if (!visible()) return std::nullopt;
    for (int i = 0; i < int(m_shown.size()); ++i) {
        const ax::Rect f = cellFrame(i);
        if (f.y + f.height > m_frame.y + m_frame.height) break;
        if (f.contains(p)) return i;
    }
    return std::nullopt;
}

std::vector<PickerSticker> StickerPicker::readStore() {
    std::vector<PickerSticker> out;
    const QString path = stickersDatabasePath();
    if (!QFileInfo::exists(path)) return out;
    const auto db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    if (!db) return out;
    auto s = db->prepare(QStringLiteral(
        "SELECT s.ZEXTERNALURI, s.ZACCESSIBILITYNAME, s.ZSEARCHTEXT, "
        "(SELECT r.ZDATA FROM ZMANAGEDREPRESENTATION r WHERE r.ZSTICKER = s.Z_PK ORDER BY r.ZISPREFERRED DESC, "
        "r.ZINDEX LIMIT 1) FROM ZMANAGEDSTICKER s ORDER BY s.ZLIBRARYINDEX DESC, s.Z_PK DESC"));
    if (!s) return out;
    while (s->step() == chatdb::Statement::Step::Row) {
        const QString name = s->text(1).value_or(QString());
        out.push_back({s->text(0).value_or(QString()), name.isEmpty() ? s->text(2).value_or(QString()) : name,
                       s->blob(3).value_or(QByteArray())});
    }
    return out;
}

}  // namespace messages_sim
