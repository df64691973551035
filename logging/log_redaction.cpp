#include "logging/log_redaction.h"

namespace {

const QString kKeys = QStringLiteral(
    "(?i:accessToken|refreshToken|idToken|access_token|refresh_token|id_token|token|apiKey|api_key|"
    "clientSecret|client_secret|secret|password|authorization)");

// Replaces every match by group 1 followed by `mark`.
QString replaceKeepingGroup1(const QString& text, const QRegularExpression& re, const QString& mark) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    if (!it.hasNext()) return text;
    out.reserve(text.size());
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart(0) - last);
        out += m.captured(1);
        out += mark;
        last = m.capturedEnd(0);
    }
    out += QStringView(text).mid(last);
    return out;
}

}  // namespace

namespace LogRedaction {

const QRegularExpression& plainSecretPattern() {
    static const QRegularExpression re(QStringLiteral("(\"") + kKeys +
                                       QStringLiteral("\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""));
    return re;
}

const QRegularExpression& escapedSecretPattern() {
    static const QRegularExpression re(QStringLiteral("(\\\\\"") + kKeys +
                                       QStringLiteral("\\\\\"\\s*:\\s*)\\\\\"[^\"\\\\]*\\\\\""));
    return re;
}

}  // namespace LogRedaction

QString redactForLog(const QString& text) {
    const QString plain =
        replaceKeepingGroup1(text, LogRedaction::plainSecretPattern(), QStringLiteral("\"<redacted>\""));
    return replaceKeepingGroup1(plain, LogRedaction::escapedSecretPattern(),
                                QStringLiteral("\\\"<redacted>\\\""));
}
