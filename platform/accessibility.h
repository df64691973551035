#pragma once
// The Accessibility facilities the automation drives another application with: the trust of this
// process and the system version; running applications, activation and URL opening (the
// workspace); the element tree of an application with its attributes and actions; posted
// keyboard, Unicode and mouse events; the list of on-screen windows; the pasteboard.
//
// One implementation is installed for the process (setAccessibility). Without one, the process is
// not trusted and sees no applications, no windows and an empty pasteboard.
//
// Calls may come from any thread; implementations are thread-safe. Error results are the
// platform's AX error codes (kAXError*), 0 for success.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace platform::ax {

// AX error codes.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -25200;
inline constexpr int kIllegalArgument = -25201;
inline constexpr int kInvalidUIElement = -25202;
inline constexpr int kCannotComplete = -25204;
inline constexpr int kAttributeUnsupported = -25205;
inline constexpr int kActionUnsupported = -25206;
inline constexpr int kNoValue = -25212;

// A reference to one element of an application's tree. Equal references name the same element.
struct Element {
    std::int64_t pid = 0;
    std::uint64_t id = 0;

    bool isNull() const { return id == 0; }
    friend bool operator==(const Element&, const Element&) = default;
};

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// An attribute value: a string, a Boolean, a number, a point (AXPosition), a size (AXSize), an
// element (AXFocusedUIElement) or an array of elements (AXChildren).
using Value = std::variant<std::monostate, QString, bool, double, Point, Size, Element, std::vector<Element>>;

struct RunningApplication {
    std::int64_t pid = 0;
    QString bundleIdentifier;
    QString localizedName;
};

struct OsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The state an event source is made with.
enum class EventSource { none, combinedSessionState, hidSystemState };

// Modifier flags of keyboard events.
inline constexpr std::uint64_t kCommandFlag = 0x100000;

struct KeyboardEvent {
    EventSource source = EventSource::hidSystemState;
    std::uint16_t virtualKey = 0;
    bool keyDown = true;
    std::uint64_t flags = 0;
    QString unicode;  // the UTF-16 text a typing event carries; empty for plain keys
};

enum class MouseEventType { leftMouseDown, leftMouseUp, rightMouseDown, rightMouseUp, mouseMoved };

struct MouseEvent {
    EventSource source = EventSource::hidSystemState;
    MouseEventType type = MouseEventType::mouseMoved;
    Point location;
    int clickState = 1;
};

// Window-list options.
inline constexpr std::uint32_t kWindowListOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kWindowListExcludeDesktopElements = 16;

// Keys of a window description.
inline constexpr const char* kWindowNumber = "kCGWindowNumber";
inline constexpr const char* kWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kWindowLayer = "kCGWindowLayer";
inline constexpr const char* kWindowBounds = "kCGWindowBounds";  // a map with "X", "Y", "Width", "Height"
inline constexpr const char* kWindowAlpha = "kCGWindowAlpha";

// One pasteboard item: its data by type identifier.
using PasteboardItem = QMap<QString, QByteArray>;

// The completion of an application opening: the record of the running application, or an error.
using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::optional<QString> error)>;

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Trust and system.
    virtual bool isProcessTrusted() = 0;
    virtual OsVersion operatingSystemVersion() = 0;

    // Workspace.
    virtual std::vector<RunningApplication> runningApplications(const QString& bundleIdentifier) = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<QString> applicationUrl(const QString& bundleIdentifier) = 0;
    // Opens the application; the completion may run later on any thread, or never.
    virtual void openApplication(const QString& applicationUrl, bool activates, OpenCompletion completion) = 0;
    virtual bool activate(std::int64_t pid) = 0;
    // Opens a URL given as its encoded text (schemes such as imessage: carry an address where a
    // host would be, which general URL parsers refuse).
    virtual bool openUrl(const QString& encodedUrl) = 0;

    // Element tree.
    virtual Element applicationElement(std::int64_t pid) = 0;
    // How long one element call may wait for the application before it fails with kCannotComplete.
    virtual void setMessagingTimeout(std::chrono::milliseconds timeout) = 0;
    virtual int copyAttribute(const Element& element, const QString& attribute, Value* value) = 0;
    virtual int setAttribute(const Element& element, const QString& attribute, const Value& value) = 0;
    virtual int copyActionNames(const Element& element, QStringList* names) = 0;
    virtual int performAction(const Element& element, const QString& action) = 0;
    // The topmost element of any application at a global point.
    virtual int elementAtPosition(Point point, Element* element) = 0;

    // Posted events (at the HID event tap).
    virtual void postKeyboardEvent(const KeyboardEvent& event) = 0;
    virtual void postMouseEvent(const MouseEvent& event) = 0;
    virtual void warpMouseCursor(Point point) = 0;

    // The window list: window descriptions, or none when it cannot be copied.
    virtual std::optional<QList<QVariantMap>> copyWindowList(std::uint32_t options) = 0;

    // Pasteboard.
    virtual std::int64_t pasteboardChangeCount() = 0;
    // Clears the pasteboard; the new change count.
    virtual std::int64_t clearPasteboard() = 0;
    virtual bool writePasteboard(const QList<PasteboardItem>& items) = 0;
    virtual QList<PasteboardItem> pasteboardItems() = 0;
};

// The implementation of the process (one that has nothing when none was installed). Callers hold
// the pointer for the work they do with it, so a replacement never pulls it from under them.
std::shared_ptr<Accessibility> accessibility();
// Installs `implementation` for the process (app/ and tests); null restores the empty one.
void setAccessibility(std::shared_ptr<Accessibility> implementation);

}  // namespace platform::ax

template <>
struct std::hash<platform::ax::Element> {
    std::size_t operator()(const platform::ax::Element& e) const noexcept {
        return std::hash<std::uint64_t>()(e.id) ^ (std::hash<std::int64_t>()(e.pid) << 1);
    }
};
