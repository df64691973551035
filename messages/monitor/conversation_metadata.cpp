#include "messages/monitor/conversation_metadata.h"

#include "logging/scribe_center.h"
#include "platform/grapheme_clusters.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <cmath>
#include <limits>

namespace conversation_metadata {
namespace {

QString trim(const QString& s) { return s.trimmed(); }

// The first 200 characters, cut between grapheme clusters so that no surrogate pair or combined
// character is split.
QString preview(const QString& trimmedPayload) {
    constexpr int kPreviewCharacters = 200;
    if (trimmedPayload.size() <= kPreviewCharacters) return trimmedPayload;
    const QString head = platform::text::leadingGraphemeClusters(trimmedPayload, kPreviewCharacters);
    return head.size() == trimmedPayload.size() ? trimmedPayload : head + "...";
}

std::optional<QJsonObject> parseObject(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// Standard base64 with padding; any character outside the alphabet fails.
std::optional<QByteArray> decodeBase64Strict(const QString& payload) {
    if (payload.isEmpty()) return std::nullopt;
    for (const QChar c : payload) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' ||
                        u == '/' || u == '=';
        if (!ok) return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

// The first end marker at or after `from` whose preceding character is a line feed that is not
// the second half of a CR LF pair.
qsizetype findQualifiedEnd(const QString& text, const QString& endMarker, qsizetype from) {
    qsizetype pos = text.indexOf(endMarker, from);
    while (pos >= 0) {
        if (pos > 0 && text[pos - 1] == '\n' && !(pos > 1 && text[pos - 2] == '\r')) return pos;
        pos = text.indexOf(endMarker, pos + 1);
    }
    return -1;
}

struct MarkerEntry {
    QString begin;
    QString end;
};

}  // namespace

Extracted extractConversationMetadata(const QString& text) {
    // 1. Base64 form.
    static const QString kB64Begin = QStringLiteral("[[TWMD:v1:");
    const qsizetype b64 = text.indexOf(kB64Begin);
    if (b64 >= 0) {
        const qsizetype close = text.indexOf(QStringLiteral("]]"), b64 + kB64Begin.size());
        if (close >= 0) {
            const QString visible = trim(text.left(b64));
            const QString payload = trim(text.mid(b64 + kB64Begin.size(), close - b64 - kB64Begin.size()));
            if (auto bytes = decodeBase64Strict(payload)) {
                if (auto obj = parseObject(*bytes)) return {visible, obj};
            }
            logger.warning("CRMClient.extractConversationMetadata() - Failed to parse base64 metadata; preview=" +
                           preview(payload));
            return {text, std::nullopt};
        }
    }

    // 2. Marker forms.
    static const MarkerEntry kEntries[] = {
        {QString::fromLatin1(kLegacyBeginMarker), QString::fromLatin1(kLegacyEndMarker)},
        {QStringLiteral("-- tidewire-metadata:v1 --"), QStringLiteral("-- end tidewire-metadata --")},
    };
    qsizetype bestBegin = -1;
    qsizetype bestEnd = -1;
    const MarkerEntry* best = nullptr;
    for (const MarkerEntry& e : kEntries) {
        const qsizetype begin = text.indexOf(e.begin);
        if (begin < 0) continue;
        const qsizetype end = findQualifiedEnd(text, e.end, begin + e.begin.size());
        if (end < 0) continue;
        if (!best || begin < bestBegin) {
            best = &e;
            bestBegin = begin;
            bestEnd = end;
        }
    }
    if (best) {
        const QString visible = trim(text.left(bestBegin));
        const qsizetype jsonStart = bestBegin + best->begin.size();
        const QString json = trim(text.mid(jsonStart, bestEnd - jsonStart));
        if (auto obj = parseObject(json.toUtf8())) return {visible, obj};
        logger.warning("CRMClient.extractConversationMetadata() - Failed to parse v1 metadata JSON; preview=" +
                       preview(json));
        return {text, std::nullopt};
    }

    // 3. Label form.
    static const QString kLabel = QStringLiteral("Conversation metadata:");
    const qsizetype label = text.indexOf(kLabel);
    if (label >= 0) {
        QString visible = trim(text.left(label));
        if (visible.endsWith(QStringLiteral("\n\n-"))) visible.chop(3);
        else if (visible.endsWith(QStringLiteral("\n-"))) visible.chop(2);
        else if (visible.endsWith('-')) visible.chop(1);
        visible = trim(visible);
        const QString json = trim(text.mid(label + kLabel.size()));
        if (auto obj = parseObject(json.toUtf8())) return {visible, obj};
        logger.warning("CRMClient.extractConversationMetadata() - Failed to parse legacy metadata JSON; preview=" +
                       preview(json));
        return {text, std::nullopt};
    }
    return {text, std::nullopt};
}

QString makeLegacyMetadataBlock(const QString& json) {
    return QString::fromLatin1(kLegacyBeginMarker) + '\n' + json + '\n' + QString::fromLatin1(kLegacyEndMarker);
}

std::optional<std::int64_t> parseConversationChatId(const std::optional<QJsonObject>& metadata) {
    if (!metadata) return std::nullopt;
    const QJsonValue v = metadata->value(QStringLiteral("chat_id"));
    if (v.isBool()) return v.toBool() ? 1 : 0;
    if (v.isDouble()) {
        // A JSON integer is kept as a 64-bit integer: read it as one, since a double loses the
        // low digits of ids above 2^53.
        constexpr qint64 kNotAnInteger = std::numeric_limits<qint64>::min();
        if (const qint64 exact = v.toInteger(kNotAnInteger); exact != kNotAnInteger) return exact;
        const double d = v.toDouble();
        if (!std::isfinite(d)) return std::nullopt;
        const double t = std::trunc(d);
        // Outside the 64-bit range the value cannot be a chat id.
        if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (v.isString()) {
        const QString s = v.toString();
        if (s.isEmpty()) return std::nullopt;
        qsizetype i = 0;
        bool negative = false;
        if (s[0] == '+' || s[0] == '-') {
            negative = s[0] == '-';
            i = 1;
        }
        if (i >= s.size()) return std::nullopt;
        // Accumulate as a negative number so that the smallest 64-bit value parses too.
        std::int64_t acc = 0;
        for (; i < s.size(); ++i) {
            const QChar c = s[i];
            if (c < '0' || c > '9') return std::nullopt;
            const int digit = c.unicode() - '0';
            if (acc < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
            acc = acc * 10 - digit;
        }
        if (!negative) {
            if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
            return -acc;
        }
        return acc;
    }
    return std::nullopt;
}

QStringList conversationMetadataRecipients(const std::optional<QJsonObject>& metadata) {
    if (!metadata) return {};
    const QJsonValue senderValue = metadata->value(QStringLiteral("sender"));
    const std::optional<QString> sender =
        senderValue.isString() ? std::optional<QString>(senderValue.toString()) : std::nullopt;
    QStringList raw;
    const QJsonValue rv = metadata->value(QStringLiteral("recipients"));
    if (rv.isArray()) {
        const QJsonArray arr = rv.toArray();
        for (const QJsonValue& item : arr) {
            if (!item.isString()) {
                raw.clear();
                break;
            }
            raw << item.toString();
        }
    }
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : raw) {
        const QString t = trim(entry);
        if (t.isEmpty()) continue;
        if (sender && t == *sender) continue;
        if (seen.contains(t)) continue;
        seen.insert(t);
        kept << t;
    }
    return kept;
}

namespace {

// A failed prepare as "<where> - Failed to prepare query: <message>"; steps fail quietly.
chatdb::FailureReport prepareFailureLog(const QString& where) {
    return [where](const chatdb::Failure& f) {
        if (f.stage != chatdb::Failure::Stage::Step) logger.warning(where + " - Failed to prepare query: " + f.message);
    };
}

}  // namespace

std::optional<QString> resolveChatGuid(std::optional<std::int64_t> chatId, std::chrono::milliseconds busyTimeout) {
    if (!chatId || *chatId <= 0) return std::nullopt;
    QString error;
    auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags, busyTimeout,
                                       &error);
    if (!db) {
        logger.warning("CRMClient.resolveChatGuid() - Failed to open chat.db: " + error);
        return std::nullopt;
    }
    auto row = db->queryRow(QStringLiteral("SELECT guid FROM chat WHERE ROWID = ? LIMIT 1"), {*chatId},
                            prepareFailureLog(QStringLiteral("CRMClient.resolveChatGuid()")));
    if (!row) return std::nullopt;
    return row->text(0);
}

RecipientCheck validateIMessageRecipients(const QStringList& recipients, std::chrono::milliseconds busyTimeout) {
    if (recipients.isEmpty()) return {{}, {}, true};
    QString error;
    auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags, busyTimeout,
                                       &error);
    if (!db) {
        logger.warning("CRMClient.validateIMessageRecipients() - Failed to open chat.db: " + error);
        return {recipients, {}, false};
    }
    auto stmt = db->prepare(QStringLiteral("SELECT 1 FROM handle WHERE id = ? AND service = 'iMessage' LIMIT 1"),
                            prepareFailureLog(QStringLiteral("CRMClient.validateIMessageRecipients()")));
    if (!stmt) return {recipients, {}, false};
    RecipientCheck result;
    result.checkRan = true;
    for (const QString& handle : recipients) {
        stmt->reset();
        stmt->bind(1, handle);
        if (stmt->step() == chatdb::Statement::Step::Row) result.capable << handle;
        else result.other << handle;
    }
    return result;
}

std::optional<QString> directChatHandle(const std::optional<QString>& chatIdentifier) {
    if (!chatIdentifier) return std::nullopt;
    const QStringList parts = chatIdentifier->split(';', Qt::KeepEmptyParts);
    if (parts.size() == 3 && parts[1] == QLatin1String("-") && !parts[2].isEmpty()) return parts[2];
    return std::nullopt;
}

std::optional<TrackedSendService> trackedSendServiceFromRaw(const QString& raw) {
    if (raw == QLatin1String("iMessage")) return TrackedSendService::iMessage;
    if (raw == QLatin1String("RCS")) return TrackedSendService::RCS;
    if (raw == QLatin1String("SMS")) return TrackedSendService::SMS;
    return std::nullopt;
}

QString trackedSendServiceRaw(TrackedSendService service) {
    switch (service) {
    case TrackedSendService::iMessage: return QStringLiteral("iMessage");
    case TrackedSendService::RCS: return QStringLiteral("RCS");
    case TrackedSendService::SMS: return QStringLiteral("SMS");
    }
    return {};
}

}  // namespace conversation_metadata
