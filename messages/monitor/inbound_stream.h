#pragma once
// The two inbound streams of chat.db rows: new messages and reactions (tapbacks, stickers). Each
// has its own row watermarks.

#include <QString>

enum class InboundStream { message, reaction };

inline QString inboundStreamName(InboundStream s) {
    return s == InboundStream::message ? QStringLiteral("message") : QStringLiteral("reaction");
}
