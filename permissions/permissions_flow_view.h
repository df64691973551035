#pragma once
// The onboarding flow: one slide per step (three permissions, one optional preference), then a
// summary that hands control back to the application. Main thread.
//
// The status of the permissions is refreshed when the flow is first shown, whenever the
// application becomes active again (back from System Settings), when the pointer enters the flow,
// a moment after a step's action and when the last step is left. The probes run on a worker
// thread; their answer is applied here.

#include "permissions/onboarding_steps.h"
#include "permissions/permissions_manager.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace platform {
class UserDefaults;
}

class QVBoxLayout;
class QPushButton;

class PermissionsFlowView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kUIAutomationEnabledKey = "uiAutomationEnabled";
    static constexpr const char* kLocationIdKey = "crmLocationId";
    static constexpr int kPreferenceTextMaxWidth = 600;

    // `startConnection` starts the connection to the backend with a location id.
    PermissionsFlowView(PermissionsManager& manager, platform::UserDefaults& defaults,
                        std::function<void(const QString& locationId)> startConnection, QWidget* parent = nullptr);
    // Same, with explicit steps (tests).
    PermissionsFlowView(PermissionsManager& manager, platform::UserDefaults& defaults,
                        std::function<void(const QString& locationId)> startConnection,
                        std::vector<OnboardingStep> steps, QString appName, QWidget* parent = nullptr);
    ~PermissionsFlowView() override;

    int stepIndex() const { return m_stepIndex; }
    const std::vector<OnboardingStep>& steps() const { return m_steps; }
    const PermissionsStatus& permissionsStatus() const { return m_permissionsStatus; }
    // The title the flow asks its window to show (empty until the first step change).
    QString flowWindowTitle() const { return m_windowTitle; }
    bool allPermissionsGranted() const { return m_allPermissionsGranted; }
    // The slide or the summary shown now.
    QWidget* currentPage() const { return m_page; }
    // The permission steps missing in the current status, in step order.
    std::vector<const PermissionDescriptor*> missingSteps() const;

    void setStepIndex(int index);
    // Asks the probes again (coalesced: one run at a time, one more queued at most).
    void refreshStatus();

signals:
    void windowTitleRequested(const QString& title);
    // The flow is done (the presenter leaves it).
    void allPermissionsGrantedChanged(bool granted);
    void statusRefreshed();

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

private:
    void showPage();
    QWidget* makeSummary();
    std::vector<PermissionID> missingIds() const;
    void applyStatus();
    void finish();
    void onApplicationStateChanged(Qt::ApplicationState state);

    PermissionsManager& m_manager;
    platform::UserDefaults& m_defaults;
    std::function<void(const QString&)> m_startConnection;
    std::vector<OnboardingStep> m_steps;
    QString m_appName;

    int m_stepIndex = 0;
    PermissionsStatus m_permissionsStatus;
    QString m_windowTitle;
    bool m_allPermissionsGranted = false;
    bool m_appeared = false;

    QVBoxLayout* m_layout;
    QPointer<QWidget> m_page;
    QFutureWatcher<PermissionsStatus> m_refresh;
    bool m_refreshQueued = false;
    std::vector<PermissionID> m_summaryMissing;  // what the summary shown lists
};
