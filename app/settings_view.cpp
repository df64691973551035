#include "app/settings_view.h"

#include "app/settings_recovery_notice.h"
#include "app/shell_actions.h"
#include "app/shell_style.h"
#include "app/shell_tuning.h"
#include "crm/crm_client.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "permissions/onboarding_steps.h"
#include "permissions/permissions_flow_view.h"
#include "permissions/slide_parts.h"
#include "platform/user_defaults.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

const QString kCardTooltip = QStringLiteral("Please disconnect from CRM before making changes here.");
const QString kQueueWarning =
    QStringLiteral("Automation queue full — Messages.app can't keep up with CRM. Some actions were dropped.");
const QString kQueueTooltip = QStringLiteral(
    "CRM is sending outbound actions (messages, tapbacks, stickers) faster than this Mac can apply them via "
    "Messages.app. Excess actions are rejected with RATE_LIMITED. Auto-clears 60s after the last overflow. "
    "Splitting load across multiple Macs on the same locationId is tracked in tidewire-backend#126.");
const QString kRelayWarning = QStringLiteral(
    "Your iPhone isn't relaying text messages, so SMS/RCS fallbacks fail. On the iPhone: Settings → Apps → "
    "Messages → Text Message Forwarding → turn this Mac off and on again, or send this Mac a text from another "
    "phone.");
const QString kRelayTooltip = QStringLiteral(
    "Two text messages in a row failed with Messages error 4. The warning clears when the next text message goes "
    "out.");
const QString kUIAutomationTooltip = QStringLiteral(
    "Lets Tidewire drive the Messages app via UI scripting to send things AppleScript can't — message effects "
    "(slam, loud, gentle, invisible ink) and animations. When enabled, Tidewire will briefly take focus of the "
    "Messages window when sending these. Leave off if you only need plain text and attachments.");

QColor colourOf(ConnectionStatusLine::Colour c, const QWidget* w) {
    switch (c) {
    case ConnectionStatusLine::Colour::orange: return slide_parts::orange();
    case ConnectionStatusLine::Colour::green: return slide_parts::green();
    case ConnectionStatusLine::Colour::red: return slide_parts::red();
    case ConnectionStatusLine::Colour::secondary: break;
    }
    return slide_parts::secondaryColor(w);
}

void setForeground(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::ButtonText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

QFont sized(QFont f, int pixels, QFont::Weight weight = QFont::Normal) {
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Remove spaces and tabs from both ends (newlines stay).
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.mid(begin, end - begin);
}

// The small turning indicator shown while connecting.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(14, 14);
        m_timer.setInterval(80);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(slide_parts::secondaryColor(this), 2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawArc(rect().adjusted(2, 2, -2, -2), m_angle * 16, 270 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

}  // namespace

// ---- SettingsField ----

SettingsField::SettingsField(const QString& title, const QString& prompt, QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    auto* heading = plainLabel(title, this);
    heading->setFont(sized(font(), 15, QFont::DemiBold));
    layout->addWidget(heading);
    m_edit->setPlaceholderText(prompt);
    m_edit->setFixedHeight(32);
    m_edit->setFrame(false);
    m_edit->setTextMargins(10, 0, 10, 0);
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    QFont f = sized(font(), 14);
    f.setStyleHint(QFont::Monospace);
    f.setFamily(QStringLiteral("monospace"));
    m_edit->setFont(f);
    m_edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    layout->addWidget(m_edit);
    applyReadableDisabledText();
}

void SettingsField::applyReadableDisabledText() {
    // Locked while connected, but the id stays readable: the disabled text is the secondary colour,
    // not the style's faint grey.
    QPalette p = palette();
    const QColor text = readableDisabledText(p);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, text);
    setPalette(p);
    // The field is styled on its own, so it gets the colours itself too.
    QPalette field = m_edit->palette();
    field.setColor(QPalette::Disabled, QPalette::Text, readableDisabledText(field, QPalette::Base));
    m_edit->setPalette(field);
}

QColor readableDisabledText(const QPalette& palette, QPalette::ColorRole background) {
    // 70 % of the text colour over the background, blended so every painter draws it alike.
    const QColor fg = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor bg = palette.color(QPalette::Active, background);
    const qreal a = 0.7;
    return QColor::fromRgbF(float(fg.redF() * a + bg.redF() * (1 - a)), float(fg.greenF() * a + bg.greenF() * (1 - a)),
                            float(fg.blueF() * a + bg.blueF() * (1 - a)));
}

void SettingsField::setInvalid(bool invalid) {
    if (m_invalid == invalid) return;
    m_invalid = invalid;
    update();
}

void SettingsField::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) update();
    if (e->type() == QEvent::PaletteChange && !m_applyingPalette) {
        m_applyingPalette = true;
        applyReadableDisabledText();
        m_applyingPalette = false;
    }
}

void SettingsField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor accent = palette().color(QPalette::Highlight);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    QColor top = accent, bottom = accent;
    top.setAlphaF(isEnabled() ? 0.20 : 0.10);
    bottom.setAlphaF(isEnabled() ? 0.10 : 0.05);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.fillPath(card, gradient);

    const QRectF entry = QRectF(m_edit->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath field;
    field.addRoundedRect(entry, 10, 10);
    p.fillPath(field, palette().color(QPalette::Base));
    QColor outline = m_invalid ? QColor(255, 0, 0) : QColor(255, 255, 255);
    outline.setAlphaF(m_invalid ? 0.6 : 0.05);
    if (!m_invalid && !slide_parts::isDark(this)) outline = QColor(0, 0, 0, 25);
    p.setPen(QPen(outline, 1));
    p.drawPath(field);
}

// ---- SettingsView ----

SettingsView::SettingsView(Configuration configuration, CRMClient& client, PermissionsManager& permissions,
                           platform::UserDefaults& defaults, ShellActions& actions, QWidget* parent)
    : QWidget(parent), m_config(configuration), m_client(client), m_permissions(permissions), m_defaults(defaults),
      m_actions(actions), m_statusModel(client) {
    build();
    reloadSettings();

    // Every published change of the link redraws the view (and a rate limit's wait counts down).
    connect(&m_statusModel, &ShellStatusModel::changed, this, &SettingsView::refresh);
    connect(&m_client, &CRMClient::automationQueueOverflowedChanged, this, &SettingsView::refresh);
    connect(&m_client, &CRMClient::textRelayWarningChanged, this, &SettingsView::refresh);

    connect(&m_actions, &ShellActions::settingChanged, this, [this](const QString&) { reloadSettings(); });
    connect(&m_actions, &ShellActions::canCheckForUpdatesChanged, this, &SettingsView::refresh);
    connect(&m_actions, &ShellActions::showPermissionsOnboarding, this, [this] {
        if (m_config.isMenuBarPresentation) return;
        presentOnboarding();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshPermissions();
    });
    connect(&m_probe, &QFutureWatcher<PermissionsStatus>::finished, this, [this] {
        m_permissionsStatus = m_probe.result();
        applyPermissions();
        emit permissionsRefreshed();
        if (m_probeQueued) {
            m_probeQueued = false;
            refreshPermissions();
        }
    });
    refresh();
}

SettingsView::~SettingsView() {
    // QWidget's destructor closes the window, and the focus leaving the field then emits
    // editingFinished: by then this view is gone, so its handlers must not run.
    if (m_account) m_account->lineEdit()->disconnect(this);
    m_probe.waitForFinished();
}

void SettingsView::build() {
    setMinimumWidth(640);
    auto* root = new QVBoxLayout(this);
    root->setAlignment(Qt::AlignTop);
    root->setSpacing(16);
    root->setContentsMargins(20, 20, 20, 20);

    m_notice = plainLabel(QString(), this);
    m_notice->setObjectName(QStringLiteral("settingsNotice"));
    m_notice->setWordWrap(true);
    setForeground(m_notice, slide_parts::orange());
    m_notice->hide();
    root->addWidget(m_notice);

    auto* title = plainLabel(QStringLiteral("CRM Configuration"), this);
    title->setFont(sized(font(), 26, QFont::Bold));
    root->addWidget(title);
    auto* subtitle = plainLabel(
        QStringLiteral("Update the connection values used to communicate with CRM. Changes are stored automatically."),
        this);
    subtitle->setWordWrap(true);
    setForeground(subtitle, slide_parts::secondaryColor(this));
    root->addWidget(subtitle);
    if (QLabel* notice = makeSettingsRecoveryNotice(m_defaults, this)) root->addWidget(notice);

    m_account = new SettingsField(QStringLiteral("CRM Account"), QString(), this);
    m_account->lineEdit()->setObjectName(QStringLiteral("crmLocationId"));
    connect(m_account->lineEdit(), &QLineEdit::textEdited, this, &SettingsView::onLocationEdited);
    connect(m_account->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        // The field shows what is stored: the id without the blanks around it.
        QLineEdit* edit = m_account->lineEdit();
        const QString stored = m_defaults.stringOr(kLocationIdKey);
        if (edit->text() != stored) edit->setText(stored);
    });
    root->addWidget(m_account);

    root->addStretch(1);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    root->addWidget(divider);

    auto* controls = new QVBoxLayout;
    controls->setSpacing(8);
    controls->setContentsMargins(0, 4, 0, 0);
    controls->addWidget(buildConnectionRow());
    controls->addWidget(buildTogglesRow());
    root->addLayout(controls);
    root->addWidget(buildPermissionsRow());
    for (QCheckBox* box : {m_connection, m_monitoring, m_uiAutomation, m_loginItem}) box->setStyle(shellStyle());
    if (m_config.showsFooterActions && m_config.isMenuBarPresentation) {
        auto* footer = buildMenuBarFooter();
        footer->setContentsMargins(0, 8, 0, 0);
        root->addWidget(footer);
    }
}

QPushButton* SettingsView::makeButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAutoDefault(false);
    m_buttons << b;
    return b;
}

QPushButton* SettingsView::button(const QString& text) const {
    for (QPushButton* b : m_buttons)
        if (b->text() == text) return b;
    return nullptr;
}

QWidget* SettingsView::buildConnectionRow() {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    m_connection = new QCheckBox(QStringLiteral("Connection to CRM"), box);
    m_connection->setToolTip(QStringLiteral("Toggle connection to the CRM"));
    connect(m_connection, &QCheckBox::clicked, this, &SettingsView::onConnectionToggled);
    row->addWidget(m_connection);
    auto* status = new QHBoxLayout;
    status->setSpacing(10);
    status->setContentsMargins(4, 0, 4, 0);
    m_spinner = new Spinner(box);
    status->addWidget(m_spinner);
    m_status = plainLabel(QString(), box);
    m_status->setObjectName(QStringLiteral("connectionStatus"));
    m_status->setFont(sized(font(), 13));
    m_status->setContentsMargins(0, 4, 0, 4);
    m_status->setWordWrap(true);
    status->addWidget(m_status, 1);
    m_statusNote = plainLabel(QString(), box);
    m_statusNote->setObjectName(QStringLiteral("connectionStatusNote"));
    m_statusNote->setFont(sized(font(), 13));
    setForeground(m_statusNote, slide_parts::secondaryColor(this));
    m_statusNote->hide();
    status->addWidget(m_statusNote);
    row->addLayout(status, 1);
    column->addLayout(row);

    auto makeWarning = [&](const QString& text, const QString& tooltip) {
        auto* w = plainLabel(text, box);
        w->setWordWrap(true);
        w->setFont(sized(font(), 13));
        w->setContentsMargins(4, 0, 4, 0);
        w->setToolTip(tooltip);
        setForeground(w, slide_parts::orange());
        column->addWidget(w);
        return w;
    };
    m_queueWarning = makeWarning(kQueueWarning, kQueueTooltip);
    m_relayWarning = makeWarning(kRelayWarning, kRelayTooltip);
    return box;
}

QWidget* SettingsView::buildTogglesRow() {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    m_monitoring = new QCheckBox(QStringLiteral("Monitor incoming Messages"), box);
    m_monitoring->setToolTip(QStringLiteral("When enabled, incoming Messages will be relayed to the CRM endpoint"));
    connect(m_monitoring, &QCheckBox::clicked, this, [this](bool on) {
        writeSetting(kMonitoringKey, on);
        if (on) {
            if (m_actions.startMonitoring) m_actions.startMonitoring();
        } else if (m_actions.stopMonitoring) {
            m_actions.stopMonitoring();
        }
        refresh();
    });
    m_uiAutomation = new QCheckBox(QStringLiteral("Enable UI Automation"), box);
    m_uiAutomation->setToolTip(kUIAutomationTooltip);
    connect(m_uiAutomation, &QCheckBox::clicked, this, [this](bool on) {
        writeSetting(kUIAutomationKey, on);
        logger.info(QStringLiteral("SettingsView.uiAutomationEnabled changed to ") +
                    (on ? QStringLiteral("true") : QStringLiteral("false")));
        refresh();
    });
    m_loginItem = new QCheckBox(QStringLiteral("Open at Login"), box);
    connect(m_loginItem, &QCheckBox::clicked, this, [this](bool on) {
        writeSetting(kLoginItemKey, on);
        if (m_actions.setLoginItem) m_actions.setLoginItem(on);
        refresh();
    });
    row->addWidget(m_monitoring);
    row->addWidget(m_uiAutomation);
    row->addWidget(m_loginItem);
    row->addStretch(1);
    if (m_config.showsFooterActions && !m_config.isMenuBarPresentation) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        m_checkForUpdates = makeButton(QStringLiteral("Check for Updates"), box);
        auto* report = makeButton(Constants::createReportTitle(), box);
        auto* quit = makeButton(QStringLiteral("Quit"), box);
        connect(m_checkForUpdates, &QPushButton::clicked, this, [this] {
            if (m_actions.checkForUpdates) m_actions.checkForUpdates();
        });
        connect(report, &QPushButton::clicked, this, [this] {
            if (m_actions.showReportWindow) m_actions.showReportWindow();
        });
        connect(quit, &QPushButton::clicked, this, [this] {
            if (m_actions.quit) m_actions.quit();
        });
        buttons->addWidget(m_checkForUpdates);
        buttons->addWidget(report);
        buttons->addWidget(quit);
        row->addLayout(buttons);
    }
    return box;
}

QWidget* SettingsView::buildPermissionsRow() {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* heading = plainLabel(QStringLiteral("System Permissions").toUpper(), box);
    heading->setFont(sized(font(), 11, QFont::DemiBold));
    setForeground(heading, slide_parts::secondaryColor(this));
    row->addWidget(heading);
    const QString accessibility = systemUsesDeviceControlWording() ? QStringLiteral("Device Control and Data Access")
                                                                   : QStringLiteral("Accessibility");
    const std::pair<PermissionID, QString> rows[] = {{PermissionID::accessibility, accessibility},
                                                     {PermissionID::fullDiskAccess, QStringLiteral("Full Disk Access")},
                                                     {PermissionID::automation, QStringLiteral("Automation")}};
    for (const auto& [id, text] : rows) {
        auto* item = new QHBoxLayout;
        item->setSpacing(4);
        auto* icon = new slide_parts::SymbolIcon(QStringLiteral("xmark.circle.fill"), slide_parts::red(), 12, box);
        auto* label = plainLabel(text, box);
        label->setFont(sized(font(), 11));
        item->addWidget(icon);
        item->addWidget(label);
        row->addLayout(item);
        m_permItems.push_back({id, icon, label});
    }
    row->addSpacing(8);
    row->addStretch(1);
    m_rerun = makeButton(QStringLiteral("Re-run Onboarding…"), box);
    m_rerun->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_rerun->setFont(sized(font(), 11));
    connect(m_rerun, &QPushButton::clicked, this, &SettingsView::rerunOnboarding);
    row->addWidget(m_rerun);
    return box;
}

QWidget* SettingsView::buildMenuBarFooter() {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* version = plainLabel("Tidewire v" + Constants::appVersion() + " (" + Constants::buildNumber() + ")", box);
    version->setFont(sized(font(), 11));
    setForeground(version, slide_parts::secondaryColor(this));
    row->addWidget(version);
    row->addStretch(1);
    auto* show = makeButton(QStringLiteral("Show Window"), box);
    m_checkForUpdates = makeButton(QStringLiteral("Check for Updates"), box);
    auto* report = makeButton(Constants::createReportTitle(), box);
    auto* quit = makeButton(QStringLiteral("Quit"), box);
    connect(show, &QPushButton::clicked, this, [this] {
        if (m_actions.closeKeyWindow) m_actions.closeKeyWindow();
        if (m_actions.setRegularPolicy) m_actions.setRegularPolicy();
        if (m_actions.showMainWindow) m_actions.showMainWindow();
    });
    connect(m_checkForUpdates, &QPushButton::clicked, this, [this] {
        if (m_actions.closeKeyWindow) m_actions.closeKeyWindow();
        if (m_actions.setRegularPolicy) m_actions.setRegularPolicy();
        if (m_actions.checkForUpdates) m_actions.checkForUpdates();
    });
    connect(report, &QPushButton::clicked, this, [this] {
        if (m_actions.closeKeyWindow) m_actions.closeKeyWindow();
        if (m_actions.showReportWindow) m_actions.showReportWindow();
    });
    connect(quit, &QPushButton::clicked, this, [this] {
        if (m_actions.quit) m_actions.quit();
    });
    for (QWidget* w : {static_cast<QWidget*>(show), static_cast<QWidget*>(m_checkForUpdates),
                       static_cast<QWidget*>(report), static_cast<QWidget*>(quit)})
        row->addWidget(w);
    column->addLayout(row);
    return box;
}

bool SettingsView::storedBool(const char* key, bool fallback) const { return m_defaults.boolOr(key, fallback); }

void SettingsView::writeSetting(const char* key, const QVariant& value) {
    m_defaults.setValue(key, value);
    m_actions.postSettingChanged(QString::fromLatin1(key));
}

void SettingsView::reloadSettings() {
    QLineEdit* edit = m_account->lineEdit();
    const QString stored = m_defaults.stringOr(kLocationIdKey);
    // The field keeps what is being typed as long as it means the stored id.
    if (edit->text().trimmed() != stored) edit->setText(stored);
    m_monitoring->setChecked(storedBool(kMonitoringKey, false));
    m_uiAutomation->setChecked(storedBool(kUIAutomationKey, false));
    m_loginItem->setChecked(storedBool(kLoginItemKey, true));
    refresh();
}

void SettingsView::onLocationEdited(const QString& text) {
    // Stored once, without the blanks around it: every reader gets the id the backend knows.
    const QString trimmed = text.trimmed();
    if (m_defaults.stringOr(kLocationIdKey) != trimmed || !m_defaults.contains(kLocationIdKey))
        writeSetting(kLocationIdKey, trimmed);
    refresh();
}

QLineEdit* SettingsView::locationField() const { return m_account->lineEdit(); }

bool SettingsView::locationIdMissing() const {
    return trimSpacesAndTabs(m_defaults.stringOr(kLocationIdKey)).isEmpty();
}

bool SettingsView::editingLocked() const {
    const auto kind = m_client.connectionStatus().kind();
    return kind == ConnectionStatus::Kind::connecting || kind == ConnectionStatus::Kind::connected;
}

bool SettingsView::allPermissionsGranted() const {
    for (const PermissionID id : permission_id::allCases)
        if (!m_permissionsStatus.value(id, false)) return false;
    return true;
}

QString SettingsView::statusText() const { return m_status->text(); }

void SettingsView::refresh() {
    const bool locked = editingLocked();
    m_account->setEnabled(!locked);
    m_account->setToolTip(locked ? kCardTooltip : QString());
    m_account->setInvalid(locationIdMissing());

    // The switch, the line and the tray read one status.
    const ShellStatus& status = m_statusModel.status();
    {
        const QSignalBlocker block(m_connection);
        m_connection->setChecked(status.switchOn);
    }
    m_status->setText(status.text);
    setForeground(m_status, colourOf(status.colour, this));
    m_spinner->setVisible(m_client.connectionStatus().kind() == ConnectionStatus::Kind::connecting);
    // The count of waiting messages changes often during a drain: the log follows the status.
    if (status.statusText != m_lastLoggedStatus && !m_config.isMenuBarPresentation) {
        m_lastLoggedStatus = status.statusText;
        // A countdown is logged once, not every second.
        if (!status.secondsUntilRetry || !m_lastLoggedRateLimit)
            logger.info("SettingsView.status - shows: " + status.statusText);
        m_lastLoggedRateLimit = status.secondsUntilRetry.has_value();
    }
    m_queueWarning->setVisible(m_client.automationQueueOverflowed());
    m_relayWarning->setVisible(m_client.textRelayWarning());

    auto toggleColour = [this](QCheckBox* box) {
        setForeground(box, box->isChecked() ? palette().color(QPalette::WindowText) : slide_parts::orange());
    };
    for (QCheckBox* box : {m_connection, m_monitoring, m_uiAutomation, m_loginItem}) toggleColour(box);
    if (m_checkForUpdates)
        m_checkForUpdates->setEnabled(m_actions.canCheckForUpdates ? m_actions.canCheckForUpdates() : false);
    m_statusNote->setVisible(!m_statusNote->text().isEmpty());
    m_notice->setVisible(!m_notice->text().isEmpty());
    emit contentChanged();
}

void SettingsView::applyPermissions() {
    for (const PermItem& item : m_permItems) {
        const bool granted = m_permissionsStatus.value(item.id, false);
        static_cast<slide_parts::SymbolIcon*>(item.icon)->setSymbol(
            granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"),
            granted ? slide_parts::green() : slide_parts::red());
        setForeground(item.label, granted ? slide_parts::secondaryColor(this) : slide_parts::red());
    }
    m_rerun->setToolTip(allPermissionsGranted()
                            ? QStringLiteral("All permissions are granted. Re-run onboarding to walk through the "
                                             "steps again.")
                            : QStringLiteral("One or more permissions are not granted. Re-run onboarding to grant "
                                             "them."));
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reloadSettings();
    refreshPermissions();
}

void SettingsView::refreshPermissions() {
    if (m_probe.isRunning()) {
        m_probeQueued = true;
        return;
    }
    PermissionsManager* manager = &m_permissions;
    QFuture<PermissionsStatus> probes = QtConcurrent::run([manager] { return manager->checkAllPermissions(); });
    m_probe.setFuture(probes);
}

void SettingsView::onConnectionToggled(bool on) {
    setConnectionWanted(m_client, m_defaults, m_actions, on);
    refresh();
}

void SettingsView::rerunOnboarding() {
    if (!m_config.isMenuBarPresentation) {
        presentOnboarding();
        return;
    }
    if (m_actions.closeKeyWindow) m_actions.closeKeyWindow();
    if (m_actions.showMainWindow) m_actions.showMainWindow();
    ShellActions* actions = &m_actions;
    QTimer::singleShot(shellTuning().rerunOnboardingDelay, actions,
                       [actions] { actions->postShowPermissionsOnboarding(); });
}

void SettingsView::presentOnboarding() {
    if (m_sheet) {
        m_sheet->raise();
        return;
    }
    auto* sheet = new QDialog(window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setMinimumSize(720, 720);
    sheet->setWindowTitle(Constants::appName());
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    ShellActions* actions = &m_actions;
    auto* flow = new PermissionsFlowView(
        m_permissions, m_defaults,
        [actions](const QString& locationId) {
            if (actions->startConnection) actions->startConnection(locationId);
        },
        sheet);
    layout->addWidget(flow);
    connect(flow, &PermissionsFlowView::windowTitleRequested, sheet, [this, sheet](const QString& title) {
        m_onboardingWindowTitle = title;
        sheet->setWindowTitle(title);
    });
    connect(flow, &PermissionsFlowView::allPermissionsGrantedChanged, this, [this](bool granted) {
        if (granted) dismissOnboarding();
    });
    connect(sheet, &QObject::destroyed, this, [this] {
        // The flow wrote its own preference; the switches show it.
        reloadSettings();
        refreshPermissions();
    });
    m_sheet = sheet;
    m_flow = flow;
    // At least 720 by 720, and never smaller than the slides' own fixed parts.
    layout->activate();
    sheet->setMinimumSize(QSize(720, 720).expandedTo(layout->totalMinimumSize()).expandedTo(layout->totalSizeHint()));
    sheet->resize(sheet->minimumSize());
    sheet->open();
}

void SettingsView::dismissOnboarding() {
    if (m_sheet) m_sheet->close();
    refreshPermissions();
}
