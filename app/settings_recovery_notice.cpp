#include "app/settings_recovery_notice.h"

#include "platform/user_defaults.h"

#include <QFileInfo>
#include <QLabel>
#include <QPalette>

QString settingsRecoveryText(const platform::UserDefaults& defaults) {
    const auto notice = defaults.recoveryNotice();
    if (!notice) return {};
    const QString kept = notice->keptAs.isEmpty()
                             ? QStringLiteral("The settings file could not be read; it was left as it is.")
                             : QStringLiteral("The settings file could not be read; it was kept as \u201c%1\u201d.")
                                   .arg(QFileInfo(notice->keptAs).fileName());
    const QString source = notice->restoredFromLastGood
                               ? QStringLiteral("The settings were restored from the last good copy.")
                               : QStringLiteral("No good copy was found, so the settings start empty.");
    return kept + QLatin1Char(' ') + source;
}

QLabel* makeSettingsRecoveryNotice(const platform::UserDefaults& defaults, QWidget* parent) {
    const QString text = settingsRecoveryText(defaults);
    if (text.isEmpty()) return nullptr;
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("settingsRecoveryNotice"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xc9, 0x5c, 0x00));
    label->setPalette(palette);
    return label;
}
