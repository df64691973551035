#include "permissions/permissions_flow_view.h"

#include "logging/constants/constants.h"
#include "permissions/permission_slide_view.h"
#include "permissions/slide_parts.h"
#include "platform/user_defaults.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>

using namespace slide_parts;

PermissionsFlowView::PermissionsFlowView(PermissionsManager& manager, platform::UserDefaults& defaults,
                                         std::function<void(const QString&)> startConnection, QWidget* parent)
    : PermissionsFlowView(manager, defaults, std::move(startConnection),
                          makeOnboardingSteps(manager, Constants::appName(), systemUsesDeviceControlWording()),
                          Constants::appName(), parent) {}

PermissionsFlowView::PermissionsFlowView(PermissionsManager& manager, platform::UserDefaults& defaults,
                                         std::function<void(const QString&)> startConnection,
                                         std::vector<OnboardingStep> steps, QString appName, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_defaults(defaults), m_startConnection(std::move(startConnection)),
      m_steps(std::move(steps)), m_appName(std::move(appName)), m_layout(new QVBoxLayout(this)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(24);
    connect(&m_refresh, &QFutureWatcher<PermissionsStatus>::finished, this, [this] {
        m_permissionsStatus = m_refresh.result();
        applyStatus();
        emit statusRefreshed();
        if (m_refreshQueued) {
            m_refreshQueued = false;
            refreshStatus();
        }
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PermissionsFlowView::onApplicationStateChanged);
    showPage();
}

PermissionsFlowView::~PermissionsFlowView() {
    // The probes do not wait for anyone; their answer is simply dropped.
    m_refresh.waitForFinished();
}

void PermissionsFlowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_appeared) return;
    m_appeared = true;
    refreshStatus();
}

void PermissionsFlowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    refreshStatus();
}

void PermissionsFlowView::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    // Back from System Settings: the answer given there is read now, not a few seconds later.
    m_manager.invalidateFullDiskAccessCache();
    refreshStatus();
}

void PermissionsFlowView::refreshStatus() {
    if (m_refresh.isRunning()) {
        m_refreshQueued = true;
        return;
    }
    PermissionsManager* manager = &m_manager;
    QFuture<PermissionsStatus> probes = QtConcurrent::run([manager] { return manager->checkAllPermissions(); });
    m_refresh.setFuture(probes);
}

std::vector<const PermissionDescriptor*> PermissionsFlowView::missingSteps() const {
    std::vector<const PermissionDescriptor*> missing;
    for (const OnboardingStep& step : m_steps)
        if (const auto* p = std::get_if<PermissionDescriptor>(&step))
            if (!m_permissionsStatus.value(p->id, false)) missing.push_back(p);
    return missing;
}

std::vector<PermissionID> PermissionsFlowView::missingIds() const {
    std::vector<PermissionID> ids;
    for (const PermissionDescriptor* p : missingSteps()) ids.push_back(p->id);
    return ids;
}

void PermissionsFlowView::setStepIndex(int index) {
    index = std::clamp(index, 0, int(m_steps.size()));
    if (index == m_stepIndex) return;
    m_stepIndex = index;
    showPage();
    if (m_stepIndex < int(m_steps.size())) {
        m_windowTitle = onboardingStepWindowTitle(m_steps[size_t(m_stepIndex)]);
    } else {
        m_windowTitle = m_appName;
        refreshStatus();
    }
    emit windowTitleRequested(m_windowTitle);
}

void PermissionsFlowView::showPage() {
    if (m_page) {
        // Hidden first, so its animations and shortcuts stop before it goes.
        m_page->hide();
        m_layout->removeWidget(m_page);
        m_page->deleteLater();
    }
    while (QLayoutItem* item = m_layout->takeAt(0)) delete item;

    QWidget* page = nullptr;
    if (m_stepIndex >= int(m_steps.size())) {
        page = makeSummary();
        m_layout->addWidget(page, 1);
    } else {
        const OnboardingStep& step = m_steps[size_t(m_stepIndex)];
        auto back = [this] { setStepIndex(std::max(m_stepIndex - 1, 0)); };
        auto next = [this] { setStepIndex(m_stepIndex + 1); };
        if (const auto* p = std::get_if<PermissionDescriptor>(&step)) {
            std::function<void()> action = p->action;
            PermissionSlideView::Actions actions{back, next, [this, action] {
                                                     if (action) action();
                                                     QTimer::singleShot(m_manager.tuning().refreshAfterAction, this,
                                                                        [this] { refreshStatus(); });
                                                 }};
            page = new PermissionSlideView(*p, m_stepIndex, m_permissionsStatus.value(p->id, false), actions,
                                           m_manager.tuning(), m_appName, this);
        } else {
            const auto& pref = std::get<PreferenceDescriptor>(step);
            PreferenceSlideView::Actions actions{
                back, next, [this](bool on) { m_defaults.setValue(QLatin1String(kUIAutomationEnabledKey), on); }};
            page = new PreferenceSlideView(pref, m_defaults.boolOr(QLatin1String(kUIAutomationEnabledKey), false),
                                           m_stepIndex, kPreferenceTextMaxWidth, actions, m_manager.tuning(), this);
        }
        m_layout->addWidget(page);
        m_layout->addStretch(1);
    }
    m_page = page;
    page->show();
}

void PermissionsFlowView::applyStatus() {
    if (!m_page) return;
    if (auto* slide = qobject_cast<PermissionSlideView*>(m_page.data())) {
        const auto& p = std::get<PermissionDescriptor>(m_steps[size_t(m_stepIndex)]);
        slide->setGranted(m_permissionsStatus.value(p.id, false));
    } else if (m_stepIndex >= int(m_steps.size()) && missingIds() != m_summaryMissing) {
        showPage();  // the summary is built from the status
    }
}

QWidget* PermissionsFlowView::makeSummary() {
    auto* summary = new QWidget(this);
    summary->setObjectName(QStringLiteral("summary"));
    auto* column = new QVBoxLayout(summary);
    column->setContentsMargins(16, 0, 16, 0);
    column->setSpacing(20);
    column->addStretch(1);

    const std::vector<const PermissionDescriptor*> missing = missingSteps();
    m_summaryMissing = missingIds();
    auto* title = makeLabel(missing.empty() ? QStringLiteral("✅ All permissions granted.")
                                            : QStringLiteral("⚠️ Some permissions are still not granted."),
                            titleFont(), summary);
    title->setObjectName(QStringLiteral("title"));
    title->setContentsMargins(0, 16, 0, 0);
    addCentered(column, title);

    QPushButton* defaultButton = nullptr;
    if (missing.empty()) {
        auto* text = makeLabel(QStringLiteral("We will now configure the app for you."), bodyFont(), summary);
        setTextColor(text, secondaryColor(this));
        addCentered(column, text);
        auto* close = new QPushButton(QStringLiteral("Close"), summary);
        close->setObjectName(QStringLiteral("closeButton"));
        close->setMinimumWidth(120);
        column->addSpacing(8);
        column->addWidget(close, 0, Qt::AlignHCenter);
        connect(close, &QPushButton::clicked, this, [this] { finish(); });
        defaultButton = close;
    } else {
        auto* list = new QWidget(summary);
        list->setObjectName(QStringLiteral("missingList"));
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 4, 0, 4);
        rows->setSpacing(4);
        for (const PermissionDescriptor* p : missing) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            row->addWidget(new SymbolIcon(QStringLiteral("xmark.circle.fill"), red(), 14, list), 0, Qt::AlignVCenter);
            auto* label = new QLabel(p->shortLabel, list);
            label->setObjectName(QStringLiteral("missingLabel"));
            label->setFont(subheadlineFont());
            row->addWidget(label, 0, Qt::AlignVCenter);
            row->addStretch();
            rows->addLayout(row);
        }
        column->addWidget(list, 0, Qt::AlignHCenter);

        auto* text = makeLabel(
            QStringLiteral("Go back to review or retry the steps. If a step is failing despite the system showing it "
                           "as granted, you can run Tidewire anyway — the affected features will simply fail at use "
                           "time."),
            bodyFont(), summary);
        setTextColor(text, secondaryColor(this));
        addCentered(column, text, 520);

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        auto* back = new QPushButton(QStringLiteral("Back"), summary);
        back->setObjectName(QStringLiteral("backButton"));
        auto* runAnyway = new QPushButton(QStringLiteral("Run anyway"), summary);
        runAnyway->setObjectName(QStringLiteral("runAnywayButton"));
        for (QPushButton* b : {back, runAnyway}) b->setMinimumWidth(120);
        buttons->addStretch();
        buttons->addWidget(back);
        buttons->addWidget(runAnyway);
        buttons->addStretch();
        column->addSpacing(8);
        column->addLayout(buttons);
        connect(back, &QPushButton::clicked, this, [this] { setStepIndex(m_stepIndex - 1); });
        connect(runAnyway, &QPushButton::clicked, this, [this] { finish(); });
        defaultButton = back;
    }
    column->addStretch(1);

    defaultButton->setDefault(true);
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, summary);
        connect(shortcut, &QShortcut::activated, defaultButton, [defaultButton] {
            if (defaultButton->isVisible()) defaultButton->click();
        });
    }
    return summary;
}

void PermissionsFlowView::finish() {
    // Both ways out start the connection when a location id is stored: the application only
    // starts it by itself at launch.
    const std::optional<QString> locationId = m_defaults.stringValue(QLatin1String(kLocationIdKey));
    if (locationId && !locationId->isEmpty() && m_startConnection) m_startConnection(*locationId);
    m_allPermissionsGranted = true;
    emit allPermissionsGrantedChanged(true);
}
