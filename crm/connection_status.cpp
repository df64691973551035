#include "crm/connection_status.h"

QString ConnectionStatus::render() const {
    switch (m_kind) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::connecting: return QStringLiteral("connecting");
    case Kind::connected: return QStringLiteral("connected");
    case Kind::disconnected: return QStringLiteral("disconnected");
    case Kind::failed: return QStringLiteral("failed(\"") + m_message + QStringLiteral("\")");
    }
    return {};
}
