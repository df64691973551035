#pragma once
// The updater of this build: reads an appcast (an XML feed of versions) from an https or a file
// URL, takes the newest entry whose version is above the running build's, downloads its archive
// (https or file only, no redirects), checks the archive's Ed25519 signature against the release
// key and only then announces it. The verified archive is installed, when the application quits or
// at once on request, by replacing the executable atomically; the immediate install relaunches the
// new executable directly (no shell).
//
// Feed format:
//   <appcast>
//     <item version="2" displayVersion="0.2.0">
//       <archive url="https://…/tidewire-0.2.0" length="123456" ed25519Signature="base64…"/>
//     </item>
//   </appcast>
//
// Main thread; reading, verifying and installing the archive run on worker threads.

#include "app/shell_tuning.h"
#include "app/updater.h"

#include <QByteArray>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>

class QNetworkAccessManager;

struct AppcastUpdaterOptions {
    std::optional<QUrl> feedURL;     // none: the environment variable, else the default
    QByteArray publicKey;            // empty: the release key
    QString currentVersion;          // empty: the running build's internal version
    QString installPath;             // empty: the running executable
    std::function<void()> relaunch;  // empty: start the installed executable, then quit
    // The TLS configuration of the https downloads (the system's default when unset).
    std::optional<QSslConfiguration> tls;
    ShellTuning tuning = shellTuning();
};

class AppcastUpdater final : public Updater {
    Q_OBJECT
public:
    inline static const char* kFeedURLEnvironmentVariable = "TIDEWIRE_UPDATE_FEED_URL";
    inline static const char* kDefaultFeedURL = "https://updates.tidewire.app/appcast.xml";

    using Options = AppcastUpdaterOptions;

    AppcastUpdater(UpdaterDelegate* delegate, UserDriverDelegate* userDriverDelegate, Options options = {},
                   QObject* parent = nullptr);
    ~AppcastUpdater() override;

    void start() override;
    bool isStarted() const override { return m_started; }
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;
    bool sessionInProgress() const override { return m_inProgress; }
    bool canCheckForUpdates() const override { return m_started && !m_inProgress; }
    std::optional<QUrl> feedURL() const override { return m_feedURL; }
    QString description() const override;

    // Parses a feed; entries without a version or an archive URL are left out. None when the text
    // is no appcast.
    static std::optional<QList<UpdateItem>> parseFeed(const QByteArray& xml);
    // Compares dotted versions numerically ("1.10" > "1.9"); missing parts count as 0.
    static int compareVersions(const QString& a, const QString& b);
    // Only https and file URLs are fetched.
    static bool isAllowedURL(const QUrl& url);

    // The verified archive waiting to be installed (empty when none).
    QString stagedArchivePath() const { return m_stagedPath; }
    // Installs the staged archive now (worker thread safe); true when the executable was replaced.
    bool installStaged();

private:
    QCoro::Task<void> runCheck(bool userInitiated);
    QCoro::Task<std::optional<QByteArray>> fetch(QUrl url, qint64 limit, QString* error);
    void setInProgress(bool value);
    void installOnQuit();

    QPointer<QObject> m_self;
    UpdaterDelegate* m_delegate;
    UserDriverDelegate* m_userDriverDelegate;
    Options m_options;
    std::optional<QUrl> m_feedURL;
    QNetworkAccessManager* m_network = nullptr;
    bool m_started = false;
    bool m_inProgress = false;
    quint64 m_generation = 0;
    // The verified archive, its item and whether it has been installed.
    QString m_stagedPath;
    QByteArray m_stagedSignature;
    std::optional<UpdateItem> m_stagedItem;
    std::shared_ptr<std::atomic<bool>> m_installed = std::make_shared<std::atomic<bool>>(false);
};
