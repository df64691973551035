#pragma once
// How the simulated Messages archives a message body into `message.attributedBody`: a typedstream
// (the archiver format of NSArchiver, stream version 4, system version 1000) holding an
// NSAttributedString whose string is the body and whose one attribute run, over the whole
// body, is the message part 0. Written here from the format, so a reader of chat.db is tested
// against an independent writer. The reader takes the string back out of such an archive.

#include <QByteArray>
#include <QString>

#include <optional>

namespace messages_sim {

QByteArray archiveMessageBody(const QString& text);

// The body string of a typedstream archive: the string of its first NSString-class object.
std::optional<QString> archivedBodyText(const QByteArray& archive);

// The text a bubble or a preview shows for a row: `text` when not empty, else the archived body.
QString shownText(const std::optional<QString>& text, const std::optional<QByteArray>& archive);

}  // namespace messages_sim
