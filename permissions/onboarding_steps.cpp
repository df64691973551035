#include "permissions/onboarding_steps.h"

#include <QOperatingSystemVersion>

bool systemUsesDeviceControlWording() {
    return QOperatingSystemVersion::current() >= QOperatingSystemVersion(QOperatingSystemVersion::MacOS, 27, 0);
}

std::vector<OnboardingStep> makeOnboardingSteps(PermissionsManager& manager, const QString& appName,
                                                bool deviceControlWording) {
    using Imagery = PermissionDescriptor::Imagery;
    PermissionsManager* m = &manager;
    const QString requestAccess = QStringLiteral("Request Access");
    std::vector<OnboardingStep> steps;

    const QString axLabel =
        deviceControlWording ? QStringLiteral("Device Control and Data Access") : QStringLiteral("Accessibility");
    PermissionDescriptor accessibility;
    accessibility.id = PermissionID::accessibility;
    accessibility.shortLabel = axLabel;
    accessibility.windowTitle = appName + " - " + axLabel;
    accessibility.title = deviceControlWording ? "Allow " + appName + " in Device Control and Data Access"
                                               : "Grant Accessibility Access to " + appName;
    accessibility.message =
        "Tidewire requires the " + axLabel + " permission to automate app interactions on your Mac.";
    accessibility.footnote = "Check System Settings > Privacy & Security > " + axLabel +
                             ". You may need to restart the app or your Mac after granting access.";
    accessibility.imagery =
        Imagery::asset(QStringLiteral("Accessibility_Light_Off"), QStringLiteral("Accessibility_Dark_Off"));
    accessibility.actionButtonTitle = requestAccess;
    accessibility.check = [m] { return m->checkAccessibilityPermission(); };
    accessibility.action = [m] { m->requestAccessibilityPermission(); };
    steps.emplace_back(std::move(accessibility));

    PermissionDescriptor fullDiskAccess;
    fullDiskAccess.id = PermissionID::fullDiskAccess;
    fullDiskAccess.shortLabel = QStringLiteral("Full Disk Access");
    fullDiskAccess.windowTitle = appName + " - Full Disk Access";
    fullDiskAccess.title = "Grant Full Disk Access to " + appName;
    fullDiskAccess.message =
        QStringLiteral("Tidewire may require Full Disk Access to access files in protected folders.");
    fullDiskAccess.footnote = QStringLiteral("Check System Settings > Privacy & Security > Full Disk Access.");
    fullDiskAccess.imagery =
        Imagery::asset(QStringLiteral("FullDiskAccess_Light_Off"), QStringLiteral("FullDiskAccess_Dark_Off"));
    fullDiskAccess.actionButtonTitle = requestAccess;
    fullDiskAccess.check = [m] { return m->checkFullDiskAccessPermission(); };
    fullDiskAccess.action = [m] { m->requestFullDiskAccessPermission(); };
    steps.emplace_back(std::move(fullDiskAccess));

    PermissionDescriptor automation;
    automation.id = PermissionID::automation;
    automation.shortLabel = QStringLiteral("Automation (Messages + System Events)");
    automation.windowTitle = appName + " - Automation";
    automation.title = "Grant Automation Access to " + appName;
    automation.message = QStringLiteral(
        "Tidewire controls the Messages app (sending messages, reading service info) and System Events "
        "(window-level UI scripting). macOS will show two prompts — click Allow on each.");
    automation.footnote =
        QStringLiteral("You can change these later from System Settings > Privacy & Security > Automation.");
    automation.imagery = Imagery::symbol(QStringLiteral("app.connected.to.app.below.fill"));
    automation.actionButtonTitle = requestAccess;
    automation.check = [m] {
        const bool messages = m->checkAutomationPermission(QLatin1String(PermissionsManager::kMessagesBundleId));
        const bool systemEvents =
            m->checkAutomationPermission(QLatin1String(PermissionsManager::kSystemEventsBundleId));
        return messages && systemEvents;
    };
    automation.action = [m] { m->requestMessagesAndSystemEventsPermission(); };
    steps.emplace_back(std::move(automation));

    PreferenceDescriptor uiAutomation;
    uiAutomation.windowTitle = appName + " - UI Automation";
    uiAutomation.title = QStringLiteral("Enable UI Automation (optional)");
    uiAutomation.message = QStringLiteral(
        "Tidewire can drive the Messages app via UI scripting to send things AppleScript can't — message effects "
        "(slam, loud, gentle, invisible ink) and animations.");
    uiAutomation.footnote = QStringLiteral(
        "When enabled, Tidewire will briefly take focus of the Messages window when sending these. Leave off if you "
        "only need plain text and attachments. You can change this later from Settings.");
    uiAutomation.symbolName = QStringLiteral("wand.and.stars");
    uiAutomation.toggleLabel = QStringLiteral("Enable UI Automation");
    steps.emplace_back(std::move(uiAutomation));
    return steps;
}

QString onboardingStepWindowTitle(const OnboardingStep& step) {
    return std::visit([](const auto& d) { return d.windowTitle; }, step);
}
