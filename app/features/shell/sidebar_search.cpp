/*
 * Implements the sidebar's search: the field that edits the query and the list that shows its
 * hits. Typed text goes into sidebarSearchProvider; the list listens there, empties itself, waits
 * for the debounce and then has SearchHits watch the query. Each update from SearchHits is turned
 * into rows, which the delegate measures and paints straight from the model. Keyboard focus passes
 * between the two by signals and enterFromField(), and opening a hit only sets
 * activeConversationIdProvider.
 */
#include "features/shell/sidebar_search.h"
#include "ui/after_first_frame.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"
#include "features/shell/shell_widgets.h"
#include "ui/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>

namespace kv {

const NotifierProvider<SidebarSearch> sidebarSearchProvider{QStringLiteral("sidebarSearchProvider")};
const Provider<std::shared_ptr<SearchFocus>> searchFocusProvider{
    [](Ref) {
        auto focus = std::make_shared<SearchFocus>();
        focus->setObjectName(QStringLiteral("sidebar-search"));
        return focus;
    },
    QStringLiteral("searchFocusProvider")};

// Splits a snippet at its match markers, \x01 before a match and \x02 after it, and drops the
// markers. "a", \x01, "b", \x02, "c" becomes plain "a", matched "b" and plain "c".
QList<SnippetSpan> highlightSpans(const QString &snippet)
{
    static const QRegularExpression mark(QStringLiteral("\\x01(.*?)\\x02"));
    QList<SnippetSpan> spans;
    qsizetype at = 0;
    for (auto it = mark.globalMatch(snippet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() > at)
            spans.append({snippet.mid(at, m.capturedStart() - at), false});
        spans.append({m.captured(1), true});
        at = m.capturedEnd();
    }
    // Adds the text after the last match. An empty snippet still yields one empty plain span, so
    // callers never get an empty list.
    if (at < snippet.size() || spans.isEmpty())
        spans.append({snippet.mid(at), false});
    return spans;
}

namespace {

constexpr int kFieldHeight = 34;
constexpr int kIcon = 14;
constexpr int kPad = 10;
constexpr int kGap = 8;
// The edit starts at 10 + 14 + 8 = 32 px, clear of the icon that paintEvent() draws.
constexpr int kEditLeft = kPad + kIcon + kGap;
// QLineEdit keeps 2 px free inside each side of its text.
constexpr int kEditInset = 2 * 2;

void drawSearchIcon(QPainter &p, const QRectF &r, const QColor &c)
{
    p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(r.left() + 1, r.top() + 1, 8.5, 8.5));
    p.drawLine(QPointF(r.left() + 8.6, r.top() + 8.6), QPointF(r.right() - 1, r.bottom() - 1));
}

void drawClose(QPainter &p, const QRectF &r, const QColor &c)
{
    p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
    const QRectF in = r.adjusted(3, 3, -3, -3);
    p.drawLine(in.topLeft(), in.bottomRight());
    p.drawLine(in.topRight(), in.bottomLeft());
}

} // namespace

SearchField::SearchField(QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
{
    setObjectName(QStringLiteral("kvSearchField"));
    setFixedHeight(kFieldHeight);
    m_edit->setObjectName(QStringLiteral("kvSearchEdit"));
    m_edit->setFrame(false);
    // The box around it is the field's frame; the style's focus ring would draw a second one.
    m_edit->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; }"));
    m_edit->setFont(kvFont(12.5));
    m_edit->setPlaceholderText(QStringLiteral("Search chats"));
    followTheme(m_edit, [edit = m_edit] {
        QPalette p = edit->palette();
        // A transparent base lets the rounded box painted by the parent show through the edit.
        p.setColor(QPalette::Base, Qt::transparent);
        p.setColor(QPalette::PlaceholderText, textColor(TextRole::Muted));
        p.setColor(QPalette::Text, KvTheme::kv().text);
        edit->setPalette(p);
    });
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        sidebarSearchProvider.notifier().set(text);
        update();
    });
    // Clearing the query anywhere empties the field.
    sidebarSearchProvider.listen(this, [this](const QString &query) {
        // Only an empty query is copied back into the edit. The check on the edit's own text stops
        // a needless second clear when the user emptied the field by hand.
        if (query.isEmpty() && !m_edit->text().isEmpty())
            m_edit->clear();
        // An empty and a non-empty query leave different room on the right (key hint or cross), so
        // the edit is placed again with each change.
        placeEdit();
        update();
    });
    connect(searchFocusProvider.read().get(), &SearchFocus::focusRequested, this, [this] {
        m_edit->setFocus(Qt::ShortcutFocusReason);
        // With the old query selected, typing replaces it at once.
        m_edit->selectAll();
    });
    // The ring is painted by this widget but the focus belongs to the child edit, so the change
    // has to be watched from outside the edit.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        if (old == m_edit || now == m_edit)
            update(); // the focus ring of the box
    });
    m_edit->installEventFilter(this);
}

bool SearchField::eventFilter(QObject *watched, QEvent *event)
{
    // Plain Down is taken away from the edit and sent out as downPressed(); returning true keeps
    // the edit from handling it as well. Other keys pass through.
    if (watched == m_edit && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down
        && static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier) {
        Q_EMIT downPressed();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Asks the provider rather than the edit, so the cross also shows for a query that was set
// elsewhere.
bool SearchField::showsClose() const
{
    return !sidebarSearchProvider.read().isEmpty();
}

QRect SearchField::closeRect() const
{
    return QRect(width() - kPad - kIcon, (height() - kIcon) / 2, kIcon, kIcon);
}

// The place of the key hint, or an empty rectangle when the cross takes its place or the room is
// too small. In a field 200 px wide a 40 px hint starts at 150, which leaves 150 - 8 - 32 = 110
// px; a placeholder needing more than that hides the hint.
QRect SearchField::hintRect() const
{
    if (showsClose())
        return {};
    const int w = QFontMetrics(kvKeyHint(QColor()).font).horizontalAdvance(platform_text::searchKeys());
    const QRect hint(width() - kPad - w, 0, w, height());
    // The placeholder comes first: the wider Linux key names give way at narrow widths.
    const int placeholder = QFontMetrics(m_edit->font()).horizontalAdvance(m_edit->placeholderText()) + kEditInset;
    return hint.left() - kGap - kEditLeft >= placeholder ? hint : QRect();
}

void SearchField::placeEdit()
{
    const QRect hint = hintRect();
    // The edit ends 8 px before whatever stands on its right, or at the padding when nothing does.
    // At a width of 200 the cross starts at 176, so the edit spans 32 to 168. The qMax below keeps
    // the width from going negative in a very narrow field.
    const int right = showsClose() ? closeRect().left() - kGap : hint.isEmpty() ? width() - kPad : hint.left() - kGap;
    m_edit->setGeometry(kEditLeft, 0, qMax(0, right - kEditLeft), height());
}

void SearchField::resizeEvent(QResizeEvent *)
{
    placeEdit();
}

void SearchField::paintEvent(QPaintEvent *)
{
    const KvColors &c = KvTheme::kv();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c.hover);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    if (m_edit->hasFocus())
        paintFocusRing(p, QRectF(rect()), 8);
    drawSearchIcon(p, QRectF(kPad, (height() - kIcon) / 2.0, kIcon, kIcon), textColor(TextRole::Muted));
    if (showsClose()) {
        drawClose(p, closeRect(), textColor(TextRole::Muted));
        return;
    }
    // The same rectangle that placeEdit() used, so the hint is painted only where the edit made
    // room for it.
    const QRect at = hintRect();
    if (at.isEmpty())
        return;
    const KvTextStyle hint = kvKeyHint(textColor(TextRole::Muted));
    p.setFont(hint.font);
    p.setPen(hint.color);
    p.drawText(at, Qt::AlignRight | Qt::AlignVCenter, platform_text::searchKeys());
}

void SearchField::mouseReleaseEvent(QMouseEvent *event)
{
    // The cross is 14 px wide but takes clicks 4 px further out on each side, a 22 px square.
    if (showsClose() && closeRect().adjusted(-4, -4, 4, 4).contains(event->position().toPoint())) {
        m_edit->clear();
        // clear() reports a change only if the edit held text. Setting the provider as well
        // removes a query that was never in the edit.
        sidebarSearchProvider.notifier().set(QString());
        return;
    }
    // A click on the icon, the hint or the padding lands on this widget and not on the edit, so
    // the focus is handed on.
    m_edit->setFocus(Qt::MouseFocusReason);
}

QVariant SearchResultsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &r = m_rows.at(index.row());
    // A hit shows its title here; the other kinds carry their wording in text and leave hit empty.
    if (role == Qt::DisplayRole)
        return r.kind == Kind::Hit ? r.hit.title : r.text;
    return {};
}

void SearchResultsModel::setRows(QList<Row> rows)
{
    // A reset makes the view forget its current index. SearchResults therefore remembers the chat
    // in m_currentId and finds its row again in showResults().
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

namespace {

constexpr int kTitleLine = 18;
constexpr int kSnippetLine = 16;

class SearchResultDelegate : public QStyledItemDelegate {
public:
    SearchResultDelegate(SearchResults *view)
        : QStyledItemDelegate(view)
        , m_view(view)
        , m_titleFont(kvFont(13))
        , m_snippetFont(kvFont(11.5))
        , m_titleMetrics(m_titleFont)
        , m_snippetMetrics(m_snippetFont)
    {
    }

    // Heights from the text's plain width alone: no layout of all hits at once.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // These heights have to agree with the offsets in paint(): 6 px above and below, the title
        // line, then 2 px and the snippet.
        const SearchResultsModel::Row &r = m_view->resultsModel()->row(index.row());
        if (r.kind != SearchResultsModel::Kind::Hit)
            return {0, 30};
        if (r.hit.isTitle)
            return {0, 12 + kTitleLine};
        // The 20 px are the 10 px margins that paint() leaves on each side. The floor of 40 covers
        // a viewport that has little or no width yet.
        const int width = qMax(40, m_view->viewport()->width() - 20);
        QString plain = r.hit.snippet;
        // The markers are not painted, so they must not count towards the width.
        plain.remove(QChar(1)).remove(QChar(2));
        const int lines = m_snippetMetrics.horizontalAdvance(plain) > width ? 2 : 1;
        // One snippet line gives 12 + 18 + 2 + 16 = 48 px and two give 64. paintSnippet() lays out
        // two lines at most, so longer text needs no more.
        return {0, 12 + kTitleLine + 2 + lines * kSnippetLine};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const SearchResultsModel::Row &r = m_view->resultsModel()->row(index.row());
        const KvColors &c = KvTheme::kv();
        const QRect box = option.rect;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // Error, empty and closing rows are plain text, without hover fill, focus ring or snippet.
        if (r.kind != SearchResultsModel::Kind::Hit) {
            p->setFont(kvFont(r.kind == SearchResultsModel::Kind::Footer ? 11 : 12));
            p->setPen(r.kind == SearchResultsModel::Kind::Error ? c.danger : textColor(TextRole::Faint));
            p->drawText(box.adjusted(10, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, r.text);
            p->restore();
            return;
        }
        // The open chat's colour wins over the hover colour when both apply. The constructor
        // repaints the viewport whenever the active chat changes, which keeps this current.
        const bool open = activeConversationIdProvider.read() == r.hit.conversationId;
        p->setPen(Qt::NoPen);
        if (open || (option.state & QStyle::State_MouseOver)) {
            p->setBrush(open ? c.accentSoft : c.hover);
            p->drawRoundedRect(QRectF(box).adjusted(0, 0.5, 0, -0.5), 8, 8);
        }
        // The row state alone marks the current row; the ring also requires that the list itself
        // holds the focus.
        if ((option.state & QStyle::State_HasFocus) && m_view->hasFocus())
            paintFocusRing(*p, QRectF(box).adjusted(0, 0.5, 0, -0.5), 8);
        const QRect inner = box.adjusted(10, 6, -10, -6);
        p->setFont(m_titleFont);
        p->setPen(c.text);
        p->drawText(QRect(inner.left(), inner.top(), inner.width(), kTitleLine), Qt::AlignLeft | Qt::AlignVCenter,
                    m_titleMetrics.elidedText(r.hit.title, Qt::ElideRight, inner.width()));
        if (!r.hit.isTitle)
            paintSnippet(p, r.hit.snippet, QRect(inner.left(), inner.top() + kTitleLine + 2, inner.width(),
                                                 inner.bottom() - inner.top() - kTitleLine - 2), c);
        p->restore();
    }

private:
    void paintSnippet(QPainter *p, const QString &snippet, const QRect &area, const KvColors &c) const
    {
        const QFont &font = m_snippetFont;
        QString text;
        QList<QTextLayout::FormatRange> formats;
        for (const SnippetSpan &s : highlightSpans(snippet)) {
            if (s.matched) {
                QTextLayout::FormatRange f;
                // Ranges count in the text without markers, so each starts at the length gathered
                // so far: for "a" followed by a matched "bc" the range starts at 1 and has length
                // 2.
                f.start = int(text.size());
                f.length = int(s.text.size());
                f.format.setForeground(c.accent);
                f.format.setFontWeight(600);
                formats.append(f);
            }
            text += s.text;
        }
        // One character replaces one character, so the ranges collected above still fit. A line
        // break left in would not wrap like ordinary text.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(text, font);
        beginLayout(layout, formats, QTextOption::WrapAtWordBoundaryOrAnywhere);
        qreal y = 0;
        for (int i = 0; i < 2; ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(area.width());
            line.setPosition(QPointF(0, y));
            // Lines are set a fixed 16 px apart rather than by the font's own height, to match
            // what sizeHint() reserved.
            y += kSnippetLine;
        }
        layout.endLayout();
        p->setPen(textColor(TextRole::Muted));
        p->save();
        p->setClipRect(area);
        // The second line ends in "…" when the snippet goes on; its matches keep their mark.
        const int shown = layout.lineCount() > 0 ? layout.lineAt(layout.lineCount() - 1).textStart()
                + layout.lineAt(layout.lineCount() - 1).textLength()
                                                 : 0;
        // shown is the position just after the last character laid out. If two lines end at 80 in
        // a text of 120 characters, the second is laid out again with an ellipsis; otherwise the
        // layout is drawn as it is.
        if (shown < text.size() && layout.lineCount() == 2) {
            layout.lineAt(0).draw(p, area.topLeft());
            // Passes on all the remaining text, not just the second line's part, so that the cut
            // line can fill its width up to the ellipsis.
            const int from = layout.lineAt(1).textStart();
            paintCutLine(p, text.mid(from), shifted(formats, from), font,
                         QRect(area.left(), area.top() + kSnippetLine, area.width(), kSnippetLine));
        } else {
            layout.draw(p, area.topLeft());
        }
        p->restore();
    }

    // Formats and wrap mode have to be set before lines are created. The layout is left open: the
    // caller creates its lines and then calls endLayout().
    static void beginLayout(QTextLayout &layout, const QList<QTextLayout::FormatRange> &formats,
                            QTextOption::WrapMode wrap)
    {
        layout.setFormats(formats);
        QTextOption option;
        option.setWrapMode(wrap);
        layout.setTextOption(option);
        layout.beginLayout();
    }

    // The ranges moved to a text that starts at from; ranges before it are dropped.
    static QList<QTextLayout::FormatRange> shifted(const QList<QTextLayout::FormatRange> &formats, int from)
    {
        QList<QTextLayout::FormatRange> out;
        for (QTextLayout::FormatRange f : formats) {
            const int end = f.start + f.length;
            if (end <= from)
                continue;
            // A range that straddles the cut keeps only its tail. With from = 40, a range from 35
            // to 45 becomes start 0 and length 45 - 40 - 0 = 5, while one from 50 to 55 becomes
            // start 10 with its length of 5 unchanged.
            f.start = qMax(0, f.start - from);
            f.length = end - from - f.start;
            out.append(f);
        }
        return out;
    }

    // One line of text with its formats, cut to the box's width with a trailing "…".
    static void paintCutLine(QPainter *p, const QString &text, const QList<QTextLayout::FormatRange> &formats,
                             const QFont &font, const QRect &box)
    {
        const QString ellipsis(QChar(0x2026));
        // The ellipsis gets its width first and the text takes what remains. Wrapping anywhere
        // lets the text break inside a word instead of leaving a gap before the ellipsis.
        const int room = box.width() - QFontMetrics(font).horizontalAdvance(ellipsis);
        QTextLayout layout(text, font);
        beginLayout(layout, formats, QTextOption::WrapAnywhere);
        QTextLine line = layout.createLine();
        if (line.isValid()) {
            line.setLineWidth(qMax(0, room));
            line.setPosition(QPointF(0, 0));
        }
        layout.endLayout();
        if (!line.isValid())
            return;
        line.draw(p, box.topLeft());
        // naturalTextWidth() is the width the text really fills, so the ellipsis follows the last
        // letter directly. drawText() takes a baseline position, hence the added ascent.
        p->drawText(QPointF(box.left() + line.naturalTextWidth(), box.top() + line.ascent()), ellipsis);
    }

    // The view is also the delegate's parent, so the pointer stays valid for the delegate's
    // lifetime.
    SearchResults *m_view;
    // Built once: every row's height and paint measures with them.
    const QFont m_titleFont;
    const QFont m_snippetFont;
    const QFontMetrics m_titleMetrics;
    const QFontMetrics m_snippetMetrics;
};

} // namespace

SearchResults::SearchResults(QWidget *parent)
    : QListView(parent)
    , m_model(new SearchResultsModel(this))
    , m_debounce(new QTimer(this))
    , m_hits(new SearchHits(this))
{
    setObjectName(QStringLiteral("kvSearchResults"));
    setModel(m_model);
    setItemDelegate(new SearchResultDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A few hundred hits are measured a part at a time: the first ones paint before the rest are laid out.
    setLayoutMode(QListView::Batched);
    setBatchSize(30);
    // The current index alone marks the keyboard's place, and the delegate paints it as a ring.
    setSelectionMode(QAbstractItemView::NoSelection);
    // Reached from the field with Down (or Tab); a click opens the chat and leaves the focus alone.
    setFocusPolicy(Qt::TabFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Each change of the query restarts this timer, so a quickly typed word leads to one search
    // for its final form.
    m_debounce->setSingleShot(true);
    m_debounce->setInterval(kDebounceMs);
    connect(m_debounce, &QTimer::timeout, this, &SearchResults::searchNow);
    connect(m_hits, &SearchHits::updated, this, &SearchResults::showResults);
    connect(this, &QListView::clicked, this, [this](const QModelIndex &index) {
        const SearchResultsModel::Row &r = m_model->row(index.row());
        if (r.kind == SearchResultsModel::Kind::Hit)
            activeConversationIdProvider.notifier().setState(r.hit.conversationId);
    });
    sidebarSearchProvider.listen(this, [this](const QString &query) { queryChanged(query); });
    activeConversationIdProvider.listen(this, [this](const auto &) { viewport()->update(); });
    // Takes over a query that was set before this list existed; the listener above handles later
    // changes.
    queryChanged(sidebarSearchProvider.read());
    // The store's first search waits for the first frame.
    afterFirstFrame(this, [this] { searchNow(); });
}

// Accepts any number, including the -1 of an invalid index and rows past the end, so callers can
// pass row + 1 or row - 1 unchecked.
bool SearchResults::isHit(int row) const
{
    return row >= 0 && row < m_model->rowCount() && m_model->row(row).kind == SearchResultsModel::Kind::Hit;
}

// Makes a hit the current row, scrolls to it and remembers its chat. A row that is not a hit
// changes nothing.
void SearchResults::moveTo(int row)
{
    if (!isHit(row))
        return;
    m_currentId = m_model->row(row).hit.conversationId;
    const QModelIndex index = m_model->index(row);
    setCurrentIndex(index);
    scrollTo(index);
    viewport()->update();
}

// Returns false and leaves the focus where it is when there is no hit to land on, as during
// loading, after an error or with no matches. The row is chosen before the focus moves, so
// focusInEvent() finds a valid one and keeps it.
bool SearchResults::enterFromField()
{
    if (!isHit(0))
        return false;
    moveTo(0);
    setFocus(Qt::TabFocusReason);
    return true;
}

void SearchResults::openCurrent()
{
    const int row = currentIndex().row();
    if (isHit(row))
        activeConversationIdProvider.notifier().setState(m_model->row(row).hit.conversationId);
}

void SearchResults::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    // Tabbing back keeps the current hit; only without one does the first hit become current.
    if (!isHit(currentIndex().row()))
        moveTo(0);
}

void SearchResults::keyPressEvent(QKeyEvent *event)
{
    // The row is -1 when nothing is current: Down then goes to row 0, and Up leaves the list just
    // as it does from the first row.
    const int row = currentIndex().row();
    switch (event->key()) {
    case Qt::Key_Down:
        moveTo(row + 1); // the closing line is not a hit: the last hit stays current
        return;
    case Qt::Key_Up:
        if (row <= 0)
            Q_EMIT leftUp();
        else
            moveTo(row - 1);
        return;
    case Qt::Key_Escape:
        Q_EMIT leftUp();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        openCurrent();
        return;
    default:
        QListView::keyPressEvent(event);
    }
}

void SearchResults::queryChanged(const QString &query)
{
    // The same query is skipped only while it is being watched; otherwise it goes on to start a
    // search, as in the constructor's first call.
    if (query == m_query && m_hits->watching())
        return;
    m_query = query;
    // Nothing is shown while the new results load.
    m_hits->stop();
    m_model->setRows({});
    m_debounce->start();
}

void SearchResults::searchNow()
{
    // A direct call may come before the timer runs out; stopping the timer spares a second call
    // for the same query.
    m_debounce->stop();
    if (m_hits->watching())
        return;
    m_hits->watch(m_query);
}

// Rebuilds all rows from the current state of the search. An error stands alone and no hits give a
// single notice; three hits give four rows, with the closing line last. Hits therefore start at
// row 0, which enterFromField() and focusInEvent() rely on.
void SearchResults::showResults()
{
    QList<SearchResultsModel::Row> rows;
    if (const std::optional<QString> error = m_hits->error()) {
        rows.append({SearchResultsModel::Kind::Error, {}, *error});
    } else {
        const QList<SearchHit> hits = m_hits->hits();
        if (hits.isEmpty())
            rows.append({SearchResultsModel::Kind::Empty, {}, QStringLiteral("No matches")});
        for (const SearchHit &hit : hits)
            rows.append({SearchResultsModel::Kind::Hit, hit, {}});
        if (!hits.isEmpty())
            rows.append({SearchResultsModel::Kind::Footer, {}, QStringLiteral("Matches in titles and messages")});
    }
    m_model->setRows(std::move(rows));
    // New results keep the keyboard on the chat it was on (or on the first hit).
    if (hasFocus()) {
        // Row 0 is the fallback when the remembered chat is no longer among the hits. If there are
        // no hits at all, moveTo() does nothing and m_currentId stays for the next results.
        int keep = 0;
        for (int i = 0; i < m_model->rowCount(); ++i) {
            if (isHit(i) && m_model->row(i).hit.conversationId == m_currentId)
                keep = i;
        }
        moveTo(keep);
    }
    // Sent for errors and empty results too, and only after the rows and the current hit are in
    // place.
    Q_EMIT resultsShown();
}

} // namespace kv
