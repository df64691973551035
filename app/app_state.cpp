#include "app/app_state.h"

#include "crm/crm_client.h"

#include <QPainter>
#include <QPainterPath>

AppState& AppState::shared() {
    static AppState* instance = new AppState(CRMClient::shared());
    return *instance;
}

AppState::AppState(CRMClient& client, QObject* parent) : QObject(parent), m_model(client) {
    m_connected = scaledIcon(loadMenuBarExtraAsset());
    m_disconnected = crossedTemplate(*m_connected);
    m_connecting = fadedIcon(*m_connected);
    apply();
    connect(&m_model, &ShellStatusModel::changed, this, &AppState::apply);
}

void AppState::apply() {
    const ShellStatus& status = m_model.status();
    m_showsConnected = status.icon == ShellStatus::Icon::connected;
    m_showsWarning = status.warning;
    const QPixmap& base = status.icon == ShellStatus::Icon::connected    ? *m_connected
                          : status.icon == ShellStatus::Icon::connecting ? *m_connecting
                                                                         : *m_disconnected;
    m_current = status.warning ? withWarningMark(base) : base;
    emit currentMenuBarExtraIconChanged();
}

void AppState::setActivationPolicy(ActivationPolicy policy) {
    m_policy = policy;
    emit activationPolicyChanged(policy);
}

QImage AppState::loadMenuBarExtraAsset() {
    // Two tide waves over a base line, 44 by 36 pixels (the artwork of a 22 by 18 point icon).
    QImage image(44, 36, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x0E, 0x8F, 0x8C), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    for (int row = 0; row < 2; ++row) {
        const qreal y = 11 + row * 11;
        QPainterPath wave;
        wave.moveTo(4, y);
        wave.cubicTo(10, y - 8, 16, y - 8, 22, y);
        wave.cubicTo(28, y + 8, 34, y + 8, 40, y);
        p.drawPath(wave);
    }
    p.drawLine(QPointF(8, 32), QPointF(36, 32));
    return image;
}

QPixmap AppState::scaledIcon(const QImage& asset) {
    const qreal height = 18;
    const qreal width = 18 / (qreal(asset.height()) / qreal(asset.width()));
    QPixmap pixmap = QPixmap::fromImage(
        asset.scaled(int(width * 2 + 0.5), int(height * 2 + 0.5), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(2);
    return pixmap;
}

QPixmap AppState::crossedTemplate(const QPixmap& icon) {
    QPixmap result(icon.size());
    result.setDevicePixelRatio(icon.devicePixelRatio());
    result.fill(Qt::transparent);
    const QRectF whole(QPointF(0, 0), icon.deviceIndependentSize());
    QPainter p(&result);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(1.0);
    p.drawPixmap(whole, icon, QRectF(icon.rect()));
    // The "xmark" symbol over the whole area.
    QPen pen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF cross = whole.adjusted(whole.width() * 0.12, 1.5, -whole.width() * 0.12, -1.5);
    p.drawLine(cross.topLeft(), cross.bottomRight());
    p.drawLine(cross.topRight(), cross.bottomLeft());
    p.end();
    // A template is one colour (the system tints it): every drawn pixel takes the same grey.
    QImage mask = result.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < mask.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < mask.width(); ++x) line[x] = qRgba(0x8A, 0x8F, 0x98, qAlpha(line[x]));
    }
    QPixmap tinted = QPixmap::fromImage(mask);
    tinted.setDevicePixelRatio(icon.devicePixelRatio());
    return tinted;
}

QPixmap AppState::fadedIcon(const QPixmap& icon) {
    QPixmap result(icon.size());
    result.setDevicePixelRatio(icon.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter p(&result);
    p.setOpacity(0.45);
    p.drawPixmap(QPointF(0, 0), icon);
    return result;
}

QPixmap AppState::withWarningMark(const QPixmap& icon) {
    QPixmap result = icon.copy();
    result.setDevicePixelRatio(icon.devicePixelRatio());
    const QSizeF size = icon.deviceIndependentSize();
    QPainter p(&result);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = size.height() * 0.55;
    const QRectF dot(size.width() - d, size.height() - d, d, d);
    // A clear ring keeps the mark apart from the picture under it.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setBrush(Qt::black);
    p.setPen(Qt::NoPen);
    p.drawEllipse(dot.adjusted(-1, -1, 1, 1));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(QColor(0xF5, 0x8B, 0x00));
    p.drawEllipse(dot);
    QPen pen(Qt::white, d * 0.16, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(dot.center().x(), dot.top() + d * 0.22), QPointF(dot.center().x(), dot.top() + d * 0.58));
    p.drawPoint(QPointF(dot.center().x(), dot.top() + d * 0.78));
    return result;
}
