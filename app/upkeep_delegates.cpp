#include "app/upkeep_delegates.h"

#include "app/shell_actions.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "platform/bundle.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QThread>
#include <QTimer>

namespace {
const QString kDelegate = QStringLiteral("UpkeepUpdaterDelegate.updater(");
QString named(const char* callback) { return kDelegate + QLatin1String(callback) + ')'; }
}  // namespace

UpkeepUpdaterDelegate::UpkeepUpdaterDelegate(Hooks hooks, ShellTuning tuning, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_tuning(tuning) {
    if (!m_hooks.shortVersion)
        m_hooks.shortVersion = [] {
            return platform::Bundle::main()
                .infoString(QStringLiteral("CFBundleShortVersionString"))
                .value_or(QStringLiteral("unknown"));
        };
    logger.info(QStringLiteral("UpkeepUpdaterDelegate.init()"));
}

QString UpkeepUpdaterDelegate::feedText(Updater& updater) const {
    const std::optional<QUrl> feed = updater.feedURL();
    return QStringLiteral(" - feed: ") + (feed ? feed->toString(QUrl::FullyEncoded) : QStringLiteral("nil")) +
           QStringLiteral(", version: ") + m_hooks.shortVersion();
}

bool UpkeepUpdaterDelegate::shouldPostponeRelaunch(Updater&, const UpdateItem&, std::function<void()>) {
    logger.info(named("shouldPostponeRelaunch"));
    return false;
}

bool UpkeepUpdaterDelegate::shouldPromptForPermissionToCheck(Updater&) {
    logger.info(named("shouldPromptForPermissionToCheck") + QStringLiteral(" - false"));
    return false;
}

void UpkeepUpdaterDelegate::didFinishLoadingFeed(Updater& updater, const QList<UpdateItem>&) {
    logger.info(named("didFinishLoadingFeed"));
    logger.info(named("didFinishLoadingFeed") + feedText(updater));
}

void UpkeepUpdaterDelegate::didNotFindUpdate(Updater& updater, const QString& errorDescription) {
    logger.warning(named("didNotFindUpdate") + feedText(updater) + QStringLiteral(", error: ") + errorDescription);
    if (userDidClickCheckForUpdateButton) {
        userDidClickCheckForUpdateButton = false;
    } else {
        logger.warning(named("didNotFindUpdate") + QStringLiteral(" - silent handling"));
    }
    if (m_hooks.setAccessoryPolicy) m_hooks.setAccessoryPolicy();
}

std::optional<UpdateItem> UpkeepUpdaterDelegate::bestValidUpdate(Updater&, const QList<UpdateItem>& items) {
    logger.info(named("bestValidUpdate") + QStringLiteral(" - %1").arg(items.size()));
    if (m_hooks.requestCriticalAttention) m_hooks.requestCriticalAttention();
    for (qsizetype i = 0; i < items.size(); ++i) {
        logger.info(named("bestValidUpdate") + QStringLiteral(" - Item %1: version %2 (%3)")
                                                   .arg(i)
                                                   .arg(items[i].displayVersionString, items[i].versionString));
    }
    return std::nullopt;
}

bool UpkeepUpdaterDelegate::willInstallUpdateOnQuit(Updater& updater, const UpdateItem& item,
                                                    std::function<void()> installNow) {
    runUpdateAlert(&updater, item, std::move(installNow));
    return true;
}

QString UpkeepUpdaterDelegate::alertMessage() { return "A new version of " + Constants::appName() + " is available!"; }

QString UpkeepUpdaterDelegate::alertInformativeText(const UpdateItem& item) {
    return Constants::appName() + " " + item.displayVersionString + " is now available, you have " +
           Constants::appVersion() + ". Would you like to quit and install it now?";
}

void UpkeepUpdaterDelegate::runUpdateAlert(Updater* updaterArg, const UpdateItem& itemArg,
                                           std::function<void()> installNow) {
    logger.info(named("willInstallUpdateOnQuit"));
    updater = updaterArg;
    item = itemArg;
    immediateInstallHandler = installNow ? std::move(installNow) : std::function<void()>([] {});
    if (showingUpdateAlert) return;
    showingUpdateAlert = true;

    auto* box = new QMessageBox(QMessageBox::Information, Constants::appName(), alertMessage(), QMessageBox::NoButton);
    box->setInformativeText(alertInformativeText(itemArg));
    box->setTextFormat(Qt::PlainText);
    QPushButton* update = box->addButton(QStringLiteral("Quit and Update now"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
    box->setDefaultButton(update);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = box;
    connect(box, &QMessageBox::finished, this, [this, box, update] {
        showingUpdateAlert = false;
        userDidClickCheckForUpdateButton = false;
        if (box->clickedButton() == update) {
            logger.info(named("willInstallUpdateOnQuit") + QStringLiteral(" - User clicked 'Quit and Update now'"));
            // The install reads and writes files: a thread of its own, never the main one.
            std::function<void()> install = immediateInstallHandler;
            QThread* worker = QThread::create([install] { install(); });
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            worker->start();
        } else {
            logger.info(named("willInstallUpdateOnQuit") + QStringLiteral(" - User clicked 'Not now'"));
            delayUpdateFor(double(m_tuning.updatePostponement.count()) / 1000.0);
        }
    });
    // Shown without a loop of its own: the caller returns at once.
    bringToFront(box);
}

void UpkeepUpdaterDelegate::reloadUpdateDialog() {
    logger.info(QStringLiteral("UpkeepUpdaterDelegate.reloadUpdateDialog()"));
    if (updater && item) {
        runUpdateAlert(updater, *item, immediateInstallHandler);
        return;
    }
    logger.info("UpkeepUpdaterDelegate.reloadUpdateDialog() - Updater: " +
                (updater ? updater->description() : QStringLiteral("nil")) +
                " - item: " + (item ? item->description() : QStringLiteral("nil")) +
                " - running checkForUpdatesInBackground() instead");
    if (userDidClickCheckForUpdateButton) {
        Updater* controller = m_hooks.controllerUpdater ? m_hooks.controllerUpdater() : nullptr;
        if (controller) controller->checkForUpdates();
    } else if (m_hooks.checkForUpdatesInBackground) {
        m_hooks.checkForUpdatesInBackground();
    }
}

void UpkeepUpdaterDelegate::delayUpdateFor(double seconds) {
    QString text = QString::number(seconds, 'f', 6);
    while (text.endsWith('0') && !text.endsWith(QLatin1String(".0"))) text.chop(1);
    logger.info("UpkeepUpdaterDelegate.delayUpdateFor(" + text + ")");
    QTimer::singleShot(std::chrono::milliseconds(qint64(seconds * 1000.0)), this, [this] { reloadUpdateDialog(); });
}

bool UpkeepUserDriverDelegate::shouldHandleShowingScheduledUpdate(const UpdateItem& item) {
    logger.info("UpkeepUserDriverDelegate.shouldHandleShowingScheduledUpdate - " + item.description());
    return true;
}

void UpkeepUpdaterDelegate::didAbortUpdate(Updater&, const UpdateItem& abortedItem, const QString& reason) {
    const QString what = Constants::appName() + " " + abortedItem.displayVersionString + " was found, but " + reason;
    logger.warning(named("didAbortUpdate") + QStringLiteral(" - ") + what);
    if (!userDidClickCheckForUpdateButton) return;
    // The user asked: the answer is shown, in a window of its own (no loop of its own either).
    userDidClickCheckForUpdateButton = false;
    if (m_problem) m_problem->close();
    auto* box = new QMessageBox(QMessageBox::Warning, Constants::appName(),
                                QStringLiteral("The update could not be installed"), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(what + QStringLiteral("\nYou still have ") + Constants::appVersion() +
                            QStringLiteral("; the next check tries again."));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_problem = box;
    bringToFront(box);
}
