#include "permissions/slide_pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace slide_pictures {
namespace {

constexpr qreal kAssetWidth = 640;
constexpr qreal kAssetHeight = 400;

struct AssetName {
    bool fullDiskAccess = false;
    bool dark = false;
    bool on = false;
};

std::optional<AssetName> parseAsset(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^(Accessibility|FullDiskAccess)_(Light|Dark)_(Off|On)$"));
    const QRegularExpressionMatch m = pattern.match(name);
    if (!m.hasMatch()) return std::nullopt;
    return AssetName{m.captured(1) == QLatin1String("FullDiskAccess"), m.captured(2) == QLatin1String("Dark"),
                     m.captured(3) == QLatin1String("On")};
}

struct Palette {
    QColor window, sidebar, field, content, listBox, separator, text, secondaryText, placeholder, switchOff;
};

Palette paletteFor(bool dark) {
    if (dark)
        return {QColor(0x1E, 0x1E, 0x1E), QColor(0x2B, 0x2B, 0x2E), QColor(0x3A, 0x3A, 0x3C), QColor(0x1E, 0x1E, 0x1E),
                QColor(0x2C, 0x2C, 0x2E), QColor(0x3D, 0x3D, 0x40), QColor(0xEC, 0xEC, 0xEC), QColor(0x98, 0x98, 0x9D),
                QColor(0x4A, 0x4A, 0x4E), QColor(0x48, 0x48, 0x4A)};
    return {QColor(0xEC, 0xEC, 0xEC), QColor(0xE3, 0xE3, 0xE6), QColor(0xFF, 0xFF, 0xFF), QColor(0xF5, 0xF5, 0xF5),
            QColor(0xFF, 0xFF, 0xFF), QColor(0xE2, 0xE2, 0xE4), QColor(0x1D, 0x1D, 0x1F), QColor(0x6E, 0x6E, 0x73),
            QColor(0xD6, 0xD6, 0xDA), QColor(0xD1, 0xD1, 0xD6)};
}

const QColor kAccent(0x0A, 0x84, 0xFF);

QFont font(qreal pixels, bool bold = false) {
    QFont f;
    f.setPixelSize(std::max(1, qRound(pixels)));
    f.setBold(bold);
    return f;
}

void paintSwitch(QPainter& p, const QRectF& r, bool on, const Palette& pal) {
    p.setPen(Qt::NoPen);
    p.setBrush(on ? kAccent : pal.switchOff);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const qreal d = r.height() - 4;
    const QRectF knob(on ? r.right() - 2 - d : r.left() + 2, r.top() + 2, d, d);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(knob.translated(0, 0.8));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
}

// Our application's icon: a wave on a sea-blue square.
void paintAppIcon(QPainter& p, const QRectF& r) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(0x2E, 0xC4, 0xB6));
    g.setColorAt(1, QColor(0x1D, 0x5F, 0xD6));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, r.width() * 0.24, r.width() * 0.24);
    QPainterPath wave;
    const qreal y = r.center().y() + r.height() * 0.05;
    wave.moveTo(r.left() + r.width() * 0.18, y);
    wave.cubicTo(r.left() + r.width() * 0.35, y - r.height() * 0.28, r.left() + r.width() * 0.5, y + r.height() * 0.22,
                 r.left() + r.width() * 0.82, y - r.height() * 0.12);
    p.setPen(QPen(Qt::white, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
}

void paintPane(QPainter& p, const AssetName& a, const QString& appName) {
    const Palette pal = paletteFor(a.dark);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(QRectF(0, 0, kAssetWidth, kAssetHeight), pal.window);

    // Sidebar with the window buttons, the search field and the sections.
    p.fillRect(QRectF(0, 0, 180, kAssetHeight), pal.sidebar);
    const QColor lights[] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFE, 0xBC, 0x2E), QColor(0x28, 0xC8, 0x40)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(lights[i]);
        p.drawEllipse(QPointF(20 + i * 20, 20), 6, 6);
    }
    p.setBrush(pal.field);
    p.drawRoundedRect(QRectF(12, 40, 156, 22), 6, 6);
    p.setPen(pal.secondaryText);
    p.setFont(font(11));
    p.drawText(QRectF(22, 40, 140, 22), Qt::AlignVCenter, QStringLiteral("Search"));
    const QStringList sections{QStringLiteral("Wi-Fi"),      QStringLiteral("Bluetooth"),
                               QStringLiteral("Network"),    QStringLiteral("General"),
                               QStringLiteral("Appearance"), QStringLiteral("Privacy & Security"),
                               QStringLiteral("Displays"),   QStringLiteral("Desktop & Dock")};
    const QColor iconColours[] = {QColor(0x0A, 0x84, 0xFF), QColor(0x0A, 0x84, 0xFF), QColor(0x0A, 0x84, 0xFF),
                                  QColor(0x8E, 0x8E, 0x93), QColor(0x1C, 0x1C, 0x1E), QColor(0x0A, 0x84, 0xFF),
                                  QColor(0x30, 0xB0, 0xC7), QColor(0x1C, 0x1C, 0x1E)};
    for (int i = 0; i < sections.size(); ++i) {
        const QRectF row(8, 76 + i * 30, 164, 26);
        const bool selected = i == 5;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRoundedRect(row, 6, 6);
        }
        p.setPen(Qt::NoPen);
        QColor iconColour = iconColours[i];
        if (a.dark && iconColour.lightness() < 60) iconColour = QColor(0x8E, 0x8E, 0x93);
        p.setBrush(selected ? QColor(Qt::white) : iconColour);
        p.drawRoundedRect(QRectF(row.left() + 6, row.top() + 5, 16, 16), 4, 4);
        p.setPen(selected ? QColor(Qt::white) : pal.text);
        p.setFont(font(11));
        p.drawText(QRectF(row.left() + 30, row.top(), 130, row.height()), Qt::AlignVCenter, sections[i]);
    }

    // The pane: its title, a line of explanation and the list of applications.
    const QString title = a.fullDiskAccess ? QStringLiteral("Full Disk Access") : QStringLiteral("Accessibility");
    p.setPen(pal.secondaryText);
    p.setFont(font(15, true));
    p.drawText(QRectF(200, 12, 40, 24), Qt::AlignVCenter, QStringLiteral("\u2039"));
    p.setPen(pal.text);
    p.drawText(QRectF(222, 12, 400, 24), Qt::AlignVCenter, title);
    p.setPen(pal.secondaryText);
    p.setFont(font(11));
    const QString explanation =
        a.fullDiskAccess ? QStringLiteral("Allow the applications below to access data in protected folders.")
                         : QStringLiteral("Allow the applications below to control your computer.");
    p.drawText(QRectF(200, 56, 420, 40), Qt::TextWordWrap, explanation);

    const QRectF list(200, 96, 420, 204);
    p.setPen(QPen(pal.separator, 1));
    p.setBrush(pal.listBox);
    p.drawRoundedRect(list, 10, 10);
    for (int i = 0; i < 4; ++i) {
        const QRectF row(list.left(), list.top() + i * 51, list.width(), 51);
        if (i > 0) {
            p.setPen(QPen(pal.separator, 1));
            p.drawLine(QPointF(row.left() + 52, row.top()), QPointF(row.right() - 12, row.top()));
        }
        const QRectF icon(row.left() + 14, row.top() + 10, 30, 30);
        const QRectF toggle(row.right() - 56, row.top() + 14, 40, 23);
        if (i == 0) {
            paintAppIcon(p, icon);
            p.setPen(pal.text);
            p.setFont(font(13, true));
            p.drawText(QRectF(row.left() + 56, row.top(), 240, row.height()), Qt::AlignVCenter, appName);
            paintSwitch(p, toggle, a.on, pal);
        } else {
            // Other applications, shown only as shapes.
            p.setPen(Qt::NoPen);
            p.setBrush(pal.placeholder);
            p.drawRoundedRect(icon, 7, 7);
            p.drawRoundedRect(QRectF(row.left() + 56, row.center().y() - 5, 90 + i * 22, 10), 5, 5);
            paintSwitch(p, toggle, i == 2, pal);
        }
    }
    // The add and remove buttons under the list.
    p.setPen(QPen(pal.separator, 1));
    p.setBrush(pal.listBox);
    p.drawRoundedRect(QRectF(200, 312, 52, 22), 5, 5);
    p.setPen(pal.secondaryText);
    p.setFont(font(14));
    p.drawText(QRectF(200, 312, 26, 22), Qt::AlignCenter, QStringLiteral("+"));
    p.drawText(QRectF(226, 312, 26, 22), Qt::AlignCenter, QStringLiteral("\u2212"));
}

// Symbols are drawn in a 100 x 100 box.
QPainterPath symbolPath(const QString& name) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    auto stroke = [](const QPainterPath& line, qreal width) {
        QPainterPathStroker s;
        s.setWidth(width);
        s.setCapStyle(Qt::RoundCap);
        s.setJoinStyle(Qt::RoundJoin);
        return s.createStroke(line);
    };
    auto star = [](QPointF c, qreal r) {
        QPainterPath p;
        p.moveTo(c.x(), c.y() - r);
        p.quadTo(c, QPointF(c.x() + r, c.y()));
        p.quadTo(c, QPointF(c.x(), c.y() + r));
        p.quadTo(c, QPointF(c.x() - r, c.y()));
        p.quadTo(c, QPointF(c.x(), c.y() - r));
        p.closeSubpath();
        return p;
    };
    if (name == QLatin1String("app.connected.to.app.below.fill")) {
        path.addRoundedRect(QRectF(14, 4, 40, 40), 10, 10);
        path.addRoundedRect(QRectF(46, 56, 40, 40), 10, 10);
        QPainterPath link;
        link.moveTo(34, 44);
        link.lineTo(34, 76);
        link.lineTo(46, 76);
        path.addPath(stroke(link, 7));
    } else if (name == QLatin1String("wand.and.stars")) {
        QPainterPath body;
        body.moveTo(14, 90);
        body.lineTo(58, 46);
        path.addPath(stroke(body, 10));
        QPainterPath tip;
        tip.moveTo(65, 39);
        tip.lineTo(76, 28);
        path.addPath(stroke(tip, 10));
        path.addPath(star(QPointF(34, 24), 16));
        path.addPath(star(QPointF(80, 66), 11));
        path.addPath(star(QPointF(88, 14), 8));
    } else if (name == QLatin1String("checkmark.circle.fill") || name == QLatin1String("xmark.circle.fill")) {
        QPainterPath circle;
        circle.addEllipse(QRectF(2, 2, 96, 96));
        QPainterPath mark;
        if (name.startsWith(QLatin1String("checkmark"))) {
            mark.moveTo(29, 52);
            mark.lineTo(44, 67);
            mark.lineTo(72, 35);
        } else {
            mark.moveTo(33, 33);
            mark.lineTo(67, 67);
            mark.moveTo(67, 33);
            mark.lineTo(33, 67);
        }
        path = circle.subtracted(stroke(mark, 11));
    }
    return path;
}

}  // namespace

bool hasAsset(const QString& name) { return parseAsset(name).has_value(); }

QSizeF assetSize() { return {kAssetWidth, kAssetHeight}; }

void paintAsset(QPainter& painter, const QRectF& target, const QString& name, const QString& appName) {
    const std::optional<AssetName> asset = parseAsset(name);
    if (!asset || target.isEmpty()) return;
    painter.save();
    painter.translate(target.topLeft());
    painter.scale(target.width() / kAssetWidth, target.height() / kAssetHeight);
    painter.setClipRect(QRectF(0, 0, kAssetWidth, kAssetHeight), Qt::IntersectClip);
    paintPane(painter, *asset, appName);
    painter.restore();
}

bool hasSymbol(const QString& name) { return !symbolPath(name).isEmpty(); }

void paintSymbol(QPainter& painter, const QRectF& target, const QString& name, const QColor& color) {
    const QPainterPath path = symbolPath(name);
    if (path.isEmpty() || target.isEmpty()) return;
    const qreal side = std::min(target.width(), target.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(target.center().x() - side / 2, target.center().y() - side / 2);
    painter.scale(side / 100.0, side / 100.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path);
    painter.restore();
}

}  // namespace slide_pictures
