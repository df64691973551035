#pragma once
// The Accessibility primitives every piece of window automation is built from: element searches
// and the bounded tree walk, attribute reads, actions, posted keys, typing and clicks, the centre
// of an element, finding and launching Messages, the window-list snapshot, the predicates that
// recognise Messages' views and the title of the open conversation.
//
// Primitives log nothing (performAction excepted) and fail by giving nothing or false. Events are
// posted only while Messages is frontmost (a click: only onto an element of Messages), so keys and
// clicks never reach another application. Searches are bounded in depth and size and stop when
// the current operation's deadline has passed (see OperationDeadline).

#include "messages/automation/automation_tuning.h"
#include "platform/accessibility.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace MessagesUIAutomation {

using Element = platform::ax::Element;

inline const QString kMessagesBundleIdentifier = QStringLiteral("com.apple.MobileSMS");

// Key codes.
inline constexpr std::uint16_t kKeyF = 3;
inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyTab = 48;
inline constexpr std::uint16_t kKeyEscape = 53;
inline constexpr std::uint16_t kKeyDownArrow = 125;
inline constexpr std::uint16_t kKeyRightArrow = 124;
inline constexpr std::uint64_t kCommandFlag = platform::ax::kCommandFlag;

// The waits and limits the window automation uses (process-wide; tests shrink them).
const AutomationTuning& tuning();
void setTuning(const AutomationTuning& tuning);

// AX work counters: elements visited by walkTree, and attribute reads (copyStringAttribute and
// the children reads of walkTree). The transcript scan resets and reads them per page.
inline std::int64_t elementsVisited = 0;
inline std::int64_t ipcCalls = 0;

// The deadline of the operation in progress: searches stop once it has passed, and the operation
// then fails with a timeout. One at a time (automation jobs run one by one); an operation made
// inside another keeps the earlier of the two deadlines and restores the outer one when it ends.
class OperationDeadline {
public:
    explicit OperationDeadline(std::chrono::milliseconds timeout);
    ~OperationDeadline();
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;
    // Whether the deadline of the operation in progress has passed (false outside one).
    static bool expired();

private:
    std::optional<QDeadlineTimer> m_previous;  // the deadline of the operation around this one
};

using Predicate = std::function<bool(const Element&)>;
// Given an element and its depth; returns whether to descend into the element's children.
using Visitor = std::function<bool(const Element&, int depth)>;

// The first element, in depth-first pre-order from `root` itself, for which `predicate` holds.
std::optional<Element> findElement(const Element& root, const Predicate& predicate);
// The first element with role "AXMenuItem" and this identifier.
std::optional<Element> findMenuItem(const Element& root, const QString& identifier);
// Visits the elements from depth `depth` below `maxDepth`, pre-order, descending where the
// visitor says so. Counts an element visited and a children read for each element descended into.
void walkTree(const Element& element, int maxDepth, int depth, const Visitor& visitor);

std::optional<QString> copyStringAttribute(const Element& element, const QString& attribute);
// Performs the action when the element lists it; logs what happened.
bool performAction(const Element& element, const QString& action);

// One key-down and key-up pair; false (nothing posted) when Messages is not frontmost.
bool keyPress(std::uint16_t keyCode);
bool keyPress(std::uint16_t keyCode, std::uint64_t flags);
// Types the text as Unicode events, one character at a time. Refuses (types nothing) a text with
// a control character, which would act as a key (a line break sends); false when refused or when
// Messages stopped being frontmost.
bool typeText(const QString& text);
// A right click at a global point; false (nothing posted) unless the element there is Messages'.
bool rightClick(double x, double y);
std::optional<platform::ax::Point> elementCenter(const Element& element);

bool messagesIsFrontmost();
std::optional<platform::ax::RunningApplication> launchMessagesApp();
// The running Messages, or else Messages launched; nullopt when neither.
std::optional<platform::ax::RunningApplication> runningOrLaunchedMessagesApp();

struct WindowSnapshot {
    QString ownerName;
    std::int64_t ownerPid = 0;
    std::int64_t layer = 0;
    platform::ax::Rect bounds;
};
// The visible windows (more opaque and larger than the tuning's minimums) by window number.
std::map<std::uint32_t, WindowSnapshot> windowListSnapshot(std::uint32_t options);

// One upper-case hexadecimal text per Unicode scalar.
QStringList hexCodepoints(const QString& text);

std::optional<QString> currentConversationTitle(const Element& app);

bool isMainWindow(const Element& element);
bool isConversationTitle(const Element& element);
bool isConversationList(const Element& element);
bool isTranscriptCollectionView(const Element& element);
bool isMessageBodyField(const Element& element);
bool isSendButton(const Element& element);

// Visitors with their findings.
struct MenuItemFinder {
    std::shared_ptr<std::optional<Element>> found;
    Visitor visitor;
};
MenuItemFinder menuItemFinder(const QString& identifier);

struct ElementCollector {
    std::shared_ptr<std::vector<Element>> elements;
    Visitor visitor;
};
ElementCollector menuItemAndButtonCollector();

}  // namespace MessagesUIAutomation
