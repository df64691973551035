#include "app/shell_actions.h"

#include <QGuiApplication>

ShellActions& ShellActions::shared() {
    static ShellActions* instance = new ShellActions;
    return *instance;
}

void bringToFront(QWidget* window) {
    if (!window) return;
    window->show();
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    window->raise();
    window->activateWindow();
}
