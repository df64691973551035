#pragma once
// The message effects Messages records in `message.expressive_send_style_id`, as the monitor
// reports them (the effect's raw value, e.g. "slam").

#include <QString>

#include <optional>

namespace inbound_effect {

// The raw value of the effect stored under `identifier`; none for an unknown identifier.
std::optional<QString> rawValueForIdentifier(const QString& identifier);
// "bubble" for invisibleInk, slam, loud and gentle; "screen" for the others.
QString kindOf(const QString& rawValue);

}  // namespace inbound_effect
