#pragma once
// The outbound actions of the CRM link: what the backend asks this Mac to do in Messages
// (`send-message` frames). This is their one entry; the actions themselves (text and attachment
// sends, message effects, tapbacks, stickers) and the status frames they report join here.

#include <QJsonObject>

class OutboundActions {
public:
    // Takes one `send-message` frame (the whole frame).
    void handleSendMessage(const QJsonObject& frame);
};
