#include "platform/type_database.h"

#include <QHash>

namespace platform::types {
namespace {

struct Entry {
    const char* extension;
    const char* mimeType;
    bool preferredForMIME;  // this extension is what the MIME type maps back to
};

// Common attachment types with the MIME types and extensions the platform prefers for them.
constexpr Entry kTable[] = {
    // images
    {"png", "image/png", true},
    {"jpeg", "image/jpeg", true},
    {"jpg", "image/jpeg", false},
    {"jpe", "image/jpeg", false},
    {"gif", "image/gif", true},
    {"heic", "image/heic", true},
    {"heif", "image/heif", true},
    {"tiff", "image/tiff", true},
    {"tif", "image/tiff", false},
    {"bmp", "image/bmp", true},
    {"webp", "image/webp", true},
    {"svg", "image/svg+xml", true},
    {"ico", "image/vnd.microsoft.icon", true},
    // video
    {"mov", "video/quicktime", true},
    {"qt", "video/quicktime", false},
    {"mp4", "video/mp4", true},
    {"m4v", "video/x-m4v", true},
    {"3gp", "video/3gpp", true},
    {"3gpp", "video/3gpp", false},
    {"mpeg", "video/mpeg", true},
    {"mpg", "video/mpeg", false},
    {"avi", "video/avi", true},
    {"webm", "video/webm", true},
    // audio
    {"caf", "audio/x-caf", true},
    {"wav", "audio/vnd.wave", true},
    {"m4a", "audio/mp4", true},
    {"mp3", "audio/mpeg", true},
    {"aac", "audio/aac", true},
    {"aiff", "audio/aiff", true},
    {"aif", "audio/aiff", false},
    {"amr", "audio/amr", true},
    {"flac", "audio/flac", true},
    {"ogg", "audio/ogg", true},
    {"opus", "audio/opus", true},
    // documents and text
    {"pdf", "application/pdf", true},
    {"txt", "text/plain", true},
    {"text", "text/plain", false},
    {"html", "text/html", true},
    {"htm", "text/html", false},
    {"csv", "text/csv", true},
    {"rtf", "text/rtf", true},
    {"vcf", "text/vcard", true},
    {"ics", "text/calendar", true},
    {"json", "application/json", true},
    {"xml", "application/xml", true},
    {"zip", "application/zip", true},
    {"gz", "application/x-gzip", true},
    {"doc", "application/msword", true},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
    {"xls", "application/vnd.ms-excel", true},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
    {"ppt", "application/vnd.ms-powerpoint", true},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", true},
};

// MIME types the platform also recognises under another name.
constexpr std::pair<const char*, const char*> kMIMEAliases[] = {
    {"audio/wav", "wav"},    {"audio/wave", "wav"},    {"audio/x-wav", "wav"},
    {"audio/x-m4a", "m4a"},  {"audio/mp3", "mp3"},     {"image/x-png", "png"},
    {"image/pjpeg", "jpeg"}, {"audio/x-aiff", "aiff"}, {"video/x-msvideo", "avi"},
};

struct Tables {
    QHash<QString, QString> byExtension;
    QHash<QString, QString> byMIME;
    Tables() {
        for (const Entry& e : kTable) {
            byExtension.insert(QString::fromLatin1(e.extension), QString::fromLatin1(e.mimeType));
            if (e.preferredForMIME) byMIME.insert(QString::fromLatin1(e.mimeType), QString::fromLatin1(e.extension));
        }
        for (const auto& [mime, extension] : kMIMEAliases)
            byMIME.insert(QString::fromLatin1(mime), QString::fromLatin1(extension));
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

std::optional<QString> preferredMIMEType(const QString& extension) {
    const auto it = tables().byExtension.constFind(extension.toLower());
    if (it == tables().byExtension.constEnd()) return std::nullopt;
    return *it;
}

std::optional<QString> preferredExtension(const QString& mimeType) {
    const QString bare = mimeType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    const auto it = tables().byMIME.constFind(bare);
    if (it == tables().byMIME.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace platform::types
