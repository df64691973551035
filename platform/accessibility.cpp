#include "platform/accessibility.h"

#include <mutex>

namespace platform::ax {
namespace {

// What a system without Accessibility gives: nothing, and no trust.
class NoAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    OsVersion operatingSystemVersion() override { return {}; }
    std::vector<RunningApplication> runningApplications(const QString&) override { return {}; }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<QString> applicationUrl(const QString&) override { return std::nullopt; }
    void openApplication(const QString&, bool, OpenCompletion completion) override {
        if (completion) completion(std::nullopt, QStringLiteral("no applications on this system"));
    }
    bool activate(std::int64_t) override { return false; }
    bool openUrl(const QString&) override { return false; }
    Element applicationElement(std::int64_t pid) override { return Element{pid, 0}; }
    void setMessagingTimeout(std::chrono::milliseconds) override {}
    int copyAttribute(const Element&, const QString&, Value*) override { return kInvalidUIElement; }
    int setAttribute(const Element&, const QString&, const Value&) override { return kInvalidUIElement; }
    int copyActionNames(const Element&, QStringList*) override { return kInvalidUIElement; }
    int performAction(const Element&, const QString&) override { return kInvalidUIElement; }
    int elementAtPosition(Point, Element*) override { return kNoValue; }
    void postKeyboardEvent(const KeyboardEvent&) override {}
    void postMouseEvent(const MouseEvent&) override {}
    void warpMouseCursor(Point) override {}
    std::optional<QList<QVariantMap>> copyWindowList(std::uint32_t) override { return QList<QVariantMap>{}; }
    std::int64_t pasteboardChangeCount() override { return 0; }
    std::int64_t clearPasteboard() override { return 0; }
    bool writePasteboard(const QList<PasteboardItem>&) override { return false; }
    QList<PasteboardItem> pasteboardItems() override { return {}; }
};

std::mutex g_mutex;
std::shared_ptr<Accessibility> g_installed;

std::shared_ptr<Accessibility> emptyImplementation() {
    static const std::shared_ptr<Accessibility> none = std::make_shared<NoAccessibility>();
    return none;
}

}  // namespace

std::shared_ptr<Accessibility> accessibility() {
    std::lock_guard lock(g_mutex);
    return g_installed ? g_installed : emptyImplementation();
}

void setAccessibility(std::shared_ptr<Accessibility> implementation) {
    std::lock_guard lock(g_mutex);
    g_installed = std::move(implementation);
}

}  // namespace platform::ax
