#include "permissions/slide_parts.h"

#include "permissions/slide_pictures.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSequentialAnimationGroup>
#include <QShowEvent>
#include <QVariantAnimation>

#include <algorithm>

namespace slide_parts {
namespace {

QFont sized(int pixels, bool bold = false) {
    QFont f;
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

}  // namespace

QFont titleFont() { return sized(22, true); }
QFont bodyFont() { return sized(14); }
QFont subheadlineFont() { return sized(12); }
QFont footnoteFont() { return sized(11); }

QColor green() { return QColor(0x28, 0xA7, 0x45); }
QColor red() { return QColor(0xE5, 0x39, 0x35); }
QColor orange() { return QColor(0xF5, 0x8B, 0x00); }
QColor footnoteGrey() { return QColor(0x8E, 0x8E, 0x93); }

QColor secondaryColor(const QWidget* widget) {
    QColor c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    return c;
}

bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

void addCentered(QBoxLayout* layout, QLabel* label, int maxWidth) {
    // Keep the wrapped label's height-for-width, so it takes the height its lines need at the width
    // it gets, not the height of the narrow width its size hint guesses.
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    policy.setVerticalPolicy(QSizePolicy::Maximum);
    label->setSizePolicy(policy);
    if (maxWidth <= 0) {
        layout->addWidget(label);
        return;
    }
    label->setMaximumWidth(maxWidth);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(0);
    row->addWidget(label, 1);
    row->addStretch(0);
    layout->addLayout(row);
}

// ---- SymbolIcon ----

SymbolIcon::SymbolIcon(QString name, QColor color, int side, QWidget* parent)
    : QWidget(parent), m_name(std::move(name)), m_color(color) {
    setFixedSize(side, side);
}

void SymbolIcon::setSymbol(const QString& name, const QColor& color) {
    m_name = name;
    m_color = color;
    update();
}

void SymbolIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    slide_pictures::paintSymbol(p, QRectF(rect()), m_name, m_color);
}

// ---- PictureView ----

PictureView::PictureView(Imagery imagery, bool rounded, QString appName, QWidget* parent)
    : QWidget(parent), m_imagery(std::move(imagery)), m_rounded(rounded), m_appName(std::move(appName)),
      m_fade(new QVariantAnimation(this)) {
    m_fade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_onOpacity = v.toDouble();
        update();
    });
}

QString PictureView::offAssetName() const { return isDark(this) ? m_imagery.dark : m_imagery.light; }

QString PictureView::onAssetName() const {
    QString name = offAssetName();
    return name.replace(QLatin1String("_Off"), QLatin1String("_On"));
}

void PictureView::setExpectedOn(bool on, int fadeMs) {
    m_expectedOn = on;
    m_fade->stop();
    const double target = on ? 1.0 : 0.0;
    if (fadeMs <= 0 || !isVisible()) {
        m_onOpacity = target;
        update();
        return;
    }
    m_fade->setDuration(fadeMs);
    m_fade->setStartValue(m_onOpacity);
    m_fade->setEndValue(target);
    m_fade->start();
}

void PictureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Room for the shadow around the picture.
    const QRectF area = QRectF(rect()).adjusted(6, 6, -6, -6);
    if (m_imagery.isAsset) {
        const QSizeF fitted = slide_pictures::assetSize().scaled(area.size(), Qt::KeepAspectRatio);
        const QRectF target(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2,
                            fitted.width(), fitted.height());
        QPainterPath clip;
        clip.addRoundedRect(target, m_rounded ? 12 : 0, m_rounded ? 12 : 0);
        if (m_rounded) {
            // Soft shadow: black at a third of full opacity, spread over a few pixels.
            p.setPen(Qt::NoPen);
            for (int i = 4; i >= 1; --i) {
                p.setBrush(QColor(0, 0, 0, int(84 / 4.0 * (5 - i) / 2.5)));
                p.drawRoundedRect(target.adjusted(-i, -i + 1, i, i + 1), 12 + i, 12 + i);
            }
        }
        p.save();
        p.setClipPath(clip);
        if (m_onOpacity < 1.0) {
            p.setOpacity(1.0 - m_onOpacity);
            slide_pictures::paintAsset(p, target, offAssetName(), m_appName);
        }
        if (m_onOpacity > 0.0) {
            p.setOpacity(m_onOpacity);
            slide_pictures::paintAsset(p, target, onAssetName(), m_appName);
        }
        p.restore();
        return;
    }
    const qreal side = std::min<qreal>({240.0, area.width(), area.height()});
    const QRectF target(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    if (m_rounded) {
        // The symbol's own shadow.
        for (int i = 3; i >= 1; --i)
            slide_pictures::paintSymbol(p, target.adjusted(-i, -i + 1, i, i + 1), m_imagery.symbol,
                                        QColor(0, 0, 0, 14));
    }
    slide_pictures::paintSymbol(p, target, m_imagery.symbol, secondaryColor(this));
}

// ---- PulsingOutline ----

PulsingOutline::PulsingOutline(QWidget* control, QSize controlSize, const PermissionsTuning& tuning, QWidget* parent)
    : QWidget(parent), m_tuning(tuning), m_pulseAnimation(new QSequentialAnimationGroup(this)),
      m_fadeAnimation(new QVariantAnimation(this)) {
    // The outline lies a few pixels outside the control, so the control's own frame does not hide it.
    constexpr int margin = 4;
    setFixedSize(controlSize.width() + 2 * margin, 32 + 2 * margin);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margin, margin + 1, margin, margin + 1);
    control->setParent(this);
    control->setFixedSize(controlSize);
    layout->addWidget(control, 0, Qt::AlignCenter);

    auto pulseStep = [this](double from, double to) {
        auto* a = new QVariantAnimation(m_pulseAnimation);
        a->setDuration(int(m_tuning.pulseHalfPeriod.count()));
        a->setStartValue(from);
        a->setEndValue(to);
        a->setEasingCurve(QEasingCurve::InOutSine);
        connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_pulse = v.toDouble();
            update();
        });
        m_pulseAnimation->addAnimation(a);
    };
    pulseStep(1.0, m_tuning.pulseLowOpacity);
    pulseStep(m_tuning.pulseLowOpacity, 1.0);
    m_pulseAnimation->setLoopCount(-1);

    m_fadeAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_fadeAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_fadeOut = v.toDouble();
        update();
    });
    connect(m_fadeAnimation, &QVariantAnimation::finished, this, [this] { updatePulse(); });
}

void PulsingOutline::setSettled(bool settled, bool animated) {
    if (settled == m_settled && m_fadeAnimation->state() != QAbstractAnimation::Running) return;
    m_settled = settled;
    m_fadeAnimation->stop();
    const double target = settled ? 1.0 : 0.0;
    if (!animated || !isVisible()) {
        m_fadeOut = target;
        update();
    } else {
        m_fadeAnimation->setDuration(int(m_tuning.outlineFade.count()));
        m_fadeAnimation->setStartValue(m_fadeOut);
        m_fadeAnimation->setEndValue(target);
        m_fadeAnimation->start();
    }
    updatePulse();
}

double PulsingOutline::outlineOpacity() const { return m_pulse * (1.0 - m_fadeOut); }

bool PulsingOutline::isPulsing() const { return m_pulseAnimation->state() == QAbstractAnimation::Running; }

void PulsingOutline::updatePulse() {
    // Pulse while the outline can be seen: shown, and not settled (or still fading out).
    const bool fading = m_fadeAnimation->state() == QAbstractAnimation::Running;
    const bool wanted = isVisible() && (!m_settled || fading);
    if (wanted && !isPulsing()) {
        m_pulseAnimation->start();
    } else if (!wanted && isPulsing()) {
        m_pulseAnimation->stop();
    }
}

void PulsingOutline::showEvent(QShowEvent*) { updatePulse(); }

void PulsingOutline::hideEvent(QHideEvent*) {
    m_pulseAnimation->stop();
    if (m_fadeAnimation->state() == QAbstractAnimation::Running) {
        m_fadeAnimation->stop();
        m_fadeOut = m_settled ? 1.0 : 0.0;
    }
}

void PulsingOutline::paintEvent(QPaintEvent*) {
    const double opacity = outlineOpacity();
    if (opacity <= 0.0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity);
    QColor accent = palette().color(QPalette::Highlight);
    p.setPen(QPen(accent, 2));
    p.setBrush(Qt::NoBrush);
    // Stroked inside the border.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
}

// ---- ToggleSwitch ----

ToggleSwitch::ToggleSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(bodyFont());
}

QSize ToggleSwitch::sizeHint() const { return {256, 30}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QFontMetrics fm(font());
    const int trackW = 38, trackH = 22, gap = 10;
    const int total = trackW + gap + fm.horizontalAdvance(text());
    const int x0 = std::max(0, (width() - total) / 2);
    const QRectF track(x0, (height() - trackH) / 2.0, trackW, trackH);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid));
    p.drawRoundedRect(track, trackH / 2.0, trackH / 2.0);
    const qreal d = trackH - 4;
    const QRectF knob(on ? track.right() - 2 - d : track.left() + 2, track.top() + 2, d, d);
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
    p.setPen(on ? palette().color(QPalette::WindowText) : secondaryColor(this));
    p.drawText(QRectF(track.right() + gap, 0, width() - track.right() - gap, height()),
               Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), trackH / 2.0 + 2, trackH / 2.0 + 2);
    }
}

// ---- StatusRow ----

StatusRow::StatusRow(QColor missingColor, QWidget* parent)
    : QWidget(parent), m_missingColor(missingColor),
      m_icon(new SymbolIcon(QStringLiteral("xmark.circle.fill"), missingColor, 14, this)), m_label(new QLabel(this)) {
    setFixedHeight(28);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addStretch();
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
    layout->addStretch();
    m_label->setFont(subheadlineFont());
    setGranted(false);
}

void StatusRow::setGranted(bool granted) {
    const QColor colour = granted ? green() : m_missingColor;
    m_icon->setSymbol(granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"), colour);
    m_label->setText(granted ? QStringLiteral("Granted") : QStringLiteral("Not Granted"));
    setTextColor(m_label, colour);
}

QString StatusRow::text() const { return m_label->text(); }

}  // namespace slide_parts
