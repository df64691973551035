// The sticker parts of the simulated Messages window: the context menu's item that opens the
// sticker picker, the picker's elements, a double click on one of its cells (the sticker goes
// onto the bubble), and a pasted sticker glyph sent as a message of its own.

#include "platform/paths.h"
#include "sim/messages_window.h"
#include "sim/sim_log.h"
#include "sim/sticker_rows.h"

#include <QUuid>

#include <thread>

namespace messages_sim {

namespace ax = platform::ax;

namespace {

const QString kStickerMenuKey = QStringLiteral("menu:sticker");
const QString kPickerKey = QStringLiteral("sticker-picker");

QString cellKey(int index) { return QStringLiteral("sticker-picker:cell:%1").arg(index); }

QString stickerFileName(const QString& externalUri) {
    const QString uuid = externalUri.section(QLatin1Char('/'), -1);
    return (uuid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() : uuid) +
           QStringLiteral(".heic");
}

}  // namespace

void MessagesWindow::addStickerMenuItem(ax::Rect menuFrame, int row) {
    if (m_options->stickerMenuIdentifier.isEmpty()) return;
    WindowNode& item = add(kStickerMenuKey, QStringLiteral("menu"), QStringLiteral("AXMenuItem"),
                           {menuFrame.x, menuFrame.y + row * 30, menuFrame.width, 30});
    item.attributes.insert(QStringLiteral("AXIdentifier"), m_options->stickerMenuIdentifier);
    item.attributes.insert(QStringLiteral("AXTitle"), QStringLiteral("Sticker"));
    item.actions = {QStringLiteral("AXPress")};
}

int MessagesWindow::stickerMenuRows() const { return m_options->stickerMenuIdentifier.isEmpty() ? 0 : 1; }

void MessagesWindow::addStickerPickerNodes() {
    if (!m_picker.visible() || m_picker.cellsHidden()) return;
    WindowNode& popover = add(kPickerKey, rootKey(), QStringLiteral("AXPopover"), m_picker.frame());
    popover.attributes.insert(QStringLiteral("AXDescription"), QStringLiteral("Stickers"));
    const auto& cells = m_picker.cells();
    for (int i = 0; i < int(cells.size()); ++i) {
        const ax::Rect f = m_picker.cellFrame(i);
        if (f.y + f.height > m_picker.frame().y + m_picker.frame().height) break;
        WindowNode& cell = add(cellKey(i), kPickerKey, QStringLiteral("AXCell"), f);
        cell.attributes.insert(QStringLiteral("AXIdentifier"), cells[size_t(i)].externalUri);
        cell.attributes.insert(QStringLiteral("AXDescription"), cells[size_t(i)].description);
    }
}

bool MessagesWindow::pressStickerMenuItem(const QString& key) {
    if (key != kStickerMenuKey || !m_menuFor || !m_open) return false;
    const std::int64_t target = *m_menuFor;
    m_menuFor.reset();
    m_picker.open(m_open->rowId, target, m_menuAt, m_options->stickerPicker);
    m_dirty = true;
    return true;
}

std::optional<QString> MessagesWindow::hitStickerPicker(ax::Point p) {
    if (!m_picker.visible() || !m_picker.frame().contains(p)) return std::nullopt;
    if (const auto cell = m_picker.cellAt(p)) return cellKey(*cell);
    return kPickerKey;
}

std::optional<std::pair<std::uint32_t, ax::Rect>> MessagesWindow::stickerPickerWindow() {
    if (!m_picker.visible()) return std::nullopt;
    return std::make_pair(m_picker.windowNumber(), m_picker.frame());
}

void MessagesWindow::doubleClick(ax::Point p) {
    const std::optional<int> cell = m_picker.cellAt(p);
    if (!cell) return;
    const PickerSticker sticker = m_picker.cells()[size_t(*cell)];
    const std::int64_t chat = m_picker.chatRowId();
    const std::int64_t target = m_picker.targetRowId();
    m_picker.close();
    m_dirty = true;
    if (chat == 0) return;
    const StickerAttachment attachment{sticker.image, stickerFileName(sticker.externalUri), std::nullopt, std::nullopt};
    const QString home = platform::paths::home();
    const auto write = [home, chat, target, attachment] {
        QString error;
        if (!writeStickerTapback(home, chat, target, attachment, &error))
            log(QStringLiteral("the sticker could not be written into chat.db: ") + error);
    };
    if (const auto delay = m_picker.rowDelay(); delay.count() > 0) {
        // A late write, as when Messages takes its time: the window re-reads chat.db when it lands.
        std::thread([write, delay] {
            std::this_thread::sleep_for(delay);
            write();
        }).detach();
        return;
    }
    write();
    refresh(true);
}

void MessagesWindow::pasteGlyph(const platform::glyph::AdaptiveImageGlyph& glyph) {
    if (m_focus != QLatin1String("compose") || !m_open) return;
    m_draft += QChar(platform::glyph::kObjectReplacementCharacter);
    m_draftGlyph = glyph;
    m_dirty = true;
}

bool MessagesWindow::sendGlyphDraft() {
    const QChar replacement(platform::glyph::kObjectReplacementCharacter);
    if (!m_draftGlyph || !m_draft.contains(replacement)) return false;
    const platform::glyph::AdaptiveImageGlyph glyph = *m_draftGlyph;
    QString error;
    const auto written = writeStandaloneSticker(
        platform::paths::home(), m_open->rowId, m_open->address,
        {glyph.imageContent, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".heic"),
         glyph.contentIdentifier, glyph.contentDescription},
        &error);
    if (!written) {
        log(QStringLiteral("the sticker could not be written into chat.db: ") + error);
        return true;  // nothing sent; the draft stays
    }
    // Text typed around the glyph goes as a message of its own.
    QString rest = m_draft;
    rest.remove(replacement);
    m_draftGlyph.reset();
    m_draft = rest.trimmed();
    refresh(true);
    if (!m_draft.isEmpty()) sendDraft();
    scrollToBottom();
    m_dirty = true;
    return true;
}

}  // namespace messages_sim
