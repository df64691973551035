#include "app/window_fit.h"

#include <QEvent>
#include <QLayout>
#include <QTimer>

WindowFit::WindowFit(QWidget* window, int width, int minimumHeight)
    : QObject(window), m_window(window), m_width(width), m_minimumHeight(minimumHeight) {
    window->installEventFilter(this);
    fit();
}

void WindowFit::setMinimumHeight(int height) {
    m_minimumHeight = height;
    fit();
}

int WindowFit::neededHeight() const {
    if (!m_window || !m_window->layout()) return m_minimumHeight;
    QLayout* layout = m_window->layout();
    layout->activate();
    const int content =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(m_width) : layout->totalSizeHint().height();
    return std::max({content, layout->totalMinimumSize().height(), m_minimumHeight});
}

void WindowFit::fit() {
    m_pending = false;
    if (!m_window) return;
    const QSize size(m_width, neededHeight());
    if (m_window->size() == size && m_window->minimumSize() == size && m_window->maximumSize() == size) return;
    m_window->setFixedSize(size);
}

bool WindowFit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) &&
        !m_pending) {
        // After the layout has taken the change in, once per burst of changes.
        m_pending = true;
        QTimer::singleShot(0, this, &WindowFit::fit);
    }
    return QObject::eventFilter(watched, event);
}
