#pragma once
// The support report window: a way to reach the user, a description of the problem, and a button
// that writes a dated report folder (summary, log archive, settings backup) and opens it in the
// file manager. Both archives are built on a worker thread as soon as the window is shown, so the
// window keeps responding; the folder is written on a worker too. Main thread.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class ScribeCenter;
namespace platform {
class UserDefaults;
}

// What creating a report came to.
struct ReportOutcome {
    bool created = false;
    QString folder;       // where it was written (when created)
    bool opened = false;  // the file manager took the folder
};

// The result of creating a report: what happened (nothing is ever sent: the folder is for the
// user to pass on), the folder's path (selectable), "Show Folder" and "Copy Path", and "OK";
// Escape closes it as "OK" does. The key handling belongs to the sheet and goes away with it.
class MessageSheetView : public QDialog {
    Q_OBJECT
public:
    MessageSheetView(ReportOutcome outcome, std::function<void()> dismiss,
                     std::function<bool(const QString&)> showFolder = {}, QWidget* parent = nullptr);
    static QString reportCreatedMessage();
    static QString reportNotCreatedMessage();
    QLabel* textLabel() const { return m_text; }
    QLabel* pathLabel() const { return m_path; }
    QLabel* hintLabel() const { return m_hint; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* showFolderButton() const { return m_show; }
    QPushButton* copyPathButton() const { return m_copy; }

private:
    void setHint(const QString& text);
    std::function<void()> m_dismiss;
    std::function<bool(const QString&)> m_showFolder;
    ReportOutcome m_outcome;
    QLabel* m_text;
    QLabel* m_path = nullptr;
    QLabel* m_hint = nullptr;
    QPushButton* m_ok;
    QPushButton* m_show = nullptr;
    QPushButton* m_copy = nullptr;
};

struct CreateReportEnvironment {
    platform::UserDefaults* defaults = nullptr;  // null: the standard defaults
    ScribeCenter* logCenter = nullptr;           // null: the shared one
    QString base;                                // empty: the application's Application Support folder
    // Shows the new folder in the file manager and says whether one took it; empty: the desktop's
    // file manager.
    std::function<bool(const QString& folder)> revealInFileManager;
    // Closes the window holding the view; empty: closes window().
    std::function<void()> closeWindow;
};

class CreateReportView : public QWidget {
    Q_OBJECT
public:
    using Environment = CreateReportEnvironment;

    explicit CreateReportView(Environment environment = {}, QWidget* parent = nullptr);

    bool isProcessing() const { return m_isProcessing; }
    std::optional<QString> logsZipURL() const { return m_logsZip; }
    std::optional<QString> configZipURL() const { return m_configZip; }
    QLineEdit* contactField() const { return m_contact; }
    QPlainTextEdit* messageEditor() const { return m_message; }
    QPushButton* dismissButton() const { return m_dismiss; }
    QPushButton* createButton() const { return m_create; }
    MessageSheetView* resultSheet() const { return m_sheet; }
    // The folder the last report was written to.
    std::optional<QString> lastReportFolder() const { return m_lastFolder; }
    // Asks the file manager to show `folder`; false when none took it.
    bool revealFolder(const QString& folder);

    void resetAndClose();

signals:
    void gathered();
    void reportCreated(const QString& folder, bool success);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void gather();
    void createReport();
    void updateEnabled();
    void showSheet(const ReportOutcome& outcome);

    Environment m_env;
    QLineEdit* m_contact;
    QPlainTextEdit* m_message;
    QPushButton* m_dismiss;
    QPushButton* m_create;
    QProgressBar* m_progress;
    bool m_isProcessing = true;
    bool m_creating = false;
    quint64 m_gatherGeneration = 0;
    std::optional<QString> m_logsZip;
    std::optional<QString> m_configZip;
    std::optional<QString> m_lastFolder;
    QPointer<MessageSheetView> m_sheet;
};

// Owns the report window for the whole process; it never shows the window itself.
class CreateReportWindowController {
public:
    static CreateReportWindowController& shared();
    explicit CreateReportWindowController(CreateReportView::Environment environment = {});
    ~CreateReportWindowController();
    QWidget* window() const { return m_window; }
    CreateReportView* view() const { return m_view; }
    // Brings the window to the front as the key window (after activating the application).
    void showWindow();

private:
    QWidget* m_window;
    CreateReportView* m_view;
};
