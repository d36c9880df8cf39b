/*
 * Shows the notes in a side panel with two stacked pages, a list by scope and an editor for one
 * note, under a header whose buttons change with the page. User actions become calls to the
 * controller, and its signals come back to update the panel's state and widgets. While the panel
 * is shown, a timer asks for listings, and a changed modification time makes the open note be read
 * again unless it has unsaved edits. Going back or closing first passes mayDropEdits(), which asks
 * before edits are lost. The slot at the end builds the panel when the open flag first turns on.
 */
#include "features/notes/notes_panel.h"

#include "features/notes/notes_controller.h"
#include "features/notes/notes_panel_state.h"
#include "ui/action_text.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/text_prompt_dialog.h"
#include "ui/theme.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

namespace kv {

namespace {

constexpr int kHeaderHeight = 52;
constexpr qreal kEditorLineHeight = 18; // 1.5 times the 12 px font

// A paste goes in as typed text would, so its lines keep the line height of the line it lands in
// (the stock paste brings the pasted lines' own default block format).
class NoteEditor final : public QTextEdit {
public:
    using QTextEdit::QTextEdit;

protected:
    void insertFromMimeData(const QMimeData *source) override
    {
        // Content without text, such as a bare image, is ignored.
        if (!source->hasText())
            return;
        // textCursor() returns a copy. Inserting through it replaces a selection if there is one,
        // and setting it back puts the caret after the pasted text.
        QTextCursor cursor = textCursor();
        cursor.insertText(source->text());
        setTextCursor(cursor);
        ensureCursorVisible();
    }
};

const QString kProject = QStringLiteral("project");
const QString kGlobal = QStringLiteral("global");

// Plain bytes below 1024, then units of 1024 with one decimal: 1023 gives "1023 B", 1536 gives
// "1.5k". There is no larger unit, so 2097152 gives "2048.0k".
QString sizeText(qint64 size)
{
    if (size < 1024)
        return QString::number(size) + QStringLiteral(" B");
    return QString::number(double(size) / 1024.0, 'f', 1) + QStringLiteral("k");
}

// Compares the cleaned spelling, so "a//b" and "a/b" are the same. cleanPath does not look at the
// disk, so a symbolic link and its target count as different.
bool samePath(const QString &a, const QString &b) { return QDir::cleanPath(a) == QDir::cleanPath(b); }

// A question before something the user typed or kept is lost.
class ConfirmCard : public DialogCard {
public:
    ConfirmCard(const QString &title, const QString &message, const QString &confirmLabel, QWidget *parent = nullptr)
        : DialogCard(parent)
    {
        setObjectName(QStringLiteral("notesConfirm"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 22, 24, 18);
        layout->setSpacing(12);
        auto *heading = new QLabel(title, this);
        heading->setObjectName(QStringLiteral("title"));
        heading->setFont(kvFont(15, QFont::Medium));
        layout->addWidget(heading);
        auto *text = new QLabel(message, this);
        text->setObjectName(QStringLiteral("message"));
        text->setWordWrap(true);
        text->setFixedWidth(380);
        layout->addWidget(text);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cancel"));
        cancel->setProperty("kvButton", QStringLiteral("text"));
        cancel->setAutoDefault(false);
        auto *confirm = new QPushButton(actionText(confirmLabel), this);
        confirm->setObjectName(QStringLiteral("confirm"));
        confirm->setProperty("kvButton", QStringLiteral("danger"));
        confirm->setAutoDefault(false);
        buttons->addWidget(cancel);
        buttons->addWidget(confirm);
        layout->addLayout(buttons);
        // The value given to finish() is the answer that confirm() awaits.
        connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
        connect(confirm, &QPushButton::clicked, this, [this] { finish(true); });
    }
};

QCoro::Task<bool> confirm(QWidget *context, QString title, QString message, QString confirmLabel)
{
    // An invalid QVariant converts to false, so an answer that carries no value counts as a no.
    const QVariant answer = co_await DialogHost::of(context)->open(new ConfirmCard(title, message, confirmLabel));
    co_return answer.toBool();
}

// One listed note: icon, topic, its first line, and its size at the right.
class NoteRow : public QWidget {
public:
    NoteRow(NoteSummary note, std::function<void()> onClick, QWidget *parent)
        : QWidget(parent), m_note(std::move(note)), m_onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("noteRow"));
        // listTexts() and rowFor() recognize a row by its object name and read these two
        // properties back, so the names must stay in step with them.
        setProperty("topic", m_note.topic);
        setProperty("scope", m_note.scope);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the pointer enters or leaves, which the underMouse() test
        // in paintEvent() relies on.
        setAttribute(Qt::WA_Hover);
        // The topic takes the first 34 px. With a first line, drawn from 28 to 44, the row is 50
        // px high, which leaves 6 px below it.
        setFixedHeight(m_note.firstLine.isEmpty() ? 34 : 50);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse())
            p.fillRect(rect(), c.hover);
        // A page with a folded corner.
        const QRectF icon(12, 9, 12, 15);
        p.setPen(QPen(c.textFaint, 1.2));
        p.setBrush(Qt::NoBrush);
        QPainterPath page;
        page.moveTo(icon.left(), icon.top());
        page.lineTo(icon.right() - 4, icon.top());
        page.lineTo(icon.right(), icon.top() + 4);
        page.lineTo(icon.right(), icon.bottom());
        page.lineTo(icon.left(), icon.bottom());
        page.closeSubpath();
        p.drawPath(page);
        const QString size = sizeText(m_note.size);
        const QFont small = kvFont(11);
        const int sizeWidth = QFontMetrics(small).horizontalAdvance(size);
        // The size is laid out first and the topic gets what is left. In a row 300 px wide with a
        // size text of 30 px, the size starts at 258 and the topic is elided at 250, so it has 218
        // px.
        const int left = 32, right = width() - 12 - sizeWidth - 8;
        p.setFont(small);
        p.setPen(c.textDim);
        p.drawText(QRect(width() - 12 - sizeWidth, 0, sizeWidth, 34), Qt::AlignVCenter | Qt::AlignRight, size);
        const QFont topicFont = kvFont(13, QFont::Medium);
        p.setFont(topicFont);
        p.setPen(c.text);
        p.drawText(QRect(left, 0, right - left, 34), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(topicFont).elidedText(m_note.topic, Qt::ElideRight, right - left));
        if (!m_note.firstLine.isEmpty()) {
            const QFont lineFont = kvFont(11.5);
            p.setFont(lineFont);
            p.setPen(c.textFaint);
            // This line runs below the size text, so it may use the full width up to the right
            // margin: 256 px in a row of 300.
            p.drawText(QRect(left, 28, width() - left - 12, 16), Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(lineFont).elidedText(m_note.firstLine, Qt::ElideRight, width() - left - 12));
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acting on the release inside the row lets the user call off a press by sliding away
        // before letting go.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onClick)
            m_onClick();
    }

private:
    NoteSummary m_note;
    std::function<void()> m_onClick;
};

IconButton *headerButton(QWidget *parent, const QString &name, const QString &tip, IconButton::Glyph glyph)
{
    auto *b = new IconButton(parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setFixedSize(28, 28);
    b->setGlyph(std::move(glyph), QSizeF(16, 16));
    b->setLook(IconLook::lifting);
    return b;
}

QLabel *hintLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("notesHint"));
    label->setWordWrap(true);
    label->setFont(kvFont(12));
    label->setContentsMargins(12, 2, 12, 8);
    themeText(label, &KvColors::textFaint);
    return label;
}

// Section titles and hints are plain labels, which is how listTexts() tells them from rows.
QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("notesSection"));
    label->setFont(kvSectionLabel().font);
    label->setContentsMargins(12, 12, 12, 6);
    themeText(label, &KvColors::textDim);
    return label;
}

} // namespace

// Builds all widgets before the first closeNote() and rebuildList(), because those reach into the
// header buttons, the editor, the counter and the list layout. The open flag is followed last,
// since showing the panel starts the timer and a first listing.
NotesPanel::NotesPanel(QWidget *parent) : QWidget(parent), m_controller(NotesController::create())
{
    setObjectName(QStringLiteral("notesPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(kHeaderHeight);
    auto *row = new QHBoxLayout(header);
    // The bottom margin of 1 px keeps the buttons off the hairline that paintEvent() draws on the
    // header's last pixel row, y = 51.
    row->setContentsMargins(10, 0, 10, 1);
    row->setSpacing(6);
    m_back = headerButton(header, QStringLiteral("notesBack"), QStringLiteral("Back to the list"),
                          [](QPainter &p, const QRectF &b, const QColor &ink) {
                              p.setRenderHint(QPainter::Antialiasing);
                              p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                              const qreal y = b.center().y();
                              p.drawLine(QPointF(b.left() + 2, y), QPointF(b.right() - 2, y));
                              p.drawPolyline(QPolygonF({{b.left() + 7, y - 5}, {b.left() + 2, y}, {b.left() + 7, y + 5}}));
                          });
    row->addWidget(m_back);
    m_title = new QLabel(QStringLiteral("Notes"), header);
    m_title->setObjectName(QStringLiteral("notesTitle"));
    m_title->setFont(kvFont(14, QFont::Medium));
    // With the width hint ignored, a long topic in the title is cut off instead of widening the
    // panel.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_title, 1);
    m_new = headerButton(header, QStringLiteral("notesNew"), QStringLiteral("New note"),
                         [](QPainter &p, const QRectF &b, const QColor &ink) {
                             p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
                             p.drawLine(QPointF(b.center().x(), b.top() + 2), QPointF(b.center().x(), b.bottom() - 2));
                             p.drawLine(QPointF(b.left() + 2, b.center().y()), QPointF(b.right() - 2, b.center().y()));
                         });
    row->addWidget(m_new);
    m_close = headerButton(header, QStringLiteral("notesClose"), QStringLiteral("Close"),
                           [](QPainter &p, const QRectF &b, const QColor &ink) {
                               p.setRenderHint(QPainter::Antialiasing);
                               p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
                               p.drawLine(b.topLeft() + QPointF(3, 3), b.bottomRight() - QPointF(3, 3));
                               p.drawLine(b.topRight() + QPointF(-3, 3), b.bottomLeft() + QPointF(3, -3));
                           });
    row->addWidget(m_close);
    column->addWidget(header);

    m_errorLabel = new QLabel(this);
    m_errorLabel->setObjectName(QStringLiteral("notesError"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setFont(kvFont(11.5));
    m_errorLabel->setContentsMargins(12, 6, 12, 6);
    themeText(m_errorLabel, &KvColors::danger);
    m_errorLabel->hide();
    column->addWidget(m_errorLabel);

    m_pages = new QStackedWidget(this);
    auto *scroll = new QScrollArea(m_pages);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listPage = new QWidget(scroll);
    m_listPage->setObjectName(QStringLiteral("notesList"));
    m_listLayout = new QVBoxLayout(m_listPage);
    m_listLayout->setContentsMargins(0, 0, 0, 12);
    m_listLayout->setSpacing(0);
    scroll->setWidget(m_listPage);
    // The order of adding fixes the page numbers: the list is 0 and the editor is 1, as
    // closeNote() and showNote() select them.
    m_pages->addWidget(scroll);

    auto *editorPage = new QWidget(m_pages);
    auto *editorColumn = new QVBoxLayout(editorPage);
    editorColumn->setContentsMargins(12, 10, 12, 10);
    editorColumn->setSpacing(8);
    m_pathLabel = new QLabel(editorPage);
    m_pathLabel->setObjectName(QStringLiteral("notesPath"));
    m_pathLabel->setWordWrap(true);
    m_pathLabel->setFont(kvMono().font);
    // Room for two wrapped lines plus 2 px; at a line spacing of 15 px that is 32 px. The rest of
    // a longer path is cut off.
    m_pathLabel->setMaximumHeight(QFontMetrics(kvMono().font).lineSpacing() * 2 + 2);
    themeText(m_pathLabel, &KvColors::textDim);
    editorColumn->addWidget(m_pathLabel);
    // A rich-text editor in plain-text use: the plain editor's layout ignores line heights.
    m_editor = new NoteEditor(editorPage);
    m_editor->setAcceptRichText(false);
    m_editor->setObjectName(QStringLiteral("notesEditor"));
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    // 12 px in points at 96 dpi, which is 9 pt; kEditorLineHeight is worked out for this size.
    mono.setPointSizeF(12 * 0.75);
    m_editor->setFont(mono);
    m_editor->setAcceptDrops(false);
    // The editor takes focus by a click, and the Tab key passes it by.
    m_editor->setFocusPolicy(Qt::ClickFocus);
    editorColumn->addWidget(m_editor, 1);
    auto *footer = new QHBoxLayout;
    m_counter = new QLabel(editorPage);
    m_counter->setObjectName(QStringLiteral("notesCounter"));
    m_counter->setFont(kvFont(11));
    footer->addWidget(m_counter, 1);
    m_delete = new QPushButton(QStringLiteral("Delete"), editorPage);
    m_delete->setObjectName(QStringLiteral("notesDelete"));
    m_delete->setProperty("kvButton", QStringLiteral("danger"));
    m_delete->setAutoDefault(false);
    footer->addWidget(m_delete);
    m_save = new QPushButton(QStringLiteral("Save"), editorPage);
    m_save->setObjectName(QStringLiteral("notesSave"));
    m_save->setProperty("kvButton", QStringLiteral("filled"));
    m_save->setAutoDefault(false);
    footer->addWidget(m_save);
    editorColumn->addLayout(footer);
    m_pages->addWidget(editorPage);
    column->addWidget(m_pages, 1);

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    // The dropped task still runs to its end: a QCoro task starts at once and doesn't need its
    // returned object to go on. The timer itself is started and stopped by setShown().
    connect(m_timer, &QTimer::timeout, this, [this] { (void)refresh(); });

    // textChanged also fires when the panel fills or clears the editor itself. m_loadingText marks
    // those changes, so that what remains is the user's editing and sets the unsaved mark.
    connect(m_editor, &QTextEdit::textChanged, this, [this] {
        if (m_loadingText)
            return;
        m_dirty = true;
        updateEditorChrome();
    });
    connect(m_back, &QAbstractButton::clicked, this, &NotesPanel::back);
    connect(m_new, &QAbstractButton::clicked, this, &NotesPanel::askToCreate);
    // Clears the flag and leaves the rest to followFlag(), so this button and other ways of
    // turning the flag off get the same question about unsaved edits.
    connect(m_close, &QAbstractButton::clicked, this, [] { notesPanelOpenProvider.notifier().setState(false); });
    connect(m_save, &QPushButton::clicked, this, &NotesPanel::save);
    connect(m_delete, &QPushButton::clicked, this, &NotesPanel::askToDelete);
    listenToController();

    themeFill(this, &KvColors::panel);

    closeNote();
    rebuildList();
    // An explicit hide keeps the panel from appearing along with its parent. The rest of the class
    // takes isHidden() as the record of whether the panel is shown.
    QWidget::hide();
    notesPanelOpenProvider.listen(this, [this](bool open) { followFlag(open); });
    // Covers a flag that was already on before the listener was added. If setShown() has run by
    // then, it returns at once.
    if (notesPanelOpenProvider.read())
        setShown(true);
}

QString NotesPanel::error() const { return m_error.value_or(QString()); }

QString NotesPanel::title() const { return m_title->text(); }

void NotesPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), KvTheme::kv().panel);
    p.fillRect(QRect(0, kHeaderHeight - 1, width(), 1), KvTheme::kv().hairline);
}

// Hands on the controller's task, so a caller can await the end of the listing.
QCoro::Task<> NotesPanel::refresh() { return m_controller->refresh(); }

void NotesPanel::listenToController()
{
    // The connections below use the panel as context, so they end with it even when a running call
    // keeps the controller alive longer.
    NotesController *c = m_controller.get();
    connect(c, &NotesController::listed, this, &NotesPanel::showListing);
    // While the file was being read the user may have closed the note, opened another one or begun
    // to type, so the text is taken only if the same path is still open and unedited. settled()
    // follows either way.
    connect(c, &NotesController::rereadNote, this,
            [this](const NoteSummary &note, const QString &text, std::shared_ptr<const NotesStore> store) {
                // Typing while the file was read wins over the file.
                if (!isHidden() && m_open && samePath(m_open->path, note.path) && !m_dirty)
                    showNote(note, text, std::move(store));
                Q_EMIT settled();
            });
    connect(c, &NotesController::readFailed, this, [this](const QString &message) {
        // Hiding cleared the message; an error that comes later must not be waiting there when the
        // panel is shown again.
        if (!isHidden())
            setError(message);
    });
    connect(c, &NotesController::opened, this,
            [this](const NoteSummary &note, const QString &text, std::shared_ptr<const NotesStore> store) {
                // A note that arrives after the panel was hidden is dropped, because
                // setShown(false) has already emptied the editor.
                if (isHidden())
                    return;
                showNote(note, text, std::move(store));
                setError(std::nullopt);
                Q_EMIT settled();
            });
    // m_open keeps its old modification time here. When the listing that follows a save shows a
    // different one, showListing() has the note read again and showNote() takes over the new
    // summary.
    connect(c, &NotesController::saved, this, [this](const NoteSummary &, const QString &text) {
        // Edits typed while the file was written stay unsaved.
        if (m_editor->toPlainText() == text)
            m_dirty = false;
        setError(std::nullopt);
        updateEditorChrome();
    });
    // The unsaved mark is left as it is, so Save stays enabled for another try.
    connect(c, &NotesController::saveFailed, this, [this](const QString &message) {
        setError(message);
        Q_EMIT settled();
    });
    connect(c, &NotesController::removed, this, [this](const NoteSummary &note) {
        // Another note may have been opened while the deletion ran; that one stays open.
        if (m_open && samePath(m_open->path, note.path))
            closeNote();
    });
    connect(c, &NotesController::failed, this, [this](const QString &message) { setError(message); });
}

// Turning on takes effect at once, while turning off may wait for the user's answer. The flag is
// already false by the time this is called, so keeping the panel means setting it back to true;
// the call that results finds the panel shown and changes nothing.
void NotesPanel::followFlag(bool open)
{
    if (open) {
        setShown(true);
        return;
    }
    if (isHidden())
        return;
    mayDropEdits([this](bool drop) {
        if (!drop) {
            // Kept: the panel stays with its edits.
            notesPanelOpenProvider.notifier().setState(true);
            return;
        }
        // The flag is read again because it may have been turned back on while the question was
        // open.
        if (!notesPanelOpenProvider.read())
            setShown(false);
    });
}

void NotesPanel::setShown(bool shown)
{
    // Makes repeated calls harmless: shownChanged() goes out on real changes, and the timer is not
    // restarted.
    if (shown == !isHidden())
        return;
    if (shown) {
        // Must come before refresh(), because showListing() ignores a listing while the panel is
        // hidden.
        QWidget::show();
        m_timer->start();
        Q_EMIT shownChanged(true);
        (void)refresh();
        return;
    }
    // The panel's state lives only while it is shown.
    m_timer->stop();
    // Drops edits without a question; followFlag() has asked by now. The rows of the last listing
    // are kept until the next one replaces them.
    closeNote();
    setError(std::nullopt);
    QWidget::hide();
    Q_EMIT shownChanged(false);
}

// Tells the caller through then whether the edits may go: at once when there is nothing unsaved,
// otherwise when the user has answered. It discards nothing itself; that is up to the caller,
// usually by closeNote(). If the panel is destroyed while the question is open, then is not
// called.
void NotesPanel::mayDropEdits(std::function<void(bool)> then)
{
    if (!m_dirty || !m_open) {
        then(true);
        return;
    }
    // A second request while the card is open counts as a no, so that two cards don't pile up.
    if (m_asking) {
        then(false);
        return;
    }
    m_asking = true;
    const QString message = QStringLiteral("Your changes to \"%1\" have not been saved.").arg(m_open->topic);
    QCoro::connect(confirm(this, QStringLiteral("Discard unsaved changes?"), message, QStringLiteral("Discard")), this,
                   [this, then = std::move(then)](bool drop) {
                       // Reset before then runs, so that a request made from inside it can ask
                       // again.
                       m_asking = false;
                       then(drop);
                   });
}

// Takes over a listing and checks whether the open note has changed on disk. An open note that is
// missing from the listing stays in the editor, and one with unsaved edits is not compared at all.
void NotesPanel::showListing(const QList<NoteSummary> &listing, bool hasProject)
{
    if (isHidden())
        return;
    m_notes = listing;
    m_hasProject = hasProject;
    m_storeKnown = true;
    rebuildList();
    if (m_open && !m_dirty) {
        const NoteSummary open = *m_open;
        for (const NoteSummary &listed : listing) {
            // Any difference in time counts, not just a later one, so a file put back with an
            // older date is read again too. With equal times the loop goes on and ends in
            // settled().
            if (listed.scope != open.scope || !samePath(listed.path, open.path) || listed.modified == open.modified)
                continue;
            // The model changed the open note: settled comes once it has been read again.
            (void)m_controller->reread(listed, m_openStore);
            return;
        }
    }
    Q_EMIT settled();
}

// Sends the text as it is now and leaves the unsaved mark set. The saved() handler clears it once
// the write is done, if the editor still holds that same text.
void NotesPanel::save()
{
    if (!m_open || !m_openStore)
        return;
    (void)m_controller->save(*m_open, m_openStore, m_editor->toPlainText());
}

void NotesPanel::askToDelete()
{
    if (!m_open || !m_openStore)
        return;
    // Copied before asking: the open note may change while the card is up, and the deletion must
    // hit the note that the question named.
    const NoteSummary note = *m_open;
    const std::shared_ptr<const NotesStore> store = m_openStore;
    const QString question = QStringLiteral("\"%1\" will be deleted. This cannot be undone.").arg(note.topic);
    QCoro::connect(confirm(this, QStringLiteral("Delete note?"), question, QStringLiteral("Delete")), this,
                   [this, note, store](bool sure) {
                       if (sure)
                           (void)m_controller->remove(note, store);
                   });
}

void NotesPanel::askToCreate()
{
    QCoro::connect(showTextPrompt(this, QStringLiteral("Create"), QString(), QStringLiteral("New note topic")), this,
                   [this](const std::optional<QString> &answer) {
                       // No answer means no note. A name given after the panel was hidden is
                       // dropped as well.
                       if (answer && !isHidden())
                           (void)m_controller->create(*answer);
                   });
}

void NotesPanel::back()
{
    mayDropEdits([this](bool drop) {
        if (!drop)
            return;
        closeNote();
        Q_EMIT settled();
    });
}

void NotesPanel::showNote(const NoteSummary &note, const QString &text, std::shared_ptr<const NotesStore> store)
{
    m_open = note;
    // Save, delete and reread use this store, so they stay with the notes this one came from even
    // when the open chat has changed since.
    m_openStore = std::move(store);
    m_loadingText = true;
    m_editor->setPlainText(text);
    // Setting the text drops block formats; typed lines then take this one over.
    QTextCursor all(m_editor->document());
    all.select(QTextCursor::Document);
    // Holds nothing but the line height, and merging leaves the other properties of each block
    // alone.
    QTextBlockFormat format;
    format.setLineHeight(kEditorLineHeight, QTextBlockFormat::FixedHeight);
    all.mergeBlockFormat(format);
    // Kept set until after the merge, because a change of format fires textChanged just as new
    // text does.
    m_loadingText = false;
    m_dirty = false;
    m_pages->setCurrentIndex(1);
    updateEditorChrome();
}

void NotesPanel::closeNote()
{
    // Emptied before updateEditorChrome() runs, which reads m_open to choose between the header of
    // the list and that of the editor.
    m_open.reset();
    m_openStore.reset();
    m_loadingText = true;
    m_editor->clear();
    m_loadingText = false;
    m_dirty = false;
    m_pages->setCurrentIndex(0);
    updateEditorChrome();
}

// nullopt clears the message and hides its label, so the label takes no room in the column.
void NotesPanel::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

void NotesPanel::updateEditorChrome()
{
    const bool open = m_open.has_value();
    m_back->setVisible(open);
    m_new->setVisible(!open);
    m_title->setText(open ? m_open->topic : QStringLiteral("Notes"));
    if (open)
        m_pathLabel->setText(m_open->scope + QStringLiteral(" · ") + m_open->path);
    // Counts UTF-16 units, as QString does, so an emoji outside the basic plane adds 2.
    const qsizetype length = m_editor->toPlainText().size();
    m_counter->setText(QString::number(length) + QStringLiteral(" / ") + QString::number(NotesStore::kMaxChars)
                       + QStringLiteral(" chars"));
    // The color changes past the limit, not at it: a text of exactly kMaxChars is still dim. Save
    // depends on the unsaved mark alone.
    themeText(m_counter, length > NotesStore::kMaxChars ? &KvColors::danger : &KvColors::textDim);
    m_save->setEnabled(m_dirty);
}

void NotesPanel::rebuildList()
{
    // takeAt() hands over the layout item but not its widget, which belongs to the list page and
    // needs its own delete; for the stretch it is null. Rows die at once here, so a row's click
    // must not lead to a rebuild before it returns. open() ends in opened() or readFailed(), whose
    // handlers here don't rebuild.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto addRows = [this](const QString &scope) {
        int count = 0;
        for (const NoteSummary &note : m_notes) {
            if (note.scope != scope)
                continue;
            ++count;
            // The note is captured by value, because m_notes is replaced by the next listing while
            // the row still holds its callback.
            m_listLayout->addWidget(new NoteRow(note, [this, note] { (void)m_controller->open(note); }, m_listPage));
        }
        return count;
    };
    m_listLayout->addWidget(sectionLabel(QStringLiteral("PROJECT"), m_listPage));
    // Until the first listing arrives it is not known whether there is a folder, and the list
    // shows the same hint as without one.
    if (!m_storeKnown || !m_hasProject) {
        m_listLayout->addWidget(hintLabel(QStringLiteral("Attach a project folder to this chat to keep notes with it."), m_listPage));
    } else {
        int projectCount = 0;
        for (const NoteSummary &n : m_notes)
            projectCount += n.scope == kProject ? 1 : 0;
        if (projectCount == 0)
            m_listLayout->addWidget(hintLabel(
                QStringLiteral("No project notes yet. The model writes them as it learns; you can add one with +."),
                m_listPage));
    }
    // Adds nothing when no note has this scope. A note whose scope is neither of the two gets no
    // row.
    addRows(kProject);
    m_listLayout->addWidget(sectionLabel(QStringLiteral("GLOBAL"), m_listPage));
    int globalCount = 0;
    for (const NoteSummary &n : m_notes)
        globalCount += n.scope == kGlobal ? 1 : 0;
    if (globalCount == 0)
        m_listLayout->addWidget(hintLabel(QStringLiteral("Cross-project facts live here."), m_listPage));
    addRows(kGlobal);
    // Takes up the spare height, so the rows stay together at the top.
    m_listLayout->addStretch(1);
    // Shown now, not a turn of the event loop later.
    for (QWidget *w : m_listPage->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        w->show();
}

// Returns what the list shows, from top to bottom: labels by their text and rows as scope and
// topic, such as "project/decisions". The stretch at the end has no widget and is skipped.
QStringList NotesPanel::listTexts() const
{
    QStringList out;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        QWidget *w = m_listLayout->itemAt(i)->widget();
        if (!w)
            continue;
        if (auto *label = qobject_cast<QLabel *>(w))
            out << label->text();
        else if (w->objectName() == QLatin1String("noteRow"))
            out << w->property("scope").toString() + QLatin1Char('/') + w->property("topic").toString();
    }
    return out;
}

// Returns the first row that matches both values exactly, or null. The pointer holds until the
// next rebuildList(), which deletes the rows.
QWidget *NotesPanel::rowFor(const QString &scope, const QString &topic) const
{
    for (int i = 0; i < m_listLayout->count(); ++i) {
        QWidget *w = m_listLayout->itemAt(i)->widget();
        if (w && w->objectName() == QLatin1String("noteRow") && w->property("scope").toString() == scope
            && w->property("topic").toString() == topic)
            return w;
    }
    return nullptr;
}

NotesPanelSlot::NotesPanelSlot(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notesPanelSlot"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Hidden until there is a panel to show, so the empty slot takes no room in its parent's
    // layout.
    QWidget::hide();
    notesPanelOpenProvider.listen(this, [this](bool open) { follow(open); }, true);
}

void NotesPanelSlot::follow(bool open)
{
    // Builds the panel on the first opening. Later changes of the flag are not handled here, and
    // the panel is kept when it hides, so opening it again reuses the same one.
    if (!open || m_panel)
        return;
    // The panel shows itself for the flag as it is built, and from then on follows the flag itself.
    m_panel = new NotesPanel(this);
    layout()->addWidget(m_panel);
    const auto shown = [this](bool shown) {
        setVisible(shown);
        Q_EMIT shownChanged(shown);
    };
    connect(m_panel, &NotesPanel::shownChanged, this, shown);
    // The panel may have emitted shownChanged() in its constructor, before the connection existed,
    // so its state is passed on once by hand. isHidden() is the panel's own setting; isVisible()
    // would still be false here, because the slot around it is hidden.
    shown(!m_panel->isHidden());
}

} // namespace kv
