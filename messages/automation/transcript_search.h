#pragma once
// Finding a message bubble in the open conversation's transcript: among what the window shows
// now (findLatestBubble), on one page with the duplicate-body gate (scanTranscript), and paging
// down to the end and then up into older messages (scrollTranscript), with one timing line per
// page scan.

#include "messages/automation/ax_primitives.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace MessagesUIAutomation {

// What the chat says about a target's neighbours.
struct TapbackNeighbors {
    std::optional<QString> prev;
    std::optional<QString> next;
    int occurrences = 0;  // messages in the chat whose body equals the target's
};

// The last bubble under `root` whose text contains `text`.
std::optional<Element> findLatestBubble(const Element& root, const QString& text);

struct PageScan {
    std::optional<Element> bubble;
    QString signature;  // bubble count "|" hash of the bubbles' texts; "0|..." for an empty page
};
PageScan scanTranscript(const QString& text, const Element& transcript,
                        const std::optional<TapbackNeighbors>& neighbors);

// Pages through the transcript of the conversation open in `app`. Runs on the automation worker
// thread (it waits between pages); both limits are at least 1.
QCoro::Task<std::optional<Element>> scrollTranscript(QString text, Element app, int maxDownScrolls, int maxUpScrolls,
                                                     std::optional<TapbackNeighbors> neighbors);

}  // namespace MessagesUIAutomation
