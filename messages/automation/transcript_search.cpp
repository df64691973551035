#include "messages/automation/transcript_search.h"

#include "logging/log_text.h"
#include "logging/scribe_center.h"

#include <QElapsedTimer>
#include <QHash>

#include <QCoroTimer>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

// The bubbles met by a walk, in walk order, with the page indexes of those whose text is the
// target's (exact) and of those that only contain it.
struct BubbleCollection {
    QStringList descriptions;
    std::vector<Element> elements;
    std::vector<int> exact;       // page indexes
    std::vector<int> containing;  // page indexes
};

BubbleCollection collectBubbles(const Element& root, const QString& text) {
    BubbleCollection c;
    walkTree(root, tuning().bubbleSearchDepth, 0, [&](const Element& e, int) {
        const auto role = copyStringAttribute(e, QStringLiteral("AXRole"));
        const auto identifier = copyStringAttribute(e, QStringLiteral("AXIdentifier"));
        const QString description = copyStringAttribute(e, QStringLiteral("AXDescription")).value_or(QString());
        if (role == QLatin1String("AXGroup") && identifier == QLatin1String("Sticker")) {
            if (description.trimmed() == text) c.exact.push_back(int(c.elements.size()));
            else if (description.contains(text)) c.containing.push_back(int(c.elements.size()));
            c.descriptions << description;
            c.elements.push_back(e);
        }
        return true;
    });
    return c;
}

void logNoMatch(const QString& text, const BubbleCollection& c) {
    logger.info(QStringLiteral("findLatestBubble: looking for \"") + text + QStringLiteral("\" (hex: ") +
                hexCodepoints(text).join(QLatin1Char(' ')) + QStringLiteral("); scanned ") +
                QString::number(c.elements.size()) +
                QStringLiteral(" Sticker bubbles, no contains-match. Bubble descs: ") + quotedList(c.descriptions));
}

QString fixed1(double value) { return QString::asprintf("%.1f", value); }

struct ScanTiming {
    PageScan scan;
    double scanMs = 0;
    std::int64_t elements = 0;
    std::int64_t calls = 0;
};

ScanTiming timedScan(const QString& text, const Element& transcript, const std::optional<TapbackNeighbors>& neighbors,
                     bool acceptContaining) {
    elementsVisited = 0;
    ipcCalls = 0;
    QElapsedTimer clock;
    clock.start();
    ScanTiming t;
    t.scan = scanTranscript(text, transcript, neighbors, acceptContaining);
    t.scanMs = double(clock.nsecsElapsed()) / 1e6;
    t.elements = elementsVisited;
    t.calls = ipcCalls;
    return t;
}

void logTiming(int page, const char* direction, const ScanTiming& t, double scrollMs, int settleMs, bool found,
               std::optional<int> scrollError = std::nullopt) {
    const double perCall = t.calls < 1 ? 0.0 : t.scanMs * 1000.0 / double(t.calls);
    QString line = QStringLiteral("[axperf] page=") + QString::number(page) + QStringLiteral(" dir=") +
                   QLatin1String(direction) + QStringLiteral(" t_scan_ms=") + fixed1(t.scanMs) +
                   QStringLiteral(" elements=") + QString::number(t.elements) + QStringLiteral(" ipc_calls=") +
                   QString::number(t.calls) + QStringLiteral(" us_per_ipc=") + fixed1(perCall) +
                   QStringLiteral(" t_scroll_ms=") + fixed1(scrollMs) + QStringLiteral(" t_settle_ms=") +
                   QString::number(settleMs) + QStringLiteral(" found=") +
                   (found ? QStringLiteral("true") : QStringLiteral("false"));
    if (scrollError) line += QStringLiteral(" scroll_err=") + QString::number(*scrollError);
    logger.info(line);
}

}  // namespace

std::optional<Element> findLatestBubble(const Element& root, const QString& text) {
    const BubbleCollection c = collectBubbles(root, text);
    if (!c.exact.empty()) return c.elements[size_t(c.exact.back())];
    if (c.containing.empty()) logNoMatch(text, c);
    else
        logger.info(QStringLiteral("findLatestBubble: ") + QString::number(c.containing.size()) +
                    QStringLiteral(" bubble(s) only contain \"") + text +
                    QStringLiteral("\"; not taking one while the exact body may be out of view"));
    return std::nullopt;
}

PageScan scanTranscript(const QString& text, const Element& transcript,
                        const std::optional<TapbackNeighbors>& neighbors, bool acceptContaining) {
    const BubbleCollection c = collectBubbles(transcript, text);
    if (c.exact.empty() && c.containing.empty()) logNoMatch(text, c);
    PageScan out;
    out.signature = QString::number(c.elements.size()) + QLatin1Char('|') +
                    QString::number(qHash(c.descriptions.join(QChar(0x0001)), size_t(0)));
    out.containingMatches = !c.containing.empty();
    const bool exact = !c.exact.empty();
    if (!exact && !acceptContaining) return out;
    const std::vector<int>& matches = exact ? c.exact : c.containing;
    const bool known = neighbors && (neighbors->prev || neighbors->next);
    // Exact bodies: the gate holds when the body occurs more than once in the chat. A containing
    // match always needs a neighbour that agrees, when neighbours are known.
    const bool gated = known && (!exact || neighbors->occurrences > 1);
    if (!gated) {
        if (!matches.empty()) out.bubble = c.elements[size_t(matches.back())];
        return out;
    }
    int best = -1;
    int bestScore = -1;
    for (const int m : matches) {
        int score = 0;
        if (neighbors->prev && m >= 1 && c.descriptions[m - 1].contains(*neighbors->prev)) ++score;
        if (neighbors->next && m + 1 < int(c.elements.size()) && c.descriptions[m + 1].contains(*neighbors->next))
            ++score;
        if (score >= bestScore) {  // on equal scores the later match wins
            bestScore = score;
            best = m;
        }
    }
    if (bestScore >= 1) {
        logger.info(QStringLiteral("scanTranscript: #146 GATE ok — neighbor-verified (occ=") +
                    QString::number(neighbors->occurrences) + QStringLiteral(", ") + QString::number(matches.size()) +
                    QStringLiteral(" page-match(es), idx ") + QString::number(best) + QStringLiteral(", score ") +
                    QString::number(bestScore) + QStringLiteral(")"));
        out.bubble = c.elements[size_t(best)];
        return out;
    }
    if (!matches.empty())
        logger.info(QStringLiteral("scanTranscript: #146 GATE held — ") + QString::number(matches.size()) +
                    QStringLiteral(" body-match(es) on page but neighbors don't corroborate (occ=") +
                    QString::number(neighbors->occurrences) + QStringLiteral("); skipping page"));
    return out;
}

namespace {

// One pass down to the end of the transcript and back up, as the search describes it.
QCoro::Task<std::optional<Element>> searchPass(QString text, Element transcript, int maxDownScrolls, int maxUpScrolls,
                                               std::optional<TapbackNeighbors> neighbors, bool acceptContaining,
                                               bool* containingSeen) {
    const std::chrono::milliseconds settle = tuning().scrollSettle;
    const int settleMs = int(settle.count());
    const int stablePages = tuning().unchangedPagesAtBottom;

    auto scroll = [&](const char* action, double* ms) {
        QElapsedTimer clock;
        clock.start();
        const int code = ax::accessibility()->performAction(transcript, QLatin1String(action));
        *ms = double(clock.nsecsElapsed()) / 1e6;
        return code;
    };
    auto scan = [&] {
        ScanTiming t = timedScan(text, transcript, neighbors, acceptContaining);
        *containingSeen = *containingSeen || t.scan.containingMatches;
        return t;
    };
    QString previous;
    int unchanged = 0;
    for (int i = 1; i <= maxDownScrolls; ++i) {
        if (OperationDeadline::expired()) co_return std::nullopt;
        const ScanTiming t = scan();
        if (t.scan.bubble) {
            logTiming(i - 1, "down", t, 0, 0, true);
            logger.info(QStringLiteral("  scrollTranscript: bubble found after ") + QString::number(i - 1) +
                        QStringLiteral(" DOWN scroll(s)"));
            co_return t.scan.bubble;
        }
        if (!t.scan.signature.startsWith(QLatin1String("0|")) && t.scan.signature == previous) {
            ++unchanged;
            if (unchanged >= stablePages) {
                logTiming(i - 1, "down-bottom", t, 0, 0, false);
                logger.info(QStringLiteral("  scrollTranscript: DOWN viewport stable for ") +
                            QString::number(unchanged) + QStringLiteral(" pages after ") + QString::number(i - 1) +
                            QStringLiteral(" scroll(s) — at bottom, switching to UP phase early (#146)"));
                break;
            }
        } else {
            previous = t.scan.signature;
            unchanged = 0;
        }
        double scrollMs = 0;
        const int code = scroll("AXScrollDownByPage", &scrollMs);
        if (code != ax::kSuccess) {
            logTiming(i, "down", t, scrollMs, 0, false, code);
            logger.warning(QStringLiteral("  scrollTranscript(down): AXScrollDownByPage returned ") +
                           QString::number(code) + QStringLiteral(" on attempt ") + QString::number(i));
            break;
        }
        logTiming(i, "down", t, scrollMs, settleMs, false);
        QCoro::Task<> pause = QCoro::sleepFor(settle);
        co_await pause;
    }

    for (int j = 1; j <= maxUpScrolls; ++j) {
        if (OperationDeadline::expired()) co_return std::nullopt;
        const ScanTiming t = scan();
        if (t.scan.bubble) {
            logTiming(j - 1, "up", t, 0, 0, true);
            logger.info(QStringLiteral("  scrollTranscript: bubble found after ") + QString::number(j - 1) +
                        QStringLiteral(" UP scroll(s) (post-bottom)"));
            co_return t.scan.bubble;
        }
        double scrollMs = 0;
        const int code = scroll("AXScrollUpByPage", &scrollMs);
        if (code != ax::kSuccess) {
            logTiming(j, "up", t, scrollMs, 0, false, code);
            logger.warning(QStringLiteral("  scrollTranscript(up): AXScrollUpByPage returned ") +
                           QString::number(code) + QStringLiteral(" on attempt ") + QString::number(j));
            break;
        }
        logTiming(j, "up", t, scrollMs, settleMs, false);
        QCoro::Task<> pause = QCoro::sleepFor(settle);
        co_await pause;
    }

    if (OperationDeadline::expired()) co_return std::nullopt;
    const ScanTiming t = scan();
    logTiming(maxUpScrolls, "up-final", t, 0, 0, t.scan.bubble.has_value());
    if (t.scan.bubble) {
        logger.info(QStringLiteral("  scrollTranscript: bubble found after final UP scroll"));
        co_return t.scan.bubble;
    }
    logger.warning(QStringLiteral("  scrollTranscript: bubble not found after ") + QString::number(maxDownScrolls) +
                   QStringLiteral(" DOWN + ") + QString::number(maxUpScrolls) + QStringLiteral(" UP scrolls"));
    co_return std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<Element>> scrollTranscript(QString text, Element app, int maxDownScrolls, int maxUpScrolls,
                                                     std::optional<TapbackNeighbors> neighbors) {
    const auto transcript = findElement(app, isTranscriptCollectionView);
    if (!transcript) {
        logger.warning(QStringLiteral("  scrollTranscript: TranscriptCollectionView not found"));
        co_return std::nullopt;
    }
    bool containingSeen = false;
    QCoro::Task<std::optional<Element>> exactPass =
        searchPass(text, *transcript, maxDownScrolls, maxUpScrolls, neighbors, false, &containingSeen);
    std::optional<Element> bubble = co_await exactPass;
    if (bubble || !containingSeen || OperationDeadline::expired()) co_return bubble;
    logger.info(QStringLiteral("  scrollTranscript: no bubble is exactly \"") + text +
                QStringLiteral("\"; searching again for one that contains it"));
    QCoro::Task<std::optional<Element>> containingPass =
        searchPass(text, *transcript, maxDownScrolls, maxUpScrolls, neighbors, true, &containingSeen);
    co_return co_await containingPass;
}

}  // namespace MessagesUIAutomation
