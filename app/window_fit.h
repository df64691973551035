#pragma once
// Keeps a top-level window as tall as its content needs at its width: wrapped texts get the
// height they need for that width (a plain size hint would guess a width of its own and cut them),
// and nothing is left over as an empty band. The window's width is fixed by its owner. Main thread.

#include <QObject>
#include <QPointer>
#include <QWidget>

class WindowFit : public QObject {
    Q_OBJECT
public:
    // Fits `window` at `width` from now on (after every layout change); `minimumHeight` is the
    // least height it keeps.
    WindowFit(QWidget* window, int width, int minimumHeight = 0);
    void setMinimumHeight(int height);
    // The height the content needs at the window's width.
    int neededHeight() const;
    // Fits now.
    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
    int m_width;
    int m_minimumHeight;
    bool m_pending = false;
};
