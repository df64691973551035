#pragma once
// The two slide kinds of the onboarding flow. Both share one layout, top to bottom: the header
// (title and message), the picture, and the control area (status row, Back and Continue, the
// slide's one control inside a pulsing outline, the footnote).

#include "permissions/onboarding_steps.h"
#include "permissions/permissions_tuning.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace slide_parts {
class PictureView;
class PulsingOutline;
class StatusRow;
class ToggleSwitch;
}  // namespace slide_parts

class PermissionSlideView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onBack;
        std::function<void()> onContinue;
        std::function<void()> onAction;
    };
    PermissionSlideView(const PermissionDescriptor& descriptor, int stepIndex, bool isGranted, Actions actions,
                        const PermissionsTuning& tuning, const QString& appName, QWidget* parent = nullptr);

    void setGranted(bool granted);
    bool isGranted() const { return m_isGranted; }

    bool continueEnabled() const { return m_continueEnabled; }
    bool showExpectedOnState() const;
    // Read-outs of what is drawn (tests).
    slide_parts::PictureView* picture() const { return m_picture; }
    slide_parts::PulsingOutline* outline() const { return m_outline; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* continueButton() const { return m_continue; }
    QPushButton* actionButton() const { return m_action; }
    QString statusText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setContinueEnabled(bool enabled);
    void tapAction();

    PermissionsTuning m_tuning;
    Actions m_actions;
    bool m_isGranted;
    bool m_continueEnabled = false;
    bool m_appeared = false;
    bool m_continueScheduled = false;
    slide_parts::PictureView* m_picture;
    slide_parts::StatusRow* m_status;
    slide_parts::PulsingOutline* m_outline;
    QPushButton* m_back;
    QPushButton* m_continue;
    QPushButton* m_action;
};

class PreferenceSlideView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onBack;
        std::function<void()> onContinue;
        std::function<void(bool)> setIsOn;  // the binding's write side
    };
    PreferenceSlideView(const PreferenceDescriptor& descriptor, bool isOn, int stepIndex, int textMaxWidth,
                        Actions actions, const PermissionsTuning& tuning, QWidget* parent = nullptr);

    bool isOn() const;
    slide_parts::PulsingOutline* outline() const { return m_outline; }
    slide_parts::ToggleSwitch* toggle() const { return m_toggle; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* continueButton() const { return m_continue; }
    QString statusText() const;

private:
    void apply(bool on, bool animated);

    Actions m_actions;
    slide_parts::StatusRow* m_status;
    slide_parts::PulsingOutline* m_outline;
    slide_parts::ToggleSwitch* m_toggle;
    QPushButton* m_back;
    QPushButton* m_continue;
};
