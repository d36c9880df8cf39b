#pragma once
#include "kv_export.h"
#include "tools/notes/notes_store.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace kv {

class IconButton;
class NotesController;

// The notes beside the chat: project notes of the open chat's folder and global notes, listed,
// read, edited, created and deleted. Follows changes the model makes every 3 s while shown; an
// edited note is never reloaded. Shows and hides itself with the notes flag; unsaved edits are
// only dropped (Back, Close, the flag going off) or a note deleted after the user says so.
class KV_APP_EXPORT NotesPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 3000;

    explicit NotesPanel(QWidget *parent = nullptr);

    [[nodiscard]] const QList<NoteSummary> &notes() const { return m_notes; }
    [[nodiscard]] const std::optional<NoteSummary> &openNote() const { return m_open; }
    [[nodiscard]] bool isDirty() const { return m_dirty; }
    [[nodiscard]] QString error() const;
    [[nodiscard]] QString title() const;
    [[nodiscard]] QTextEdit *editor() const { return m_editor; }
    [[nodiscard]] QLabel *counter() const { return m_counter; }
    [[nodiscard]] QPushButton *saveButton() const { return m_save; }
    [[nodiscard]] QPushButton *deleteButton() const { return m_delete; }
    [[nodiscard]] IconButton *backButton() const { return m_back; }
    [[nodiscard]] IconButton *newButton() const { return m_new; }
    [[nodiscard]] IconButton *closeButton() const { return m_close; }
    [[nodiscard]] QTimer *refreshTimer() const { return m_timer; }
    // The rows and hints of the list, top to bottom, as shown.
    [[nodiscard]] QStringList listTexts() const;
    // The row widget of a listed note, for clicking.
    [[nodiscard]] QWidget *rowFor(const QString &scope, const QString &topic) const;

    // Reads the listing again now (also what the timer does).
    QCoro::Task<> refresh();

Q_SIGNALS:
    void shownChanged(bool shown);
    // A refresh, open, save, delete or create finished.
    void settled();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void listenToController();
    void followFlag(bool open);
    // Asks before unsaved edits are dropped; then(true) when there are none or the user agrees.
    void mayDropEdits(std::function<void(bool)> then);
    void showListing(const QList<NoteSummary> &listing, bool hasProject);
    void save();
    void askToDelete();
    void askToCreate();
    void back();

    void setShown(bool shown);
    void showNote(const NoteSummary &note, const QString &text, std::shared_ptr<const NotesStore> store);
    void closeNote();
    void setError(std::optional<QString> error);
    void rebuildList();
    void updateEditorChrome();

    std::shared_ptr<NotesController> m_controller;
    QList<NoteSummary> m_notes;
    bool m_hasProject = false;
    bool m_storeKnown = false;
    std::optional<NoteSummary> m_open;
    // The store the open note came from: its saves go there even after another chat opens.
    std::shared_ptr<const NotesStore> m_openStore;
    bool m_dirty = false;
    bool m_loadingText = false;
    bool m_asking = false;
    std::optional<QString> m_error;

    QTimer *m_timer;
    IconButton *m_back;
    QLabel *m_title;
    IconButton *m_new;
    IconButton *m_close;
    QLabel *m_errorLabel;
    QStackedWidget *m_pages;
    QWidget *m_listPage;
    QVBoxLayout *m_listLayout;
    QLabel *m_pathLabel;
    QTextEdit *m_editor;
    QLabel *m_counter;
    QPushButton *m_delete;
    QPushButton *m_save;
};

// The notes panel's place in the workspace row, shown while the panel is. The panel is built the
// first time the notes flag turns on.
class KV_APP_EXPORT NotesPanelSlot : public QWidget {
    Q_OBJECT
public:
    explicit NotesPanelSlot(QWidget *parent = nullptr);
    // Null until the notes flag has been on once.
    [[nodiscard]] NotesPanel *panel() const { return m_panel; }

Q_SIGNALS:
    void shownChanged(bool shown);

private:
    void follow(bool open);

    NotesPanel *m_panel = nullptr;
};

} // namespace kv
