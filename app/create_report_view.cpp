#include "app/create_report_view.h"

#include "app/shell_actions.h"
#include "app/support_report.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(11);
    l->setFont(f);
    QPalette p = l->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
    return l;
}

}  // namespace

// ---- MessageSheetView ----

QString MessageSheetView::reportCreatedMessage() {
    //: Report success: nothing is sent, the user passes the folder on.
    return QCoreApplication::translate("MessageSheetView",
                                       "Report created. Nothing has been sent: send this folder to support.");
}

QString MessageSheetView::reportNotCreatedMessage() {
    //: Report failed.
    return QCoreApplication::translate("MessageSheetView", "Report could not be created, please try again...");
}

MessageSheetView::MessageSheetView(ReportOutcome outcome, std::function<void()> dismiss,
                                   std::function<bool(const QString&)> showFolder, QWidget* parent)
    : QDialog(parent), m_dismiss(std::move(dismiss)), m_showFolder(std::move(showFolder)),
      m_outcome(std::move(outcome)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(m_outcome.created ? 440 : 320);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(16, 16, 16, 16);
    m_text = new QLabel(m_outcome.created ? reportCreatedMessage() : reportNotCreatedMessage(), this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignCenter);
    QFont f = m_text->font();
    f.setBold(true);
    m_text->setFont(f);
    layout->addWidget(m_text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    if (m_outcome.created) {
        m_path = new QLabel(m_outcome.folder, this);
        m_path->setTextFormat(Qt::PlainText);
        m_path->setWordWrap(true);
        m_path->setAlignment(Qt::AlignCenter);
        m_path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_path->setObjectName(QStringLiteral("reportFolderPath"));
        QFont mono = m_path->font();
        mono.setFamily(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        m_path->setFont(mono);
        layout->addWidget(m_path);
        m_hint = new QLabel(this);
        m_hint->setTextFormat(Qt::PlainText);
        m_hint->setWordWrap(true);
        m_hint->setAlignment(Qt::AlignCenter);
        layout->addWidget(m_hint);
        setHint(m_outcome.opened ? QStringLiteral("It is open in the file manager.")
                                 : QStringLiteral("No file manager could open it here: copy its path instead."));
        m_show = new QPushButton(QStringLiteral("Show Folder"), this);
        m_copy = new QPushButton(QStringLiteral("Copy Path"), this);
        for (QPushButton* b : {m_show, m_copy}) {
            b->setAutoDefault(false);
            buttons->addWidget(b);
        }
        connect(m_show, &QPushButton::clicked, this, [this] {
            const bool opened = m_showFolder && m_showFolder(m_outcome.folder);
            setHint(opened ? QStringLiteral("It is open in the file manager.")
                           : QStringLiteral("No file manager could open it here: copy its path instead."));
        });
        connect(m_copy, &QPushButton::clicked, this, [this] {
            QGuiApplication::clipboard()->setText(m_outcome.folder);
            setHint(QStringLiteral("The path is on the clipboard."));
        });
        buttons->addStretch(1);
    }
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    buttons->addWidget(m_ok);
    if (!m_outcome.created) buttons->insertStretch(0, 1), buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, [this] {
        if (m_dismiss) m_dismiss();
    });
    // Escape dismisses as OK does; the shortcut is the sheet's own and goes with it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_dismiss) m_dismiss();
    });
}

void MessageSheetView::setHint(const QString& text) {
    if (m_hint) m_hint->setText(text);
}

// ---- CreateReportView ----

CreateReportView::CreateReportView(Environment environment, QWidget* parent)
    : QWidget(parent), m_env(std::move(environment)) {
    if (!m_env.defaults) m_env.defaults = &platform::UserDefaults::standard();
    if (!m_env.logCenter) m_env.logCenter = &ScribeCenter::shared();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(Constants::createReportTitle(), this);
    title->setTextFormat(Qt::PlainText);
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPixelSize(17);
    title->setFont(tf);
    header->addWidget(title);
    header->addStretch(1);
    root->addLayout(header);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(4);
    m_contact = new QLineEdit(this);
    m_contact->setPlaceholderText(QStringLiteral("Phone or email"));
    m_contact->setText(m_env.defaults->stringOr(support_report::kContactKey));
    fields->addWidget(m_contact);
    fields->addWidget(caption(QStringLiteral("Include the best way to reach you (phone, email, etc.)."), this));
    m_message = new QPlainTextEdit(this);
    m_message->setPlaceholderText(QStringLiteral("Describe the issue you’re experiencing"));
    m_message->setPlainText(m_env.defaults->stringOr(support_report::kMessageKey));
    m_message->setObjectName(QStringLiteral("reportMessage"));
    m_message->setStyleSheet(
        QStringLiteral("QPlainTextEdit#reportMessage { border: none; padding: 4px 2px; }"
                       "QPlainTextEdit#reportMessage:focus { border: 2px solid palette(highlight); }"));
    fields->addWidget(m_message, 1);
    auto* notice =
        caption(QStringLiteral("Your report will be created with diagnostic information. While we do our best "
                               "to avoid it, this may contain private information. We will not share this "
                               "information with third parties."),
                this);
    notice->setContentsMargins(0, 4, 0, 0);
    fields->addWidget(notice);
    root->addLayout(fields, 1);

    auto* buttons = new QHBoxLayout;
    QFont bf = font();
    bf.setPixelSize(14);
    bf.setWeight(QFont::DemiBold);
    m_dismiss = new QPushButton(QStringLiteral("Dismiss"), this);
    m_create = new QPushButton(QStringLiteral("Create + Show in Finder"), this);
    for (QPushButton* b : {m_dismiss, m_create}) {
        b->setFont(bf);
        b->setMinimumHeight(28);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setAutoDefault(false);
    }
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(40, 10);
    QSizePolicy keep = m_progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_progress->setSizePolicy(keep);
    buttons->addWidget(m_dismiss);
    buttons->addSpacing(8);
    buttons->addWidget(m_create);
    buttons->addWidget(m_progress);
    root->addLayout(buttons);

    connect(m_contact, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_env.defaults->setValue(support_report::kContactKey, text);
        updateEnabled();
    });
    connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
        m_env.defaults->setValue(support_report::kMessageKey, m_message->toPlainText());
        updateEnabled();
    });
    connect(m_dismiss, &QPushButton::clicked, this, &CreateReportView::resetAndClose);
    connect(m_create, &QPushButton::clicked, this, &CreateReportView::createReport);
    updateEnabled();
}

void CreateReportView::updateEnabled() {
    m_create->setEnabled(!m_isProcessing && !m_creating && !m_contact->text().isEmpty() &&
                         !m_message->toPlainText().isEmpty());
    m_progress->setVisible(m_isProcessing);
}

void CreateReportView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    gather();
}

void CreateReportView::gather() {
    // Every appearance builds both archives again; only the latest gathering is applied.
    const quint64 generation = ++m_gatherGeneration;
    ScribeCenter* center = m_env.logCenter;
    platform::UserDefaults* defaults = m_env.defaults;
    const QString base = m_env.base.isEmpty() ? Constants::baseSaveDirectory() : m_env.base;
    auto* watcher = new QFutureWatcher<std::pair<std::optional<QString>, std::optional<QString>>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_gatherGeneration) return;
        const auto result = watcher->result();
        m_logsZip = result.first;
        m_configZip = result.second;
        m_isProcessing = false;
        updateEnabled();
        emit gathered();
    });
    watcher->setFuture(QtConcurrent::run([center, defaults, base] {
        std::optional<QString> logs = support_report::gatherLogsData(*center);
        defaults->synchronize();  // the file holds every setting made before the window appeared
        std::optional<QString> config =
            support_report::gatherConfigData(support_report::readDefaultsFile(defaults->filePath()), base);
        return std::make_pair(logs, config);
    }));
}

void CreateReportView::createReport() {
    support_report::ReportInput input;
    input.message = m_message->toPlainText();
    input.contact = m_contact->text();
    input.logsZip = m_logsZip;
    input.configZip = m_configZip;
    input.base = m_env.base.isEmpty() ? Constants::baseSaveDirectory() : m_env.base;
    input.when = QDateTime::currentDateTime();
    m_creating = true;
    updateEnabled();
    auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_creating = false;
        const std::optional<QString> folder = watcher->result();
        m_lastFolder = folder;
        ReportOutcome outcome;
        outcome.created = folder.has_value();
        if (folder) {
            outcome.folder = QDir::toNativeSeparators(*folder);
            outcome.opened = revealFolder(*folder);
        }
        updateEnabled();
        showSheet(outcome);
        emit reportCreated(folder.value_or(QString()), folder.has_value());
    });
    watcher->setFuture(QtConcurrent::run([input] { return support_report::createReport(input); }));
}

bool CreateReportView::revealFolder(const QString& folder) {
    const bool opened = m_env.revealInFileManager ? m_env.revealInFileManager(folder)
                                                  : QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    if (opened) {
        logger.info(QStringLiteral("CreateReportView.createReport() - opened report folder in Finder"));
    } else {
        logger.warning(QStringLiteral("CreateReportView.createReport() - no file manager opened the report folder ") +
                       folder);
    }
    return opened;
}

void CreateReportView::showSheet(const ReportOutcome& outcome) {
    if (m_sheet) m_sheet->close();
    m_sheet = new MessageSheetView(
        outcome, [this] { resetAndClose(); }, [this](const QString& folder) { return revealFolder(folder); }, window());
    m_sheet->open();
}

void CreateReportView::resetAndClose() {
    m_message->clear();
    m_isProcessing = false;
    updateEnabled();
    if (m_sheet) m_sheet->close();
    if (m_env.closeWindow) {
        m_env.closeWindow();
    } else if (QWidget* w = window()) {
        w->close();
    }
}

// ---- CreateReportWindowController ----

CreateReportWindowController& CreateReportWindowController::shared() {
    static CreateReportWindowController* instance = new CreateReportWindowController;
    return *instance;
}

CreateReportWindowController::CreateReportWindowController(CreateReportView::Environment environment)
    : m_window(new QWidget(
          nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint)) {
    m_window->setWindowTitle(Constants::appName() + " - Create Report");
    m_window->setFixedSize(640, 480);
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* window = m_window;
    if (!environment.closeWindow) environment.closeWindow = [window] { window->hide(); };
    m_view = new CreateReportView(std::move(environment), m_window);
    layout->addWidget(m_view);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
}

CreateReportWindowController::~CreateReportWindowController() { delete m_window; }

void CreateReportWindowController::showWindow() { bringToFront(m_window); }
