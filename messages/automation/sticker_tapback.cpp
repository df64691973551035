#include "messages/automation/sticker_tapback.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/bubble_location.h"
#include "messages/automation/sticker_drawer.h"
#include "platform/grapheme_clusters.h"

#include <QLocale>

#include <QCoroFuture>
#include <QCoroTimer>

#include <cmath>

namespace MessagesUIAutomation {

namespace ax = platform::ax;

namespace {

const QString kSeparator = QString(58, QChar(0x2550));

AutomationError failure(AutomationError::Kind kind, QString detail = {}) { return {kind, std::move(detail)}; }

QString integer(double v) { return QString::number(qint64(std::trunc(v))); }

QString frameText(const ax::Rect& r) {
    return QStringLiteral("(") + integer(r.x) + QStringLiteral(",") + integer(r.y) + QStringLiteral(" ") +
           integer(r.width) + QStringLiteral("x") + integer(r.height) + QStringLiteral(")");
}

QString pointText(ax::Point p) {
    return QStringLiteral("(") + integer(p.x) + QStringLiteral(",") + integer(p.y) + QStringLiteral(")");
}

std::optional<ax::Rect> elementFrame(const Element& e) {
    const auto a = ax::accessibility();
    ax::Value position;
    ax::Value size;
    if (a->copyAttribute(e, QStringLiteral("AXPosition"), &position) != ax::kSuccess) return std::nullopt;
    if (a->copyAttribute(e, QStringLiteral("AXSize"), &size) != ax::kSuccess) return std::nullopt;
    const auto* p = std::get_if<ax::Point>(&position);
    const auto* s = std::get_if<ax::Size>(&size);
    if (!p || !s) return std::nullopt;
    return ax::Rect{p->x, p->y, s->width, s->height};
}

bool sameFrame(const ax::Rect& a, const ax::Rect& b) {
    return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
           std::abs(a.height - b.height) < 1;
}

bool wasListed(const std::vector<ListedWindow>& before, const ListedWindow& w) {
    for (const ListedWindow& b : before) {
        if (w.number && b.number) {
            if (*w.number == *b.number) return true;
        } else if (!w.number && !b.number && b.ownerName == w.ownerName && b.bounds == w.bounds) {
            return true;  // no numbers to tell them apart: the same description counts as the same window
        }
    }
    return false;
}

// The cell elements of the picker popover whose frame is `bounds`, in tree order.
std::vector<Element> pickerCells(const Element& app, const ax::Rect& bounds) {
    const int depth = tuning().stickerPickerSearchDepth;
    std::optional<Element> popover;
    walkTree(app, depth, 0, [&](const Element& e, int level) {
        if (popover) return false;
        if (level == 0) return true;  // the application itself
        const auto frame = elementFrame(e);
        if (!frame) return true;
        if (sameFrame(*frame, bounds) &&
            copyStringAttribute(e, QStringLiteral("AXRole")) != QLatin1String("AXApplication")) {
            popover = e;
            return false;
        }
        // Only what overlaps the popover can hold it.
        return frame->x < bounds.x + bounds.width && bounds.x < frame->x + frame->width &&
               frame->y < bounds.y + bounds.height && bounds.y < frame->y + frame->height;
    });
    std::vector<Element> cells;
    if (!popover) return cells;
    walkTree(*popover, depth, 0, [&](const Element& e, int) {
        if (copyStringAttribute(e, QStringLiteral("AXRole")) == QLatin1String("AXCell")) {
            cells.push_back(e);
            return false;
        }
        return true;
    });
    return cells;
}

QCoro::Task<void> pause(std::chrono::milliseconds duration) {
    QCoro::Task<> waiting = QCoro::sleepFor(duration);
    co_await waiting;
}

bool pointIsOnMessages(ax::Point p) {
    const auto a = ax::accessibility();
    if (!messagesIsFrontmost()) return false;
    Element hit;
    if (a->elementAtPosition(p, &hit) != ax::kSuccess) return false;
    for (const auto& app : a->runningApplications(kMessagesBundleIdentifier))
        if (app.pid == hit.pid) return true;
    return false;
}

void postMouse(ax::MouseEventType type, ax::Point p, int clickState) {
    ax::accessibility()->postMouseEvent({ax::EventSource::none, type, p, clickState});
}

QCoro::Task<SendResult> stickerTapbackOnWorker(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                               QByteArray stickerBytes, QString stickerName, QString action) {
    const AutomationTuning t = tuning();
    const auto a = ax::accessibility();

    // 1.
    if (stickerBytes.isEmpty())
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("sticker bytes (empty)"));
    if (action != QLatin1String("add")) {
        // The add gesture would place a second sticker; there is no way to take one off.
        logger.error(QStringLiteral("sendStickerTapback: action ") + action +
                     QStringLiteral(" is not possible for a sticker — nothing written, nothing clicked"));
        co_return failure(AutomationError::Kind::failedToPerformAction,
                          QStringLiteral("sticker tapback action ") + action + QStringLiteral(" (not implemented)"));
    }

    // 2.
    logger.info(kSeparator);
    logger.info(QStringLiteral("MessagesUIAutomation - SENDING STICKER TAPBACK (#126 scaffolding)"));
    logger.info(QStringLiteral("  chatGuid: ") + chatGuid);
    logger.info(QStringLiteral("  displayName: ") + displayName.value_or(QStringLiteral("nil")));
    logger.info(QStringLiteral("  sticker: ") + stickerName + QStringLiteral(" (") +
                QString::number(stickerBytes.size()) + QStringLiteral(" bytes)"));
    logger.info(QStringLiteral("  action: ") + action);
    logger.info(QStringLiteral("  target text: \"") +
                platform::text::leadingGraphemeClusters(targetText, t.quotedTextLength) + QStringLiteral("\""));
    logger.info(kSeparator);

    // 3., 4.
    const std::optional<QUuid> injected = injectStickerIntoDrawer(stickerBytes, stickerName);
    if (!injected) {
        logger.error(QStringLiteral("sendStickerTapback: drawer injection failed — aborting before gesture"));
        co_return failure(AutomationError::Kind::failedToFindUIElement,
                          QStringLiteral("sticker drawer inject failed: ") + stickerName);
    }
    logger.info(QStringLiteral("sendStickerTapback: injected sticker uuid=") +
                injected->toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(" into drawer"));
    {
        QCoro::Task<void> waiting = pause(t.afterDrawerInjection);
        co_await waiting;
    }

    // 5.
    QCoro::Task<BubbleLocation> locating = locateTargetBubble(chatGuid, displayName, targetText, std::nullopt);
    const BubbleLocation location = co_await locating;
    if (!location.bubble) co_return location.error;
    const Element bubble = *location.bubble;

    // 6., 7.
    a->performAction(bubble, QStringLiteral("AXScrollToVisible"));
    {
        QCoro::Task<void> waiting = pause(t.afterStickerBubbleScroll);
        co_await waiting;
    }
    const std::optional<ax::Point> center = elementCenter(bubble);
    if (!center)
        co_return failure(AutomationError::Kind::failedToFindUIElement, QStringLiteral("bubble position/size"));

    // 8.
    logger.info(QStringLiteral("STEP 5: Right-click bubble at ") + pointText(*center));
    if (!rightClick(center->x, center->y))
        logger.warning(
            QStringLiteral("  the point is not on Messages (or Messages is not frontmost); no click posted"));
    {
        QCoro::Task<void> waiting = pause(t.afterStickerRightClick);
        co_await waiting;
    }

    // 9.
    const auto running = a->runningApplications(kMessagesBundleIdentifier);
    if (running.empty()) co_return failure(AutomationError::Kind::messagesAppNotFound);
    const Element app = a->applicationElement(running.front().pid);

    // 10., 11.
    const MenuItemFinder finder = menuItemFinder(kAttachStickerIdentifier);
    walkTree(app, t.stickerMenuSearchDepth, 0, finder.visitor);
    if (!*finder.found) {
        logger.error(QStringLiteral("sendStickerTapback: '") + kAttachStickerIdentifier +
                     QStringLiteral("' menu item not found after right-click — popover may not have opened, or the AX "
                                    "id differs in-app (#126 unknown 2)"));
        keyPress(kKeyEscape);
        co_return failure(
            AutomationError::Kind::failedToFindUIElement,
            QStringLiteral("attach-sticker menu item (id=") + kAttachStickerIdentifier + QStringLiteral(")"));
    }

    // 12. The windows on screen before the press: the picker is a window that was not among them.
    const std::vector<ListedWindow> before = listedWindows().value_or(std::vector<ListedWindow>{});
    const int pressed = a->performAction(**finder.found, QStringLiteral("AXPress"));
    if (pressed != ax::kSuccess) {
        logger.error(QStringLiteral("sendStickerTapback: AXPress on attach-sticker returned ") +
                     QString::number(pressed));
        co_return failure(
            AutomationError::Kind::failedToPerformAction,
            QStringLiteral("AXPress attach-sticker (AXError ") + QString::number(pressed) + QStringLiteral(")"));
    }
    {
        QCoro::Task<void> waiting = pause(t.afterStickerMenuPress);
        co_await waiting;
    }

    // 13.
    const PickerCell cell = findStickerPickerCell(before, app, injected);
    if (cell.stickerMissing) {
        logger.error(QStringLiteral("sendStickerTapback: the sticker picker does not show the injected sticker ") +
                     injected->toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(" — not placing another one"));
        keyPress(kKeyEscape);
        co_return failure(AutomationError::Kind::failedToFindUIElement,
                          QStringLiteral("injected sticker in the sticker picker"));
    }
    if (!cell.point) {
        logger.error(
            QStringLiteral("sendStickerTapback: sticker-picker popover window not found after AXPress (#126)"));
        keyPress(kKeyEscape);
        co_return failure(AutomationError::Kind::failedToFindUIElement,
                          QStringLiteral("sticker picker overlay window"));
    }
    const ax::Point point = *cell.point;
    if (!pointIsOnMessages(point)) {
        logger.error(QStringLiteral("sendStickerTapback: the sticker cell at ") + pointText(point) +
                     QStringLiteral(" is not on Messages (or Messages is not frontmost) — not clicking"));
        keyPress(kKeyEscape);
        co_return failure(AutomationError::Kind::failedToFindUIElement,
                          QStringLiteral("sticker picker overlay window"));
    }

    // 14., 15.
    logger.info(QStringLiteral("STEP 6: double-click sticker cell-0 at ") + pointText(point) +
                QStringLiteral(" (#126)"));
    a->warpMouseCursor(point);
    postMouse(ax::MouseEventType::mouseMoved, point, 0);
    {
        QCoro::Task<void> waiting = pause(t.afterCursorMove);
        co_await waiting;
    }
    for (int clickState = 1; clickState <= 2; ++clickState) {
        postMouse(ax::MouseEventType::leftMouseDown, point, clickState);
        {
            QCoro::Task<void> waiting = pause(t.afterMousePress);
            co_await waiting;
        }
        postMouse(ax::MouseEventType::leftMouseUp, point, clickState);
        {
            QCoro::Task<void> waiting = pause(t.afterMouseRelease);
            co_await waiting;
        }
    }
    {
        QCoro::Task<void> waiting = pause(t.afterDoubleClick);
        co_await waiting;
    }

    // 16.
    logger.info(QStringLiteral(
        "MessagesUIAutomation - STICKER TAPBACK double-click dispatched (chat.db verify decides) (#126)"));
    co_return std::nullopt;
}

}  // namespace

std::optional<std::vector<ListedWindow>> listedWindows() {
    const auto list =
        ax::accessibility()->copyWindowList(ax::kWindowListOptionOnScreenOnly | ax::kWindowListExcludeDesktopElements);
    if (!list) return std::nullopt;
    std::vector<ListedWindow> out;
    for (const QVariantMap& w : *list) {
        ListedWindow l;
        const QVariant number = w.value(QString::fromLatin1(ax::kWindowNumber));
        if (number.isValid()) l.number = number.toUInt();
        l.ownerName = w.value(QString::fromLatin1(ax::kWindowOwnerName)).toString();
        l.alpha = w.value(QString::fromLatin1(ax::kWindowAlpha)).toDouble();
        const QVariantMap b = w.value(QString::fromLatin1(ax::kWindowBounds)).toMap();
        l.bounds = {b.value(QStringLiteral("X")).toDouble(), b.value(QStringLiteral("Y")).toDouble(),
                    b.value(QStringLiteral("Width")).toDouble(), b.value(QStringLiteral("Height")).toDouble()};
        out.push_back(l);
    }
    return out;
}

PickerCell findStickerPickerCell(const std::vector<ListedWindow>& before, const Element& app,
                                 const std::optional<QUuid>& sticker) {
    const AutomationTuning& t = tuning();
    const std::optional<std::vector<ListedWindow>> windows = listedWindows();
    if (!windows) return {};
    std::optional<ListedWindow> choice;
    for (const ListedWindow& w : *windows) {
        logger.info(QStringLiteral("stickerPicker diag: owner=\"") + w.ownerName + QStringLiteral("\" alpha=") +
                    QString::number(w.alpha, 'g', QLocale::FloatingPointShortest) + QStringLiteral(" frame=") +
                    frameText(w.bounds));
        if (w.alpha <= t.stickerPickerMinimumAlpha || w.ownerName != QLatin1String("Messages")) continue;
        if (!(w.bounds.width > t.stickerPickerMinWidth && w.bounds.width < t.stickerPickerMaxWidth)) continue;
        if (!(w.bounds.height > t.stickerPickerMinHeight && w.bounds.height < t.stickerPickerMaxHeight)) continue;
        if (wasListed(before, w)) {
            logger.info(QStringLiteral("stickerPicker diag: skipping ") + frameText(w.bounds) +
                        QStringLiteral(", on screen before the menu press"));
            continue;
        }
        if (!choice || w.bounds.width * w.bounds.height < choice->bounds.width * choice->bounds.height) choice = w;
    }
    if (!choice) {
        logger.error(QStringLiteral("stickerPicker diag: no Messages-owned picker popover window found"));
        return {};
    }
    const ax::Rect& r = choice->bounds;
    const ax::Point offset{r.x + t.stickerCellOffsetX, r.y + t.stickerCellOffsetY};

    // The cells, when the picker presents them as elements.
    const std::vector<Element> cells = pickerCells(app, r);
    bool named = false;
    if (sticker) {
        const QString uuid = sticker->toString(QUuid::WithoutBraces);
        for (const Element& c : cells) {
            const auto identifier = copyStringAttribute(c, QStringLiteral("AXIdentifier"));
            if (!identifier || identifier->isEmpty()) continue;
            named = true;
            if (!identifier->endsWith(uuid, Qt::CaseInsensitive)) continue;
            if (const auto point = elementCenter(c)) {
                logger.info(QStringLiteral("stickerPicker diag: CHOSEN picker popover=") + frameText(r) +
                            QStringLiteral(" → cell=") + pointText(*point) +
                            QStringLiteral(" (the injected sticker's cell)"));
                return {point, false};
            }
        }
    }
    if (named) return {std::nullopt, true};
    if (!cells.empty()) {
        if (const auto point = elementCenter(cells.front())) {
            logger.info(QStringLiteral("stickerPicker diag: CHOSEN picker popover=") + frameText(r) +
                        QStringLiteral(" → cell0=") + pointText(*point) + QStringLiteral(" (cell element)"));
            return {point, false};
        }
    }
    logger.info(QStringLiteral("stickerPicker diag: CHOSEN picker popover=") + frameText(r) +
                QStringLiteral(" → cell0=") + pointText(offset));
    return {offset, false};
}

QCoro::Task<SendResult> sendStickerTapback(QString chatGuid, std::optional<QString> displayName, QString targetText,
                                           QByteArray stickerBytes, QString stickerName, QString action) {
    QFuture<SendResult> running = AutomationWorker::shared().runTask<SendResult>(
        [chatGuid, displayName, targetText, stickerBytes, stickerName, action]() {
            return stickerTapbackOnWorker(chatGuid, displayName, targetText, stickerBytes, stickerName, action);
        });
    SendResult result = co_await running;
    co_return result;
}

}  // namespace MessagesUIAutomation
