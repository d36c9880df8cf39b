/*
 * Provides a plain text editor that grows with its content up to a limit and turns the send and
 * paste keys into signals instead of acting on them. The owner answers those signals by reading
 * text() and putting text in through insertText(). Each content change or resize leads to
 * fitHeight(), which relies on the fixed line height that applyLineFormat() sets, so code that
 * replaces the whole content must apply that format again. Input method events maintain the
 * composing flag that holds back a send.
 */
#include "features/chat/composer/composer_field.h"

#include "ui/chat_fonts.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <cmath>

namespace kv {

namespace {

constexpr qreal kFontPx = 13.5;
constexpr qreal kLineFactor = 1.5;
constexpr int kMaxLines = 10;

bool isPaste(const QKeyEvent *event)
{
    // Ctrl+V with any other modifiers, and the platform's other paste keys (Shift+Insert).
    if (event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier))
        return true;
    return event->matches(QKeySequence::Paste);
}

// Key_Enter is the one on the number pad.
bool isReturn(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

} // namespace

ComposerField::ComposerField(QWidget *parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("composerField"));
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // Tab and Shift+Tab move on to the next control, as in any form; the field takes no tab characters.
    setTabChangesFocus(true);
    // The chat screen takes dropped files; a text field would insert their URLs instead.
    setAcceptDrops(false);
    // In a scroll area the viewport is a widget of its own that receives drops, so it needs the
    // same setting.
    viewport()->setAcceptDrops(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFont(chatFont(kFontPx));
    document()->setDefaultFont(chatFont(kFontPx));
    // Without a margin the document's height is just its lines, which fitHeight() compares with
    // heightFor().
    document()->setDocumentMargin(0);
    applyLineFormat();
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerField::fitHeight);
    // The connection was made after the first formatting, so the starting height is set by hand.
    fitHeight();
}

qreal ComposerField::lineHeight() const { return kFontPx * kLineFactor; }

// A line is 13.5 * 1.5 = 20.25 high; rounding up gives 21 for one line and 203 for ten, so the
// last line is not clipped.
int ComposerField::heightFor(int lines) const { return int(std::ceil(lines * lineHeight())); }

// Reports the height fitHeight() has fixed, so the layout follows the text.
QSize ComposerField::sizeHint() const { return {200, height()}; }

QSize ComposerField::minimumSizeHint() const { return {40, heightFor(1)}; }

QString ComposerField::text() const
{
    // toPlainText() would turn non-breaking spaces into ordinary ones; the raw text keeps them but
    // has Unicode separators between blocks and at soft line breaks.
    QString raw = document()->toRawText();
    for (QChar &c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = QLatin1Char('\n');
    }
    return raw;
}

void ComposerField::setText(const QString &text)
{
    setPlainText(text);
    // Replacing the content can drop the block format.
    applyLineFormat();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void ComposerField::clearText()
{
    clear();
    applyLineFormat();
}

void ComposerField::insertText(const QString &text)
{
    // textCursor() returns a copy, so the edit view's caret moves only once the cursor is set
    // back.
    QTextCursor cursor = textCursor();
    cursor.insertText(text);
    cursor.clearSelection();
    setTextCursor(cursor);
    ensureCursorVisible();
}

// Every block gets the line height; new blocks inherit it from the one they split.
void ComposerField::applyLineFormat()
{
    QTextBlockFormat format;
    format.setLineHeight(lineHeight(), QTextBlockFormat::FixedHeight);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(format);
    // Keeps the formatting from being an undo step of its own. It also drops earlier steps, so
    // this belongs after replacing the content, not after ordinary typing.
    document()->clearUndoRedoStacks(QTextDocument::UndoStack);
}

void ComposerField::fitHeight()
{
    const qreal content = document()->documentLayout()->documentSize().height();
    // Three lines measure 60.75 and give 61; twelve measure 243, are held at 203 and scroll.
    const int h = qBound(heightFor(1), int(std::ceil(content)), heightFor(kMaxLines));
    // setFixedHeight() leads back here through resizeEvent(); the check ends that loop.
    if (h != height())
        setFixedHeight(h);
}

void ComposerField::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // A new width wraps the lines differently and so can change the height.
    fitHeight();
}

void ComposerField::keyPressEvent(QKeyEvent *event)
{
    if (isPaste(event)) {
        // Held repeats are swallowed too, or the base class would paste by itself.
        event->accept();
        if (!event->isAutoRepeat())
            Q_EMIT pasteRequested();
        return;
    }
    if (isReturn(event)) {
        if (event->modifiers() & Qt::ShiftModifier) {
            QTextEdit::keyPressEvent(event);
            return;
        }
        // Return never inserts a newline without Shift, even when there is nothing to send.
        event->accept();
        if (!event->isAutoRepeat() && !m_composing)
            Q_EMIT sendRequested();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void ComposerField::inputMethodEvent(QInputMethodEvent *event)
{
    // A commit or a cancel arrives with an empty preedit string and so ends the composing state.
    m_composing = !event->preeditString().isEmpty();
    QTextEdit::inputMethodEvent(event);
}

void ComposerField::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    // popup() does not wait, so the menu has to free itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction *action : menu->actions()) {
        if (action->objectName() != QLatin1String("edit-paste"))
            continue;
        // The menu's Paste runs the same paste as Ctrl+V, which also takes files and images.
        action->disconnect();
        const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
        // The standard menu enables Paste by canInsertFromMimeData(), which accepts text only, so
        // copied files or images would leave it greyed out.
        action->setEnabled(!isReadOnly() && clip && (clip->hasUrls() || clip->hasImage() || clip->hasText()));
        connect(action, &QAction::triggered, this, &ComposerField::pasteRequested);
    }
    menu->popup(event->globalPos());
}

bool ComposerField::canInsertFromMimeData(const QMimeData *source) const { return source && source->hasText(); }

void ComposerField::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    const QString text = source->text();
    // Inserting an empty string would still delete the selection.
    if (!text.isEmpty())
        insertText(text);
}

} // namespace kv
