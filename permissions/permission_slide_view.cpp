#include "permissions/permission_slide_view.h"

#include "permissions/slide_parts.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

using namespace slide_parts;

namespace {

struct SlideParts {
    QString title;
    QString message;
    QString footnote;
    int textMaxWidth = 0;  // 0: the full width
    QWidget* picture = nullptr;
    StatusRow* status = nullptr;
    QPushButton* back = nullptr;
    QPushButton* next = nullptr;
    PulsingOutline* control = nullptr;
};

QPushButton* navigationButton(const QString& title, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setFixedSize(120, 28);
    return b;
}

// The layout both slide kinds share.
void buildSlide(QWidget* slide, const SlideParts& parts) {
    slide->setAutoFillBackground(true);
    slide->setBackgroundRole(QPalette::Window);
    auto* column = new QVBoxLayout(slide);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // Header: 110 high, top-aligned.
    auto* header = new QWidget(slide);
    header->setFixedHeight(110);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 16, 16, 0);
    headerColumn->setSpacing(8);
    auto* title = makeLabel(parts.title, titleFont(), header);
    title->setObjectName(QStringLiteral("title"));
    auto* message = makeLabel(parts.message, bodyFont(), header);
    message->setObjectName(QStringLiteral("message"));
    addCentered(headerColumn, title);
    addCentered(headerColumn, message, parts.textMaxWidth);
    headerColumn->addStretch();
    column->addWidget(header);

    // Picture: 360 high.
    parts.picture->setFixedHeight(360);
    column->addWidget(parts.picture);

    // Control area: 240 high, top-aligned.
    auto* controls = new QWidget(slide);
    controls->setFixedHeight(240);
    auto* controlColumn = new QVBoxLayout(controls);
    controlColumn->setContentsMargins(0, 0, 0, 12);
    controlColumn->setSpacing(12);
    controlColumn->addWidget(parts.status);

    auto* navigation = new QWidget(controls);
    navigation->setFixedHeight(28);
    auto* row = new QHBoxLayout(navigation);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addStretch();
    row->addWidget(parts.back);
    row->addWidget(parts.next);
    row->addStretch();
    controlColumn->addWidget(navigation);
    controlColumn->addWidget(parts.control, 0, Qt::AlignHCenter);

    auto* footnoteArea = new QWidget(controls);
    footnoteArea->setFixedHeight(50);
    auto* footnoteColumn = new QVBoxLayout(footnoteArea);
    footnoteColumn->setContentsMargins(16, 0, 16, 0);
    auto* footnote = makeLabel(parts.footnote, footnoteFont(), footnoteArea);
    footnote->setObjectName(QStringLiteral("footnote"));
    setTextColor(footnote, footnoteGrey());
    footnote->setMaximumHeight(QFontMetrics(footnoteFont()).lineSpacing() * 2 + 2);  // at most two lines
    addCentered(footnoteColumn, footnote, parts.textMaxWidth);
    footnoteColumn->addStretch();
    controlColumn->addWidget(footnoteArea);
    controlColumn->addStretch();
    column->addWidget(controls);

    // Continue is the default action (Return).
    parts.next->setDefault(true);
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, slide);
        QPushButton* next = parts.next;
        QObject::connect(shortcut, &QShortcut::activated, next, [next] {
            if (next->isEnabled() && next->isVisible()) next->click();
        });
    }
}

}  // namespace

// ---- PermissionSlideView ----

PermissionSlideView::PermissionSlideView(const PermissionDescriptor& d, int stepIndex, bool isGranted, Actions actions,
                                         const PermissionsTuning& tuning, const QString& appName, QWidget* parent)
    : QWidget(parent), m_tuning(tuning), m_actions(std::move(actions)), m_isGranted(isGranted) {
    PictureView::Imagery imagery;
    imagery.isAsset = d.imagery.kind == PermissionDescriptor::Imagery::Kind::asset;
    imagery.light = d.imagery.light;
    imagery.dark = d.imagery.dark;
    imagery.symbol = d.imagery.name;
    m_picture = new PictureView(imagery, true, appName, this);
    m_status = new StatusRow(red(), this);
    m_back = navigationButton(QStringLiteral("Back"), this);
    m_back->setEnabled(stepIndex > 0);
    m_continue = navigationButton(QStringLiteral("Continue"), this);
    m_action = new QPushButton(d.actionButtonTitle, this);
    m_action->setObjectName(QStringLiteral("actionButton"));
    // A prominent button tinted red.
    m_action->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #E53935; color: white; border: none; border-radius: 6px; font-weight: 600; }"
        "QPushButton:pressed { background-color: #C62828; }"
        "QPushButton:disabled { background-color: rgba(229, 57, 53, 0.35); color: rgba(255, 255, 255, 0.75); }"));
    m_outline = new PulsingOutline(m_action, QSize(256, 30), m_tuning, this);
    buildSlide(this, {d.title, d.message, d.footnote, 0, m_picture, m_status, m_back, m_continue, m_outline});

    connect(m_back, &QPushButton::clicked, this, [this] {
        if (m_actions.onBack) m_actions.onBack();
    });
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (m_actions.onContinue) m_actions.onContinue();
    });
    connect(m_action, &QPushButton::clicked, this, [this] { tapAction(); });
    setContinueEnabled(false);
    m_status->setGranted(m_isGranted);
    m_action->setEnabled(!m_isGranted);
    m_outline->setSettled(m_isGranted, false);
}

void PermissionSlideView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_appeared) return;
    m_appeared = true;
    if (m_isGranted) {
        m_picture->setExpectedOn(true, 0);
        setContinueEnabled(true);
    } else {
        m_picture->setExpectedOn(false, 0);
        QTimer::singleShot(m_tuning.expectedOnDelay, this,
                           [this] { m_picture->setExpectedOn(true, int(m_tuning.expectedOnFade.count())); });
    }
    // The pulse itself runs in the outline while it is shown and unsettled.
}

bool PermissionSlideView::showExpectedOnState() const { return m_picture->expectedOn(); }

QString PermissionSlideView::statusText() const { return m_status->text(); }

void PermissionSlideView::setContinueEnabled(bool enabled) {
    m_continueEnabled = enabled;
    m_continue->setEnabled(enabled);
}

void PermissionSlideView::setGranted(bool granted) {
    if (granted == m_isGranted) return;
    m_isGranted = granted;
    m_status->setGranted(granted);
    m_action->setEnabled(!granted);
    m_outline->setSettled(granted, true);
    if (granted) setContinueEnabled(true);
}

void PermissionSlideView::tapAction() {
    if (!m_continueEnabled && !m_continueScheduled) {
        m_continueScheduled = true;
        QTimer::singleShot(m_tuning.continueAfterAction, this, [this] { setContinueEnabled(true); });
    }
    if (m_actions.onAction) m_actions.onAction();
}

// ---- PreferenceSlideView ----

PreferenceSlideView::PreferenceSlideView(const PreferenceDescriptor& d, bool isOn, int stepIndex, int textMaxWidth,
                                         Actions actions, const PermissionsTuning& tuning, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)) {
    PictureView::Imagery imagery;
    imagery.symbol = d.symbolName;
    auto* picture = new PictureView(imagery, false, QString(), this);
    m_status = new StatusRow(orange(), this);
    m_back = navigationButton(QStringLiteral("Back"), this);
    m_back->setEnabled(stepIndex > 0);
    m_continue = navigationButton(QStringLiteral("Continue"), this);
    m_toggle = new ToggleSwitch(d.toggleLabel, this);
    m_toggle->setChecked(isOn);
    m_outline = new PulsingOutline(m_toggle, QSize(256, 30), tuning, this);
    buildSlide(this, {d.title, d.message, d.footnote, textMaxWidth, picture, m_status, m_back, m_continue, m_outline});

    connect(m_back, &QPushButton::clicked, this, [this] {
        if (m_actions.onBack) m_actions.onBack();
    });
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (m_actions.onContinue) m_actions.onContinue();
    });
    connect(m_toggle, &QAbstractButton::toggled, this, [this](bool on) {
        if (m_actions.setIsOn) m_actions.setIsOn(on);
        apply(on, true);
    });
    apply(isOn, false);
}

bool PreferenceSlideView::isOn() const { return m_toggle->isChecked(); }

QString PreferenceSlideView::statusText() const { return m_status->text(); }

void PreferenceSlideView::apply(bool on, bool animated) {
    m_status->setGranted(on);
    m_outline->setSettled(on, animated);
}
