#include "app/shell_style.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

ShellStyle::ShellStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

void ShellStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    if (element != PE_IndicatorCheckBox) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const QPalette& pal = option->palette;
    const bool enabled = option->state & State_Enabled;
    const bool on = option->state & State_On;
    const bool partial = option->state & State_NoChange;
    QColor text = pal.color(QPalette::Active, QPalette::WindowText);
    QColor accent = pal.color(QPalette::Active, QPalette::Highlight);
    if (!enabled) {
        text.setAlphaF(0.45f);
        accent.setAlphaF(0.45f);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(option->rect.width(), option->rect.height()) - 2;
    const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0,
                     option->rect.y() + (option->rect.height() - side) / 2.0, side, side);
    QPainterPath path;
    path.addRoundedRect(box, 3, 3);
    if (on || partial) {
        painter->fillPath(path, accent);
        QPen mark(Qt::white, std::max<qreal>(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(mark);
        if (partial) {
            painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                              QPointF(box.right() - side * 0.25, box.center().y()));
        } else {
            QPainterPath tick;
            tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
            tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
            tick.lineTo(box.left() + side * 0.78, box.top() + side * 0.30);
            painter->drawPath(tick);
        }
    } else {
        painter->fillPath(path, pal.color(QPalette::Active, QPalette::Base));
        QColor outline = text;
        outline.setAlphaF(enabled ? 0.65f : 0.35f);
        painter->setPen(QPen(outline, 1.3));
        painter->drawPath(path);
    }
    if (option->state & State_HasFocus) {
        QColor ring = accent;
        ring.setAlphaF(0.6f);
        painter->setPen(QPen(ring, 1.5));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 4, 4);
    }
    painter->restore();
}

ShellStyle* shellStyle() {
    static ShellStyle* style = new ShellStyle;
    return style;
}
