#pragma once
// The shell's check boxes, drawn so they read in light and dark palettes alike: an outline in the
// text colour (not the style's border, which nearly vanishes on a dark window), filled with the
// accent colour and a white check mark when on. Everything else is the application's style.

#include <QProxyStyle>

class ShellStyle : public QProxyStyle {
public:
    ShellStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

// The style shared by the shell's windows (made on first use, lives for the process).
ShellStyle* shellStyle();
