/*
 * Draws one code block, from the copy button in the header to the sideways-scrolling body, and
 * keeps its colours up to date while the code grows. The text flows from m_code through tab
 * expansion into m_shown, and rebuildLines() turns it into one text layout per line, which
 * painting and hit testing then share. Highlighting runs beside this: requestHighlight() asks the
 * shared highlighter under a key, and applyHighlight() takes the runs over once they are in its
 * cache. Until then the block is shown with the runs it has. Selection offsets count characters of
 * m_shown.text, not of m_code.
 */
#include "features/chat/transcript/code_block_view.h"

#include "ui/chat_fonts.h"
#include "features/chat/transcript/code_palette.h"
#include "ui/toast.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <cmath>

namespace kv {

namespace {
// Least time between two highlight requests of a growing block. setCode() also takes it as the
// elapsed time when nothing was requested yet, so the first request is not held back.
constexpr int kThrottleMs = 250;
constexpr int kBarHeight = 8;
} // namespace

// m_resolved reads the member m_language, not the parameter, which has been moved from by then.
// This relies on m_language being declared before m_resolved in the class.
CodeBlockView::CodeBlockView(QString code, QString language, const ChatColors &colors, QWidget *parent)
    : QWidget(parent), m_code(std::move(code)), m_language(std::move(language)),
      m_resolved(resolveLanguage(m_language)), m_colors(colors)
{
    setMouseTracking(true);
    m_hbar = new QScrollBar(Qt::Horizontal, this);
    m_hbar->setObjectName(QStringLiteral("codeScroll"));
    connect(m_hbar, &QScrollBar::valueChanged, this, qOverload<>(&QWidget::update));
    m_throttle.setSingleShot(true);
    connect(&m_throttle, &QTimer::timeout, this, &CodeBlockView::requestHighlight);
    // The highlighter is shared by all blocks, so its signal also reports results other blocks
    // asked for; only the key this block last requested counts.
    connect(&SyntaxHighlighter::instance(), &SyntaxHighlighter::highlighted, this, [this](quint64 key) {
        if (key == m_wantedKey)
            applyHighlight();
    });
    // Tabs are expanded only for a language that gets highlighted, each to four spaces whatever
    // its column. Without a resolved language they stay in the text, and the tab stops set in
    // rebuildLines() give them their width.
    m_shown.text = m_resolved ? QString(m_code).replace(QLatin1Char('\t'), QStringLiteral("    ")) : m_code;
    if (m_resolved)
        requestHighlight();
    // Needed even after requestHighlight(), which builds lines only if the result was already
    // cached.
    rebuildLines();
}

void CodeBlockView::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    const QString expanded = m_resolved ? QString(m_code).replace(QLatin1Char('\t'), QStringLiteral("    ")) : m_code;
    if (!expanded.startsWith(m_shown.text)) // keep the runs of an unchanged prefix until the new ones come
        m_shown.runs.clear();
    m_shown.text = expanded;
    if (m_resolved) {
        // With the last request 100 ms ago, the timer starts for the remaining 150 ms. Pieces
        // arriving meanwhile don't restart it, so a steady stream cannot put the highlight off
        // forever, and the request made when it fires uses the code of that moment.
        const qint64 since = m_lastRequest.isValid() ? m_lastRequest.elapsed() : kThrottleMs;
        if (since >= kThrottleMs)
            requestHighlight();
        else if (!m_throttle.isActive())
            m_throttle.start(int(kThrottleMs - since));
    }
    rebuildLines();
    update();
}

void CodeBlockView::requestHighlight()
{
    if (!m_resolved)
        return;
    m_lastRequest.start();
    // The key is set before the cache is asked and the request is sent, so an answer can be
    // recognised whenever it comes. An answer to an earlier request no longer matches and is
    // passed over.
    m_wantedKey = SyntaxHighlighter::keyOf(m_code, *m_resolved);
    if (SyntaxHighlighter::instance().cached(m_wantedKey)) {
        applyHighlight();
        return;
    }
    SyntaxHighlighter::instance().request(m_code, *m_resolved);
}

void CodeBlockView::applyHighlight()
{
    auto result = SyntaxHighlighter::instance().cached(m_wantedKey);
    if (!result)
        return;
    // The code may have grown since the request. The runs still fit if the highlighted text is a
    // prefix of the shown one, and the new tail stays plain until the next result. If the code was
    // replaced instead, the offsets would point at other characters, so the result is dropped.
    if (!m_shown.text.startsWith(result->text))
        return;
    m_shown.runs = result->runs;
    rebuildLines();
    update();
}

// Adds header, rule, padding and frame to the line heights: 3 lines give 32 + 1 + 24 + 55 + 2 =
// 114, where 55 is 54.6 rounded up. Empty code counts as one line. Lines are counted as
// rebuildLines() splits them, and expanding tabs adds none, so the raw code can be used.
int CodeBlockView::heightFor(const QString &code)
{
    const int lines = int(code.count(QLatin1Char('\n'))) + 1;
    return kHeaderHeight + 1 + 2 * kPadding + int(std::ceil(lines * kLineHeight)) + 2;
}

// Must run after every change of m_shown, text or runs, because painting and offsetAt() read only
// the layouts and starts made here. m_lines and m_lineStarts stay parallel and hold at least one
// entry, even for empty text.
void CodeBlockView::rebuildLines()
{
    m_lines.clear();
    m_lineStarts.clear();
    m_maxLineWidth = 0;
    const QFont mono = chatMonoFont(13);
    const auto ranges = formatRanges(m_shown, codePalette(m_colors.dark));
    QTextOption opt;
    opt.setWrapMode(QTextOption::NoWrap);
    opt.setTabStopDistance(QFontMetricsF(mono).horizontalAdvance(QLatin1Char(' ')) * 4);
    int start = 0;
    const QString &text = m_shown.text;
    while (true) {
        int end = int(text.indexOf(QLatin1Char('\n'), start));
        if (end < 0)
            end = int(text.size());
        auto layout = std::make_unique<QTextLayout>(text.mid(start, end - start), mono);
        layout->setTextOption(opt);
        QList<QTextLayout::FormatRange> lineRanges;
        for (const auto &r : ranges) {
            const int a = qMax(r.start, start);
            const int b = qMin(r.start + r.length, end);
            if (a < b)
                lineRanges.append(QTextLayout::FormatRange{a - start, b - a, r.format});
        }
        layout->setFormats(lineRanges);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        if (line.isValid())
            line.setPosition(QPointF(0, 0));
        layout->endLayout();
        m_maxLineWidth = qMax(m_maxLineWidth, line.isValid() ? line.naturalTextWidth() : 0.0);
        m_lineStarts.push_back(start);
        m_lines.push_back(std::move(layout));
        // Checked after the line is added, so text ending in a newline gets an empty last line:
        // "a\n" makes two lines, as heightFor() counts them.
        if (end >= text.size())
            break;
        start = end + 1;
    }
    updateBar();
}

int CodeBlockView::contentWidth() const { return int(std::ceil(m_maxLineWidth)) + 2 * kPadding; }

// Leaves one pixel for the frame at each side and at the bottom, and starts below the rule under
// the header.
QRect CodeBlockView::bodyRect() const { return QRect(1, kHeaderHeight + 1, width() - 2, height() - kHeaderHeight - 2); }

QRect CodeBlockView::copyButtonRect() const { return QRect(width() - 12 - 20, (kHeaderHeight - 20) / 2, 20, 20); }

// Has to follow both a change of the lines and a change of the width. Content 700 wide in a body
// of 598 gives a range of 0 to 102; when the range shrinks, the scroll bar pulls its value back
// into it.
void CodeBlockView::updateBar()
{
    const QRect body = bodyRect();
    const int overflow = contentWidth() - body.width();
    m_hbar->setRange(0, qMax(0, overflow));
    m_hbar->setPageStep(body.width());
    m_hbar->setSingleStep(20);
    m_hbar->setVisible(overflow > 0);
    // The bar lies inside the 12 pixels of bottom padding, so showing it covers no line and leaves
    // the height independent of the width.
    m_hbar->setGeometry(body.left() + 4, body.bottom() - kBarHeight - 1, body.width() - 8, kBarHeight);
}

void CodeBlockView::resizeEvent(QResizeEvent *) { updateBar(); }

void CodeBlockView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel so that the one-pixel outline falls on whole pixels.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(frame, 8, 8);
    p.fillPath(path, m_colors.raisedHigh);
    p.setPen(QPen(m_colors.hairline, 1));
    p.drawPath(path);
    p.drawLine(QPointF(1, kHeaderHeight + 0.5), QPointF(width() - 1, kHeaderHeight + 0.5));

    // Header: the language as written, and the copy button.
    p.setFont(chatFont(12));
    p.setPen(m_colors.textMuted);
    const QString label = m_language.isEmpty() ? QStringLiteral("code") : m_language;
    p.drawText(QRect(12, 0, width() - 60, kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft,
               p.fontMetrics().elidedText(label, Qt::ElideRight, width() - 60));
    const QRectF btn = copyButtonRect();
    if (m_copyHovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_colors.hover);
        p.drawRoundedRect(btn, 4, 4);
    }
    // Copy glyph: two overlapping rounded squares, 16 px.
    const QRectF icon(btn.center().x() - 8, btn.center().y() - 8, 16, 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(m_copyHovered ? m_colors.text : m_colors.textFaint, 1.4));
    p.drawRoundedRect(QRectF(icon.left() + 5, icon.top() + 5, 9, 9), 2, 2);
    const QPointF corner(icon.left() + 2, icon.top() + 2);
    const QPointF backLine[] = {corner + QPointF(0, 9), corner, corner + QPointF(9, 0)};
    p.drawPolyline(backLine, 3);

    // Body: lines never wrap; the horizontal bar moves them.
    const QRect body = bodyRect();
    // Keeps lines that are scrolled sideways from being painted over the frame.
    p.setClipRect(body);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(m_colors.text);
    const qreal x = body.left() + kPadding - m_hbar->value();
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const qreal y = body.top() + kPadding + qreal(i) * kLineHeight;
        const QTextLayout &layout = *m_lines[i];
        if (layout.lineCount() == 0)
            continue;
        // Centres the font's own line height within the fixed kLineHeight, which sets the distance
        // between lines whatever the font measures.
        const qreal lead = (kLineHeight - layout.lineAt(0).height()) / 2;
        QList<QTextLayout::FormatRange> sel;
        const int ls = m_lineStarts[i];
        const int le = ls + int(layout.text().size());
        const int a = qMax(m_selStart, ls);
        // The newline counts as part of its line. Without the extra one, an empty line inside the
        // selection would have a == b and get no selection range.
        const int b = qMin(m_selEnd, le + 1);
        if (m_selStart != m_selEnd && a < b) {
            QTextCharFormat f;
            f.setBackground(withOpacity(m_colors.accent, 0.35));
            sel.append(QTextLayout::FormatRange{a - ls, b - a, f});
        }
        layout.draw(&p, QPointF(x, y + lead), sel);
    }
}

void CodeBlockView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && copyButtonRect().contains(event->position().toPoint())) {
        copyToClipboard(this, m_code); // the code as stored: tabs stay tabs
        Q_EMIT copied();
        event->accept();
        return;
    }
    event->ignore(); // text selection belongs to the transcript
}

void CodeBlockView::mouseMoveEvent(QMouseEvent *event)
{
    const bool over = copyButtonRect().contains(event->position().toPoint());
    if (over != m_copyHovered) {
        m_copyHovered = over;
        setCursor(over ? Qt::PointingHandCursor : Qt::IBeamCursor);
        update(copyButtonRect());
    }
    // Only while no button is held, so that dragging a selection across the button brings up no
    // tip.
    if (over && event->buttons() == Qt::NoButton)
        QToolTip::showText(event->globalPosition().toPoint(), QStringLiteral("Copy code"), this, copyButtonRect(), 1500);
    event->ignore();
}

void CodeBlockView::leaveEvent(QEvent *)
{
    // No move event arrives once the pointer is outside, so the highlight has to be cleared here.
    m_copyHovered = false;
    update(copyButtonRect());
}

void CodeBlockView::wheelEvent(QWheelEvent *event)
{
    const QPoint d = event->angleDelta();
    if (m_hbar->isVisible() && (std::abs(d.x()) > std::abs(d.y()) || event->modifiers() & Qt::ShiftModifier)) {
        // Shift with an ordinary wheel leaves x at 0, so the vertical turn is used for the
        // sideways move. One notch of 120 scrolls 60 pixels.
        const int delta = d.x() != 0 ? d.x() : d.y();
        m_hbar->setValue(m_hbar->value() - delta / 2);
        event->accept();
        return;
    }
    event->ignore(); // vertical scrolling belongs to the transcript
}

int CodeBlockView::offsetAt(QPoint pos) const
{
    if (m_lines.empty())
        return 0;
    const QRect body = bodyRect();
    if (pos.y() < body.top())
        return 0;
    const int i = qBound(0, int((pos.y() - body.top() - kPadding) / kLineHeight), int(m_lines.size()) - 1);
    const QTextLayout &layout = *m_lines[size_t(i)];
    if (layout.lineCount() == 0)
        return m_lineStarts[size_t(i)];
    const qreal x = pos.x() - body.left() - kPadding + m_hbar->value();
    return m_lineStarts[size_t(i)] + layout.lineAt(0).xToCursor(x);
}

void CodeBlockView::setSelection(int start, int end)
{
    // A drag may run backwards; the rest of the class relies on start not being after end.
    if (start > end)
        std::swap(start, end);
    if (start == m_selStart && end == m_selEnd)
        return;
    m_selStart = start;
    m_selEnd = end;
    update();
}

// Taken from the shown text, so expanded tabs come out as spaces here, unlike with the copy
// button.
QString CodeBlockView::selectedCode() const { return m_shown.text.mid(m_selStart, m_selEnd - m_selStart); }

} // namespace kv
