#include "crm/inbound_frame_type.h"

#include <array>
#include <utility>

namespace {
using K = InboundFrameType::Kind;
constexpr std::array<std::pair<K, const char*>, 9> kKnown{{
    {K::sendMessage, "send-message"},
    {K::setDefaultLocation, "set_default_location"},
    {K::welcome, "welcome"},
    {K::registrationSuccess, "registration_success"},
    {K::resetSuccess, "reset_success"},
    {K::oauthToken, "oauth_token"},
    {K::oauthTokenError, "oauth_token_error"},
    {K::locationTaken, "location_taken"},
    {K::error, "error"},
}};
}  // namespace

InboundFrameType::InboundFrameType(const QString& raw) : m_kind(K::unknown), m_raw(raw) {
    for (const auto& [kind, text] : kKnown) {
        if (raw == QLatin1String(text)) {
            m_kind = kind;
            return;
        }
    }
}

InboundFrameType InboundFrameType::of(Kind kind) {
    for (const auto& [k, text] : kKnown)
        if (k == kind) return InboundFrameType(QString::fromLatin1(text));
    return InboundFrameType(QString());
}
