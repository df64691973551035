#pragma once
// Pieces of log lines that several parts write alike.

#include <QString>
#include <QStringList>

// The texts, each in double quotes, comma-separated, in brackets: ["a", "b"] ([] for none).
inline QString quotedList(const QStringList& texts) {
    QStringList quoted;
    quoted.reserve(texts.size());
    for (const QString& t : texts) quoted << '"' + t + '"';
    return '[' + quoted.join(QStringLiteral(", ")) + ']';
}
