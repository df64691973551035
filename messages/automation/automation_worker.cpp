#include "messages/automation/automation_worker.h"

#include <QMetaObject>

AutomationWorker& AutomationWorker::shared() {
    static AutomationWorker worker;
    return worker;
}

AutomationWorker::AutomationWorker() : m_thread(std::make_unique<QThread>()), m_context(std::make_unique<QObject>()) {
    m_thread->setObjectName(QStringLiteral("com.tidewire.automation"));
    m_context->moveToThread(m_thread.get());
    m_thread->start();
}

AutomationWorker::~AutomationWorker() {
    m_thread->quit();
    m_thread->wait();
    // The context has no thread any more; deleting it here is safe.
    m_context.reset();
}

void AutomationWorker::post(std::function<void()> task) {
    QMetaObject::invokeMethod(m_context.get(), std::move(task), Qt::QueuedConnection);
}
