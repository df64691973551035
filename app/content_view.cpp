#include "app/content_view.h"

#include "app/settings_view.h"
#include "app/shell_actions.h"
#include "logging/constants/constants.h"
#include "permissions/permissions_flow_view.h"
#include "permissions/permissions_manager.h"

#include <QVBoxLayout>
#include <QtConcurrent>

ContentView::ContentView(CRMClient& client, PermissionsManager& permissions, platform::UserDefaults& defaults,
                         ShellActions& actions, QWidget* parent)
    : QWidget(parent), m_client(client), m_permissions(permissions), m_defaults(defaults), m_actions(actions),
      m_layout(new QVBoxLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
    setAutoFillBackground(true);
    // Until the first page is there the window keeps its default size.
    setMinimumHeight(778);
    connect(&m_probe, &QFutureWatcher<bool>::finished, this, [this] {
        // The first answer replaces the initial value before anything can be done in the window.
        m_allPermissionsGranted = m_probe.result();
        m_appeared = true;
        showContent();
        setWindowTitleText(Constants::versionString() + (m_allPermissionsGranted ? QStringLiteral(" - Settings")
                                                                                 : QStringLiteral(" - Permissions")));
        if (QWidget* w = window(); w && w->isVisible()) bringToFront(w);
        emit appeared();
    });
}

ContentView::~ContentView() { m_probe.waitForFinished(); }

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_probeStarted) return;
    m_probeStarted = true;
    PermissionsManager* manager = &m_permissions;
    QFuture<bool> probe = QtConcurrent::run([manager] { return manager->allPermissionsGranted(); });
    m_probe.setFuture(probe);
}

void ContentView::setAllPermissionsGranted(bool granted) {
    if (granted == m_allPermissionsGranted && m_page) return;
    m_allPermissionsGranted = granted;
    showContent();
}

void ContentView::setWindowTitleText(const QString& title) {
    m_windowTitle = title;
    emit windowTitleChanged(title);
}

void ContentView::showContent() {
    if (m_page) {
        m_page->hide();
        m_layout->removeWidget(m_page);
        m_page->deleteLater();
    }
    if (m_allPermissionsGranted) {
        auto* settings = new SettingsView({true, false}, m_client, m_permissions, m_defaults, m_actions, this);
        m_settings = settings;
        m_page = settings;
    } else {
        ShellActions* actions = &m_actions;
        auto* flow = new PermissionsFlowView(
            m_permissions, m_defaults,
            [actions](const QString& locationId) {
                if (actions->startConnection) actions->startConnection(locationId);
            },
            this);
        connect(flow, &PermissionsFlowView::windowTitleRequested, this, &ContentView::setWindowTitleText);
        // The flow hands over to the settings; no new permission check.
        connect(flow, &PermissionsFlowView::allPermissionsGrantedChanged, this, [this](bool granted) {
            if (granted) setAllPermissionsGranted(true);
        });
        m_onboarding = flow;
        m_page = flow;
    }
    // The onboarding's slides need the window's full default height; the settings only their own.
    setMinimumHeight(m_allPermissionsGranted ? 0 : 778);
    m_layout->addWidget(m_page);
    m_page->show();
}
