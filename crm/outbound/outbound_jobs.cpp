// OutboundActions: the automation queue of the outbound actions (rejection, overflow flag, job
// deadline) and the status reports.

#include "crm/crm_client.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/scribe_center.h"

#include <QTimer>

namespace {

QString labelText(const std::optional<QString>& label) { return label ? *label : QStringLiteral("-"); }

// Whole seconds of a duration, with a fraction only when it has one ("300", "0.25").
QString secondsText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return QString::number(d.count() / 1000);
    return QString::number(double(d.count()) / 1000.0);
}

}  // namespace

QJsonObject OutboundActions::errorObject(const QString& code, const QString& message) {
    return QJsonObject{{QStringLiteral("code"), code},
                       {QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("message"), message}};
}

void OutboundActions::reportStatus(const std::shared_ptr<AutomationJobContext>& job, const QString& hlMessageId,
                                   const QString& status, const std::optional<QJsonObject>& error) {
    // The queue already answered for an abandoned job: its late outcome is not reported.
    if (job && job->abandoned()) {
        logger.warning(QStringLiteral("CRMClient.updateMessageStatus() - not reporting \"") + status +
                       QStringLiteral("\" for hlMessageId=") + hlMessageId +
                       QStringLiteral(": its automation job was abandoned at the job deadline"));
        return;
    }
    m_client.updateMessageStatus(hlMessageId, status, error);
}

void OutboundActions::enqueueAutomationJob(const std::optional<QString>& label, AutomationJobWork work,
                                           JobStart start) {
    QPointer<CRMClient> client(&m_client);
    const std::chrono::milliseconds deadline = m_client.tuning().outbound.jobDeadline;
    // The journal entry stays under way while the job waits and runs; a refused job lets go at once.
    OutboundJournal::Hold hold = holdEntry(label);
    const AutomationDispatcher::EnqueueResult result = m_client.automationDispatcher().enqueue(
        label, [client, label, work = std::move(work), deadline, hold, start]() {
            return runWithDeadline(client, label, work, deadline, hold, start);
        });
    if (!wasRefused(result)) return;
    markAutomationQueueOverflowed();
    if (label)
        m_client.updateMessageStatus(
            *label, QStringLiteral("failed"),
            errorObject(QStringLiteral("RATE_LIMITED"),
                        QStringLiteral("Automation queue full; dropped to prevent unbounded backlog")));
}

QCoro::Task<void> OutboundActions::runWithDeadline(QPointer<CRMClient> client, std::optional<QString> label,
                                                   AutomationJobWork work, std::chrono::milliseconds deadline,
                                                   [[maybe_unused]] OutboundJournal::Hold hold, JobStart start) {
    if (!client) co_return;
    if (start == JobStart::atOnce && label && client->outbound().journal() &&
        client->outbound().journal()->find(*label)) {
        // Recorded on disk before the job touches Messages.
        QCoro::Task<bool> recording = client->outbound().journal()->markStarted(*label, std::nullopt);
        const bool recorded = co_await recording;
        if (!client) co_return;
        if (!recorded)
            logger.warning(QStringLiteral("CRMClient.enqueueAutomationJob() - the journal could not record the start "
                                          "of hlMessageId=") +
                           *label);
    }
    auto context = std::make_shared<AutomationJobContext>();
    // The job runs on its own; the queue waits for it at most until the deadline.
    auto running = PreparationJob<bool>::start(
        [work, context](std::shared_ptr<CancelFlag>) -> QCoro::Task<bool> { return runWork(work, context); });
    QCoro::Task<std::optional<bool>> waiting = awaitPreprocessing(running, deadline);
    const std::optional<bool> finished = co_await waiting;
    if (finished) co_return;
    context->abandon();
    logger.error(QStringLiteral("CRMClient.enqueueAutomationJob() - job still running after %1s; abandoning it and "
                                "moving on (label: %2)")
                     .arg(secondsText(deadline), labelText(label)));
    if (!client || !label) co_return;
    client->updateMessageStatus(
        *label, QStringLiteral("failed"),
        errorObject(
            QStringLiteral("TIMEOUT"),
            QStringLiteral("Timeout during: automation job (no result within %1s)").arg(secondsText(deadline))));
}

QCoro::Task<bool> OutboundActions::runWork(AutomationJobWork work, std::shared_ptr<AutomationJobContext> context) {
    // Whatever the job throws ends it here: a job that failed has still finished.
    try {
        if (work) {
            QCoro::Task<void> running = work(context);
            co_await running;
        }
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("CRMClient.enqueueAutomationJob() - job threw: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logger.error(QStringLiteral("CRMClient.enqueueAutomationJob() - job threw"));
    }
    co_return true;
}

void OutboundActions::markAutomationQueueOverflowed() {
    m_client.setAutomationQueueOverflowed(true);
    if (!m_overflowAutoclear) {
        m_overflowAutoclear = std::make_unique<QTimer>();
        m_overflowAutoclear->setSingleShot(true);
        QObject::connect(m_overflowAutoclear.get(), &QTimer::timeout, [this] {
            // A connect since the last rejection has already cleared the flag and forgotten this.
            if (m_client.automationOverflowAutoclearGeneration() != m_overflowConnectGeneration) return;
            m_client.setAutomationQueueOverflowed(false);
        });
    }
    // Restarting the timer cancels the pending auto-clear: the flag stays up until one full
    // period after the last rejection.
    m_overflowConnectGeneration = m_client.automationOverflowAutoclearGeneration();
    m_overflowAutoclear->start(m_client.tuning().outbound.overflowAutoclear);
}
