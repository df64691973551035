#pragma once
// Finding a message bubble in the open conversation's transcript: among what the window shows
// now (findLatestBubble), on one page with the duplicate-body gate (scanTranscript), and paging
// down to the end and then up into older messages (scrollTranscript), with one timing line per
// page scan. A bubble whose text is the target's body (an exact match) always wins; a bubble that
// only contains it ("See you" in "See you tomorrow") is taken only once the whole transcript has
// shown no exact one, and only where the target's neighbours, when known, agree.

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

// The last bubble under `root` whose text is `text` (an exact match); none when bubbles only
// contain it, since the exact one may be scrolled out of view.
std::optional<Element> findLatestBubble(const Element& root, const QString& text);

struct PageScan {
    std::optional<Element> bubble;
    QString signature;               // bubble count "|" hash of the bubbles' texts; "0|..." for an empty page
    bool containingMatches = false;  // the page has bubbles that contain the text without being it
};
// One page: the exact matches, through the duplicate-body gate; with `acceptContaining`, when
// the page has no exact match, the containing ones, which must have a neighbour that agrees
// whenever neighbours are known.
PageScan scanTranscript(const QString& text, const Element& transcript,
                        const std::optional<TapbackNeighbors>& neighbors, bool acceptContaining = true);

// Pages through the transcript of the conversation open in `app` for an exact match; when that
// finds none but some page held containing matches, pages through it once more accepting those.
// Runs on the automation worker thread (it waits between pages); both limits are at least 1.
QCoro::Task<std::optional<Element>> scrollTranscript(QString text, Element app, int maxDownScrolls, int maxUpScrolls,
                                                     std::optional<TapbackNeighbors> neighbors);

}  // namespace MessagesUIAutomation
