#pragma once
// Pieces the onboarding slides and the summary share: text styles, the symbol icon, the picture
// area, the pulsing outline around a slide's control, the switch and the status row.

#include "permissions/permissions_tuning.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QSequentialAnimationGroup;
class QVariantAnimation;

namespace slide_parts {

// Text sizes of the slides, in pixels.
QFont titleFont();
QFont bodyFont();
QFont subheadlineFont();
QFont footnoteFont();

QColor green();
QColor red();
QColor orange();
QColor footnoteGrey();
// The secondary text colour of `widget`'s palette.
QColor secondaryColor(const QWidget* widget);
bool isDark(const QWidget* widget);

// A label with centred, wrapping text.
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent);
void setTextColor(QLabel* label, const QColor& color);
// Adds `label` to `layout` across its width, centred and at most `maxWidth` wide (0: no limit).
void addCentered(QBoxLayout* layout, QLabel* label, int maxWidth = 0);

// One symbol drawn in one colour.
class SymbolIcon : public QWidget {
public:
    SymbolIcon(QString name, QColor color, int side, QWidget* parent = nullptr);
    void setSymbol(const QString& name, const QColor& color);
    QString symbolName() const { return m_name; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_name;
    QColor m_color;
};

// The picture area: an asset picture (light and dark names; the "_On" counterpart laid over it
// while the expected state is shown) or a symbol, scaled to fit.
class PictureView : public QWidget {
public:
    struct Imagery {
        bool isAsset = false;
        QString light, dark;  // asset names
        QString symbol;       // symbol name
    };
    PictureView(Imagery imagery, bool rounded, QString appName, QWidget* parent = nullptr);

    // Shows (or hides) the "_On" picture; `fade` 0 is at once.
    void setExpectedOn(bool on, int fadeMs);
    bool expectedOn() const { return m_expectedOn; }
    // Opacity of the "_On" picture now (0 to 1).
    double onOpacity() const { return m_onOpacity; }
    // The asset names drawn in the current colour scheme.
    QString offAssetName() const;
    QString onAssetName() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Imagery m_imagery;
    bool m_rounded;
    QString m_appName;
    bool m_expectedOn = false;
    double m_onOpacity = 0;
    QVariantAnimation* m_fade;
};

// Holds one control and draws an outline around it whose opacity pulses until `setSettled(true)`,
// then fades out. The pulse runs only while the outline is shown and not settled.
class PulsingOutline : public QWidget {
public:
    PulsingOutline(QWidget* control, QSize controlSize, const PermissionsTuning& tuning, QWidget* parent = nullptr);

    // Settled: the control has done its job and the outline is gone.
    void setSettled(bool settled, bool animated);
    bool settled() const { return m_settled; }
    double outlineOpacity() const;
    bool isPulsing() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void updatePulse();

    PermissionsTuning m_tuning;
    bool m_settled = false;
    double m_pulse = 1.0;
    double m_fadeOut = 0.0;  // 0: outline at pulse opacity, 1: gone
    QSequentialAnimationGroup* m_pulseAnimation;
    QVariantAnimation* m_fadeAnimation;
};

// A switch with its label; the label in the primary colour when on, secondary when off.
class ToggleSwitch : public QAbstractButton {
public:
    ToggleSwitch(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// "Granted" with a green check, or "Not Granted" with a cross in `missingColor`.
class StatusRow : public QWidget {
public:
    StatusRow(QColor missingColor, QWidget* parent = nullptr);
    void setGranted(bool granted);
    QString text() const;

private:
    QColor m_missingColor;
    SymbolIcon* m_icon;
    QLabel* m_label;
};

}  // namespace slide_parts
