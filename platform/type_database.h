#pragma once
// The system's type database as far as attachments need it: the MIME type of a file-name
// extension and the preferred extension of a MIME type, among types that are plain data.
// A fixed table stands in for the platform's database, so answers are the same on every machine.

#include <QString>

#include <optional>

namespace platform::types {

// The preferred MIME type of a file-name extension (without the dot, any letter case), or none
// for an empty or unknown extension.
std::optional<QString> preferredMIMEType(const QString& extension);

// The preferred file-name extension (without the dot) of a MIME type (any letter case; parameters
// after ";" are ignored), or none when the type is unknown or has no extension.
std::optional<QString> preferredExtension(const QString& mimeType);

}  // namespace platform::types
