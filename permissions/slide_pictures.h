#pragma once
// The onboarding pictures, drawn here: the System Settings pane with our switch turned off or on
// (assets "Accessibility_Light_Off", "FullDiskAccess_Dark_On", ...) and the monochrome symbols
// the slides and the summary use.

#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

namespace slide_pictures {

// Every asset name that can be drawn: <Accessibility|FullDiskAccess>_<Light|Dark>_<Off|On>.
bool hasAsset(const QString& name);
// The asset's own proportions (what "scaled to fit" keeps).
QSizeF assetSize();
// Draws the asset filling `target` (which should have the asset's proportions). `appName` is the
// name in our row of the pane.
void paintAsset(QPainter& painter, const QRectF& target, const QString& name, const QString& appName);

// "app.connected.to.app.below.fill", "wand.and.stars", "checkmark.circle.fill", "xmark.circle.fill".
bool hasSymbol(const QString& name);
// Draws the symbol in one colour, scaled to fit `target` and centred in it.
void paintSymbol(QPainter& painter, const QRectF& target, const QString& name, const QColor& color);

}  // namespace slide_pictures
