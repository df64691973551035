#include "app/appcast_updater.h"

#include "app/update_signature.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroNetworkReply>

namespace {

std::optional<QByteArray> readLocalFile(const QString& path, qint64 limit, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    if (f.size() > limit) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
        return std::nullopt;
    }
    QByteArray data = f.read(limit + 1);
    if (data.size() > limit) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
        return std::nullopt;
    }
    return data;
}

}  // namespace

QString UpdateItem::description() const {
    return QStringLiteral("UpdateItem(version: %1, displayVersion: %2, url: %3)")
        .arg(versionString, displayVersionString, archiveURL.toString());
}

AppcastUpdater::AppcastUpdater(UpdaterDelegate* delegate, UserDriverDelegate* userDriverDelegate, Options options,
                               QObject* parent)
    : Updater(parent), m_self(this), m_delegate(delegate), m_userDriverDelegate(userDriverDelegate),
      m_options(std::move(options)) {
    if (m_options.feedURL) {
        m_feedURL = m_options.feedURL;
    } else {
        const QString env = qEnvironmentVariable(kFeedURLEnvironmentVariable);
        m_feedURL = QUrl(env.isEmpty() ? QString::fromLatin1(kDefaultFeedURL) : env);
    }
    if (m_options.publicKey.isEmpty()) m_options.publicKey = update_signature::releasePublicKey();
    if (m_options.currentVersion.isEmpty()) m_options.currentVersion = Constants::buildNumber();
    if (m_options.installPath.isEmpty()) m_options.installPath = QCoreApplication::applicationFilePath();
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &AppcastUpdater::installOnQuit);
}

AppcastUpdater::~AppcastUpdater() {
    if (!m_stagedPath.isEmpty()) QFile::remove(m_stagedPath);
}

QString AppcastUpdater::description() const {
    return QStringLiteral("AppcastUpdater(feed: %1)").arg(m_feedURL ? m_feedURL->toString() : QStringLiteral("nil"));
}

void AppcastUpdater::start() {
    if (m_started) return;
    m_started = true;
    // Automatic checks are the application's own (the hourly timer); nobody is asked about them.
    if (m_delegate) m_delegate->shouldPromptForPermissionToCheck(*this);
    emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void AppcastUpdater::checkForUpdatesInBackground() {
    if (!m_started || m_inProgress) return;
    QCoro::Task<void> check = runCheck(false);
    Q_UNUSED(check);
}

void AppcastUpdater::checkForUpdates() {
    if (!m_started || m_inProgress) return;
    QCoro::Task<void> check = runCheck(true);
    Q_UNUSED(check);
}

void AppcastUpdater::setInProgress(bool value) {
    m_inProgress = value;
    emit canCheckForUpdatesChanged(canCheckForUpdates());
}

bool AppcastUpdater::isAllowedURL(const QUrl& url) {
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("https")) return !url.host().isEmpty();
    if (url.scheme() == QLatin1String("file")) return url.isLocalFile() && url.host().isEmpty();
    return false;
}

int AppcastUpdater::compareVersions(const QString& a, const QString& b) {
    const QStringList pa = a.split('.');
    const QStringList pb = b.split('.');
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qlonglong x = i < pa.size() ? pa[i].toLongLong() : 0;
        const qlonglong y = i < pb.size() ? pb[i].toLongLong() : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<QList<UpdateItem>> AppcastUpdater::parseFeed(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    QList<UpdateItem> items;
    bool sawRoot = false;
    std::optional<UpdateItem> current;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            if (!sawRoot) {
                if (name != QLatin1String("appcast")) return std::nullopt;
                sawRoot = true;
            } else if (name == QLatin1String("item")) {
                current = UpdateItem{};
                current->versionString = reader.attributes().value("version").toString().trimmed();
                current->displayVersionString = reader.attributes().value("displayVersion").toString().trimmed();
            } else if (name == QLatin1String("archive") && current) {
                const auto attrs = reader.attributes();
                current->archiveURL = QUrl(attrs.value("url").toString().trimmed(), QUrl::StrictMode);
                current->length = attrs.value("length").toLongLong();
                current->signature = QByteArray::fromBase64(attrs.value("ed25519Signature").toLatin1());
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && current) {
            if (!current->versionString.isEmpty() && current->archiveURL.isValid()) {
                if (current->displayVersionString.isEmpty()) current->displayVersionString = current->versionString;
                items << *current;
            }
            current.reset();
        }
    }
    if (reader.hasError() || !sawRoot) return std::nullopt;
    return items;
}

QCoro::Task<std::optional<QByteArray>> AppcastUpdater::fetch(QUrl url, qint64 limit, QString* error) {
    if (!isAllowedURL(url)) {
        *error = QStringLiteral("Refused URL (only https and file URLs are used): %1").arg(url.toString());
        co_return std::nullopt;
    }
    if (url.isLocalFile()) {
        const QString path = url.toLocalFile();
        QFuture<std::pair<std::optional<QByteArray>, QString>> reading = QtConcurrent::run([path, limit] {
            QString e;
            std::optional<QByteArray> data = readLocalFile(path, limit, &e);
            return std::make_pair(data, e);
        });
        auto result = co_await reading;
        if (!result.first) *error = result.second;
        co_return result.first;
    }
    if (!m_network) m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    if (m_options.tls) request.setSslConfiguration(*m_options.tls);
    // A redirect is a failure: the archive comes from the URL the feed names, nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_options.tuning.downloadTimeout.count()));
    QNetworkReply* reply = m_network->get(request);
    bool tooLarge = false;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit, &tooLarge](qint64 received, qint64) {
        if (received > limit) {
            tooLarge = true;
            reply->abort();
        }
    });
    auto finished = qCoro(reply).waitForFinished();
    co_await finished;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (tooLarge) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(url.toString()).arg(limit);
        co_return std::nullopt;
    }
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        *error = QStringLiteral("Download of %1 failed (HTTP %2): %3")
                     .arg(url.toString())
                     .arg(status)
                     .arg(reply->errorString());
        co_return std::nullopt;
    }
    co_return reply->readAll();
}

QCoro::Task<void> AppcastUpdater::runCheck(bool userInitiated) {
    setInProgress(true);
    const quint64 generation = ++m_generation;
    QPointer<QObject> self = m_self;
    auto notFound = [this](const QString& why) {
        setInProgress(false);
        if (m_delegate) m_delegate->didNotFindUpdate(*this, why);
    };

    if (!m_feedURL || !m_feedURL->isValid()) co_return notFound(QStringLiteral("No update feed is configured"));
    QString error;
    QCoro::Task<std::optional<QByteArray>> feedFetch = fetch(*m_feedURL, m_options.tuning.maxFeedBytes, &error);
    std::optional<QByteArray> feed = co_await feedFetch;
    if (!self || generation != m_generation) co_return;
    if (!feed) co_return notFound(error);
    const std::optional<QList<UpdateItem>> items = parseFeed(*feed);
    if (!items) co_return notFound(QStringLiteral("The update feed could not be read"));
    if (m_delegate) m_delegate->didFinishLoadingFeed(*this, *items);

    std::optional<UpdateItem> best = m_delegate ? m_delegate->bestValidUpdate(*this, *items) : std::nullopt;
    if (!best) {
        for (const UpdateItem& item : *items) {
            if (!isAllowedURL(item.archiveURL)) continue;
            if (compareVersions(item.versionString, m_options.currentVersion) <= 0) continue;
            if (!best || compareVersions(item.versionString, best->versionString) > 0) best = item;
        }
    }
    // Only a newer version, whoever chose it.
    if (!best || compareVersions(best->versionString, m_options.currentVersion) <= 0 || !isAllowedURL(best->archiveURL))
        co_return notFound(QStringLiteral("You are running the newest version (%1)").arg(m_options.currentVersion));

    if (!userInitiated && m_userDriverDelegate) m_userDriverDelegate->shouldHandleShowingScheduledUpdate(*best);

    QCoro::Task<std::optional<QByteArray>> archiveFetch =
        fetch(best->archiveURL, m_options.tuning.maxArchiveBytes, &error);
    std::optional<QByteArray> archive = co_await archiveFetch;
    if (!self || generation != m_generation) co_return;
    if (!archive) {
        logger.error("AppcastUpdater.runCheck() - " + error);
        setInProgress(false);
        if (m_delegate) m_delegate->didAbortUpdate(*this, *best, "its download failed: " + error);
        co_return;
    }
    const QByteArray key = m_options.publicKey;
    const QByteArray signature = best->signature;
    QFuture<bool> verifying =
        QtConcurrent::run([data = *archive, signature, key] { return update_signature::verify(data, signature, key); });
    const bool valid = co_await verifying;
    if (!self || generation != m_generation) co_return;
    if (!valid) {
        logger.error("AppcastUpdater.runCheck() - The signature of the update archive is not valid; update " +
                     best->displayVersionString + " refused");
        setInProgress(false);
        if (m_delegate)
            m_delegate->didAbortUpdate(*this, *best,
                                       QStringLiteral("it was refused: its signature is not valid, so it may not come "
                                                      "from us."));
        co_return;
    }

    QString dirError;
    const QString dir = platform::paths::privateTemporaryDirectory(QStringLiteral("updates"), &dirError);
    const QString staged = dir.isEmpty() ? QString()
                                         : platform::files::createUniqueFile(dir, QStringLiteral("update"),
                                                                             QStringLiteral("archive"), &dirError);
    if (staged.isEmpty() || !platform::files::writeAtomically(staged, *archive, 0600, &dirError)) {
        logger.error("AppcastUpdater.runCheck() - Cannot keep the update archive: " + dirError);
        setInProgress(false);
        if (m_delegate) m_delegate->didAbortUpdate(*this, *best, "it could not be kept: " + dirError);
        co_return;
    }
    if (!m_stagedPath.isEmpty() && m_stagedPath != staged) QFile::remove(m_stagedPath);
    m_stagedPath = staged;
    m_stagedSignature = signature;
    m_stagedItem = best;
    m_installed->store(false);
    setInProgress(false);

    if (!m_delegate) co_return;
    const UpdateItem item = *best;
    QPointer<AppcastUpdater> me(this);
    m_delegate->willInstallUpdateOnQuit(*this, item, [me, item] {
        // Runs on any thread: install, then relaunch from the main thread.
        if (!me) return;
        if (!me->installStaged()) return;
        QMetaObject::invokeMethod(me.data(), [me, item] {
            if (!me) return;
            auto relaunch = [me] {
                if (!me) return;
                if (me->m_options.relaunch) return me->m_options.relaunch();
                const QString program = me->m_options.installPath;
                QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                 [program] { QProcess::startDetached(program, {}); });
                QCoreApplication::quit();
            };
            if (me->m_delegate && me->m_delegate->shouldPostponeRelaunch(*me, item, relaunch)) return;
            relaunch();
        });
    });
}

bool AppcastUpdater::installStaged() {
    if (m_stagedPath.isEmpty() || m_installed->load()) return false;
    QString error;
    std::optional<QByteArray> data = readLocalFile(m_stagedPath, m_options.tuning.maxArchiveBytes, &error);
    // Checked again: the file sat in a folder of ours, but only a valid signature is installed.
    if (!data || !update_signature::verify(*data, m_stagedSignature, m_options.publicKey)) {
        logger.error("AppcastUpdater.installStaged() - The staged update failed its check; not installed");
        return false;
    }
    if (!platform::files::writeAtomically(m_options.installPath, *data, 0755, &error)) {
        logger.error("AppcastUpdater.installStaged() - Cannot replace " + m_options.installPath + ": " + error);
        return false;
    }
    m_installed->store(true);
    logger.info("AppcastUpdater.installStaged() - Installed " +
                (m_stagedItem ? m_stagedItem->displayVersionString : QStringLiteral("update")));
    return true;
}

void AppcastUpdater::installOnQuit() {
    if (!m_stagedPath.isEmpty() && !m_installed->load()) installStaged();
}
