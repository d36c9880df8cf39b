/*
 * Draws a session's text buffer in a scrolling view and turns keys, pasted text and the mouse into
 * input, selections and opened links. Output is announced through outputArrived(), which limits
 * repaints with a timer; input goes to the same buffer from keyPressEvent(), sendText() and
 * pasteFromClipboard(). Lines are counted from the top of the scrollback, and the scroll bar's
 * value is the line at the top of the view. The session is fitted to the view only in
 * paintEvent(), when m_fitPending is set. m_followEnd holds the view at the newest output until
 * the user scrolls away.
 */
#include "features/terminal/terminal_view.h"

#include "core/terminal/terminal_links.h"
#include "ui/toast.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>

#include <vterm_keycodes.h>

#include <cmath>

namespace kv {

namespace {

int vtermModifiers(Qt::KeyboardModifiers mods)
{
    int m = VTERM_MOD_NONE;
    if (mods & Qt::ShiftModifier)
        m |= VTERM_MOD_SHIFT;
    if (mods & Qt::AltModifier)
        m |= VTERM_MOD_ALT;
    if (mods & Qt::ControlModifier)
        m |= VTERM_MOD_CTRL;
    return m;
}

// Covers the keys that need a code of their own; no value sends the caller on to the character
// branches. Function keys count from 1, so F5 becomes number 5.
std::optional<int> vtermKey(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default: break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1);
    return std::nullopt;
}

// Ctrl+backtick and Ctrl+Shift+backtick belong to the window (show, hide, maximise the pane).
bool isPaneKey(const QKeyEvent *e)
{
    // Shift can turn the backtick into a tilde, so both key codes count.
    return (e->modifiers() & Qt::ControlModifier)
        && (e->key() == Qt::Key_QuoteLeft || e->key() == Qt::Key_AsciiTilde || e->nativeScanCode() == 49);
}

} // namespace

TerminalView::TerminalView(QWidget *parent) : QAbstractScrollArea(parent), m_theme(TerminalTheme::current())
{
    setObjectName(QStringLiteral("terminalView"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // SF Mono and Menlo are not on Linux; DejaVu Sans Mono stands in, then any fixed font.
    m_font = QFont(QStringLiteral("DejaVu Sans Mono"));
    if (!QFontInfo(m_font).fixedPitch())
        m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Pixels to points at 96 dots per inch: three quarters of the pixel size.
    m_font.setPointSizeF(kFontPx * 0.75);
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setKerning(false);
    m_boldFont = m_font;
    m_boldFont.setBold(true);
    const QFontMetricsF fm(m_font);
    // The height is rounded so that rows lie whole pixels apart. The width keeps its fraction, to
    // match the advance of text drawn as one string.
    m_cell = QSizeF(fm.horizontalAdvance(QLatin1Char('M')), std::round(kFontPx * kLineHeight));
    // The baseline within a cell: the font's height is centred in the cell, then its ascent is
    // added.
    m_ascent = (m_cell.height() - fm.height()) / 2 + fm.ascent();
    m_paintTimer.setSingleShot(true);
    m_paintTimer.setInterval(16);
    connect(&m_paintTimer, &QTimer::timeout, this, &TerminalView::refresh);
    QElapsedTimer *monotonic = new QElapsedTimer;
    monotonic->start();
    // Shared, so the timer lives as long as clock or a copy of it. It measures elapsed time, which
    // a change of the system time does not disturb.
    std::shared_ptr<QElapsedTimer> since(monotonic);
    clock = [since] { return since->elapsed(); };
}

void TerminalView::setSession(std::shared_ptr<TerminalSession> session)
{
    // The old session may live on elsewhere; without this its output would go on scheduling
    // repaints here.
    disconnect(m_updates);
    m_session = std::move(session);
    clearSelection();
    if (m_session)
        m_updates = connect(m_session.get(), &TerminalSession::updated, this, &TerminalView::outputArrived);
    // A view that is not laid out yet has a made-up size; the session keeps its own until the
    // first paint, which comes after the layout has placed the view.
    m_fitPending = true;
    m_followEnd = true;
    refresh();
}

int TerminalView::topLine() const { return verticalScrollBar()->value(); }

// A running timer is not restarted: under steady output the view still repaints about every 16 ms,
// while restarting would put the paint off until the output paused.
void TerminalView::outputArrived()
{
    if (!m_paintTimer.isActive())
        m_paintTimer.start();
}

void TerminalView::refresh()
{
    syncScrollBar();
    viewport()->update();
}

void TerminalView::syncScrollBar()
{
    if (m_session) {
        const TerminalBuffer &b = m_session->terminal();
        (void)m_session->terminal().takeChanged();
        QScrollBar *bar = verticalScrollBar();
        const bool follow = m_followEnd;
        // Held back because a changed value would reach scrollContentsBy(), which would rewrite
        // m_followEnd as though the user had scrolled.
        bar->blockSignals(true);
        bar->setRange(0, b.scrollbackCount());
        bar->setPageStep(b.rows());
        if (follow)
            bar->setValue(bar->maximum());
        bar->blockSignals(false);
    }
}

void TerminalView::fitModel()
{
    if (!m_session)
        return;
    const QSize area = viewport()->size();
    // At least 2 columns and 1 row, even when the padding is larger than the area and the division
    // goes negative.
    const int cols = std::max(2, int((area.width() - 2 * kPadX) / m_cell.width()));
    const int rows = std::max(1, int((area.height() - 2 * kPadY) / m_cell.height()));
    if (rows != m_session->terminal().rows() || cols != m_session->terminal().columns())
        m_session->resize(rows, cols);
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Fitted at the next paint: a pane shown again is resized by its layout a turn later, and a
    // shell sized to the passing geometry would cut its lines.
    m_fitPending = true;
    viewport()->update();
}

// Scrolling up stops following the output; scrolling back to the end resumes it.
void TerminalView::scrollContentsBy(int, int)
{
    m_followEnd = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    viewport()->update();
}

// A point outside the text is clamped to the nearest visible cell, so a drag past the edge still
// selects. There is no value only without a session or a width.
std::optional<TerminalCell> TerminalView::cellAt(QPointF pos) const
{
    if (!m_session || viewport()->width() <= 0)
        return std::nullopt;
    const TerminalBuffer &b = m_session->terminal();
    const int column = std::clamp(int(std::floor((pos.x() - kPadX) / m_cell.width())), 0, b.columns() - 1);
    const int row = int(std::floor((pos.y() - kPadY) / m_cell.height()));
    return TerminalCell{topLine() + std::clamp(row, 0, b.rows() - 1), column};
}

// The centre of the cell, so cellAt() maps the point back to the same cell while it is in view.
QPointF TerminalView::pointOf(TerminalCell cell) const
{
    return {kPadX + (cell.column + 0.5) * m_cell.width(), kPadY + (cell.line - topLine() + 0.5) * m_cell.height()};
}

// The line is checked against the buffer because cellAt() clamps to the visible rows, not to the
// lines present. The column becomes an index into the line's text, which is what linkAt()
// searches.
std::optional<QString> TerminalView::linkAtCell(TerminalCell cell) const
{
    if (!m_session || cell.line < 0 || cell.line >= m_session->terminal().lineCount())
        return std::nullopt;
    const TerminalLine line = m_session->terminal().line(cell.line);
    return linkAt(line.text, line.indexOfColumn(cell.column));
}

std::optional<QString> TerminalView::selectedText() const
{
    if (!m_session || !m_selStart || !m_selEnd || *m_selStart == *m_selEnd)
        return std::nullopt;
    // A selection may be stored with its ends in either order, so they are sorted here. The end
    // column is not part of the selection, which is why equal ends mean an empty one.
    const TerminalCell from = std::min(*m_selStart, *m_selEnd);
    const TerminalCell to = std::max(*m_selStart, *m_selEnd);
    const QString text = m_session->terminal().text(from.line, from.column, to.line, to.column);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

void TerminalView::setSelection(TerminalCell from, TerminalCell to)
{
    m_selStart = from;
    m_selEnd = to;
    viewport()->update();
}

void TerminalView::clearSelection()
{
    m_selStart.reset();
    m_selEnd.reset();
    viewport()->update();
}

void TerminalView::selectAll()
{
    if (!m_session || m_session->terminal().lineCount() == 0)
        return;
    const TerminalBuffer &b = m_session->terminal();
    setSelection({0, 0}, {b.lineCount() - 1, b.columns()});
}

void TerminalView::copySelection()
{
    // Read before clearSelection(), which drops the ends the text is taken from.
    const std::optional<QString> text = selectedText();
    if (!text)
        return;
    clearSelection();
    showToast(this, QStringLiteral("Copied"));
    QApplication::clipboard()->setText(*text);
}

void TerminalView::pasteFromClipboard()
{
    const QString text = QApplication::clipboard()->text();
    if (!text.isEmpty() && m_session)
        m_session->terminal().paste(text);
    setFocus(Qt::OtherFocusReason);
}

void TerminalView::openLink(const QString &link)
{
    // One argument to the desktop's opener, never a shell, and only a web address.
    const QUrl url(link, QUrl::StrictMode);
    if (url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        QDesktopServices::openUrl(url);
    showToast(this, QStringLiteral("Opening ") + link);
}

// Builds the menu and leaves showing it to the caller. It deletes itself on closing, so the
// pointer must not be kept beyond that. The link is looked up once and copied into its actions, so
// they keep the address that was clicked even if output moves the text meanwhile.
QMenu *TerminalView::contextMenuAt(QPointF pos)
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("terminalMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::optional<TerminalCell> cell = cellAt(pos);
    const std::optional<QString> link = cell ? linkAtCell(*cell) : std::nullopt;
    const bool hasSelection = selectedText().has_value();
    // Each action has this view as its context: none runs once the view is gone.
    if (link) {
        const QString label = menu->fontMetrics().elidedText(QStringLiteral("Open ") + *link, Qt::ElideRight, 420);
        menu->addAction(label, this, [this, l = *link] { openLink(l); });
        menu->addAction(QStringLiteral("Copy link"), this, [this, l = *link] {
            QApplication::clipboard()->setText(l);
            showToast(this, QStringLiteral("Copied link"));
        });
        menu->addSeparator();
    }
    QAction *copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(); });
    copy->setEnabled(hasSelection);
    menu->addAction(QStringLiteral("Paste"), this, [this] { pasteFromClipboard(); });
    menu->addAction(QStringLiteral("Select all"), this, [this] { selectAll(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Clear"), this, [this] {
        if (m_session)
            m_session->clear();
    });
    return menu;
}

void TerminalView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = contextMenuAt(viewport()->mapFrom(this, event->pos()));
    menu->popup(event->globalPos());
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    // The left button alone: pressing another one as well cancels the click or drag in progress.
    if (event->buttons() == Qt::LeftButton) {
        m_pressPos = event->position();
        m_pressTime = clock();
        m_dragAnchor = cellAt(event->position());
        setFocus(Qt::MouseFocusReason);
    } else {
        m_pressPos.reset();
        m_dragAnchor.reset();
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || !m_dragAnchor || !m_pressPos)
        return;
    // Within this distance it may still be a click, so no selection starts yet.
    if (QLineF(*m_pressPos, event->position()).length() <= kClickSlop)
        return;
    if (const auto cell = cellAt(event->position())) {
        // The cell under the pointer is included, whichever way the drag goes.
        const TerminalCell end = *cell >= *m_dragAnchor ? TerminalCell{cell->line, cell->column + 1} : *cell;
        // From an anchor at column 5, dragging right to 8 gives 5 to 9, and dragging left to 2
        // gives 6 to 2. The end being exclusive, the anchor's own cell is selected both ways.
        const TerminalCell start = *cell >= *m_dragAnchor ? *m_dragAnchor
                                                           : TerminalCell{m_dragAnchor->line, m_dragAnchor->column + 1};
        setSelection(start, end);
    }
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    // Taken and reset first, so that no return below leaves a press behind.
    const std::optional<QPointF> press = m_pressPos;
    const qint64 pressedAt = m_pressTime;
    m_pressPos.reset();
    m_dragAnchor.reset();
    if (event->button() != Qt::LeftButton || !press)
        return;
    // Too far or too long for a click: a selection made by the drag stays as it is.
    if (QLineF(*press, event->position()).length() > kClickSlop || clock() - pressedAt > kClickMaxMs)
        return;
    clearSelection();
    const std::optional<TerminalCell> cell = cellAt(event->position());
    if (!cell)
        return;
    if (const std::optional<QString> link = linkAtCell(*cell))
        openLink(*link);
}

bool TerminalView::event(QEvent *event)
{
    // The window's own shortcuts (Ctrl+Shift+letters, Ctrl+backtick) must not be taken as
    // terminal input, and Tab must not move the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Masked so that other flags, such as the keypad's, do not spoil the comparison with
        // Ctrl+Shift.
        const Qt::KeyboardModifiers mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
        const bool shifted = mods == (Qt::ControlModifier | Qt::ShiftModifier);
        // Accepting makes Qt deliver the key as an ordinary press instead of running a shortcut.
        // Ctrl+C and Ctrl+Shift+C are accepted and handled in keyPressEvent(); Ctrl+Shift+T is
        // not, and stays with the window.
        if (!isPaneKey(key) && !(shifted && key->key() != Qt::Key_C && key->key() != Qt::Key_V)) {
            key->accept();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Called directly, since the base class would first try to move the focus.
            keyPressEvent(key);
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TerminalView::focusNextPrevChild(bool) { return false; }

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    if (!m_session) {
        event->ignore();
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (isPaneKey(event)) {
        event->ignore();
        return;
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (event->key() == Qt::Key_C)
            copySelection();
        else if (event->key() == Qt::Key_V)
            pasteFromClipboard();
        else
            event->ignore(); // the window's shortcuts
        return;
    }
    TerminalBuffer &b = m_session->terminal();
    const int vmods = vtermModifiers(mods);
    // Named keys come first: Enter and Backspace also carry text, which the last branch would send
    // as plain characters. Backtab is Shift+Tab under a key code of its own, so Shift is added in
    // case it is not set.
    if (const std::optional<int> key = vtermKey(event->key())) {
        b.sendKey(*key, event->key() == Qt::Key_Backtab ? (vmods | VTERM_MOD_SHIFT) : vmods);
    } else if ((mods & Qt::ControlModifier) && event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z) {
        // With Ctrl held, the event's text may be a control character, so the letter is rebuilt
        // from the key code and Ctrl goes along as a modifier: Ctrl+C sends 'c' with
        // VTERM_MOD_CTRL.
        b.sendChar(std::uint32_t('a' + (event->key() - Qt::Key_A)), vmods & ~VTERM_MOD_SHIFT);
    } else if ((mods & Qt::ControlModifier) && event->key() >= Qt::Key_Space && event->key() <= Qt::Key_AsciiTilde) {
        b.sendChar(std::uint32_t(event->key()), vmods & ~VTERM_MOD_SHIFT);
    } else if (!event->text().isEmpty()) {
        // The text already has Shift applied, as in 'A', so Shift is not sent again. Alt is kept
        // as a modifier.
        sendText(event->text(), vmods & ~(VTERM_MOD_SHIFT | VTERM_MOD_CTRL));
    } else {
        // A bare modifier key ends here, before the selection is cleared; otherwise pressing Ctrl
        // on the way to Ctrl+Shift+C would lose the text to copy.
        event->ignore();
        return;
    }
    m_followEnd = true;
    clearSelection();
    refresh();
}

void TerminalView::sendText(const QString &text, int modifiers)
{
    if (!m_session)
        return;
    // Whole code points: an emoji can take two units in a QString but must go out as one
    // character.
    for (const char32_t cp : text.toUcs4())
        m_session->terminal().sendChar(cp, modifiers);
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text is sent, not text still being composed, and it is final, so no modifiers
    // go with it.
    if (!event->commitString().isEmpty())
        sendText(event->commitString(), 0);
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (query == Qt::ImCursorRectangle && m_session) {
        const TerminalBuffer &b = m_session->terminal();
        const QPointF c = pointOf({b.cursorLine(), b.cursorColumn()});
        // pointOf() gives the cell's centre, so half a cell is taken off to reach its corner.
        // Input methods place their candidate window by this rectangle.
        return QRectF(c - QPointF(m_cell.width() / 2, m_cell.height() / 2), m_cell).toRect();
    }
    return QAbstractScrollArea::inputMethodQuery(query);
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // Repainted because the cursor changes from outline to block with the focus.
    viewport()->update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void TerminalView::paintEvent(QPaintEvent *)
{
    // Comes before the rows and the top line are read, as fitting may change both.
    if (m_fitPending && m_session) {
        m_fitPending = false;
        fitModel();
        syncScrollBar();
    }
    QPainter p(viewport());
    // WA_OpaquePaintEvent tells Qt to clear nothing beforehand, so the whole viewport must be
    // filled here.
    p.fillRect(viewport()->rect(), m_theme.background);
    if (!m_session)
        return;
    const TerminalBuffer &b = m_session->terminal();
    const int top = topLine();
    const int last = std::min(b.lineCount(), top + b.rows());
    for (int y = top; y < last; ++y)
        paintLine(p, y, kPadY + (y - top) * m_cell.height());

    if (m_selStart && m_selEnd && *m_selStart != *m_selEnd) {
        const TerminalCell from = std::min(*m_selStart, *m_selEnd);
        const TerminalCell to = std::max(*m_selStart, *m_selEnd);
        for (int y = std::max(top, from.line); y <= std::min(last - 1, to.line); ++y) {
            const int c0 = y == from.line ? from.column : 0;
            const int c1 = y == to.line ? to.column : b.columns();
            p.fillRect(QRectF(kPadX + c0 * m_cell.width(), kPadY + (y - top) * m_cell.height(),
                              (c1 - c0) * m_cell.width(), m_cell.height()),
                       m_theme.selection);
        }
    }
    // A block cursor; an outline while the view is not focused.
    const int cursorLine = b.cursorLine();
    if (b.cursorVisible() && cursorLine >= top && cursorLine < last) {
        const QRectF r(kPadX + b.cursorColumn() * m_cell.width(), kPadY + (cursorLine - top) * m_cell.height(),
                       m_cell.width(), m_cell.height());
        if (hasFocus()) {
            p.fillRect(r, m_theme.cursor);
        } else {
            p.setPen(QPen(m_theme.cursor, 1));
            p.setBrush(Qt::NoBrush);
            // Half a pixel inwards keeps the outline, 1 pixel wide, inside the cell.
            p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
}

void TerminalView::paintLine(QPainter &p, int index, qreal y)
{
    const TerminalLine line = m_session->terminal().line(index);
    for (const TerminalRun &run : line.runs) {
        QColor fg = m_theme.color(run.style.fg, true);
        QColor bg = m_theme.color(run.style.bg, false);
        // Bold in one of the eight base colours shows its bright form, as most terminals do.
        if (run.style.bold && run.style.fg.kind == TerminalColor::Indexed && run.style.fg.value < 8)
            fg = m_theme.indexed(int(run.style.fg.value) + 8);
        // Swapped after the brightening, so a reversed bold run gets the bright form as its
        // background.
        if (run.style.reverse)
            std::swap(fg, bg);
        const QRectF box(kPadX + run.column * m_cell.width(), y, run.columns * m_cell.width(), m_cell.height());
        // paintEvent() has already filled the default background, so only a run in another colour
        // needs a box.
        if (bg != m_theme.background)
            p.fillRect(box, bg);
        const QString text = line.text.mid(run.textStart, run.textLength);
        // A blank run has no glyphs to draw, but its underline must still show.
        if (text.trimmed().isEmpty() && !run.style.underline)
            continue;
        QFont font = run.style.bold ? m_boldFont : m_font;
        font.setItalic(run.style.italic);
        font.setUnderline(run.style.underline);
        font.setStrikeOut(run.style.strike);
        p.setFont(font);
        p.setPen(fg);
        // A run of plain cells is one string: the font is fixed-pitch, so columns line up.
        p.drawText(QPointF(box.left(), y + m_ascent), text);
    }
}

} // namespace kv
