/*
 * Draws one chat message and handles its clicks, hover and text selection: a user's message as a
 * plain-text bubble, a reply as Markdown with reasoning, code blocks, sources and a footer. New
 * content enters through setData, which refreshes documents, child widgets and button actions and
 * marks the layout stale when parts may move. layoutAt then hands measuring callbacks to
 * layoutMessageTile and stores the rectangles in m_layout, which painting, hit tests and clicks
 * rely on. Whether the reasoning is open and which phrase is current live in a map the tile merely
 * points to, and that pointer may be null.
 */
#include "features/chat/transcript/message_tile.h"

#include "ui/action_button.h"
#include "ui/attachment_files.h"
#include "ui/chat_fonts.h"
#include "features/chat/transcript/code_block_view.h"
#include "features/chat/transcript/message_attachments.h"
#include "features/chat/transcript/message_tile_layout.h"
#include "features/chat/transcript/output_files.h"
#include "ui/toast.h"
#include "ui/text_prompt_dialog.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QToolTip>

#include <climits>
#include <cmath>

namespace kv {

namespace {

// Padding on one side of the bubble. paintEvent doubles both values: a bubble no larger than 28 by
// 20 has no room for content and is not drawn.
constexpr int kBubblePadH = 14;
constexpr int kBubblePadV = 10;
// Keys into the map behind m_state. Because that map is outside the tile, the values can outlast
// it; renaming a key drops whatever is stored under the old name.
const QString kReasoningKey = QStringLiteral("reasoningOpen");
const QString kPhraseKey = QStringLiteral("phrase");

QFont monoSmall() { return chatMonoFont(11); }

// The tile may be recycled while the dialog is open; the edit carries on from its copies.
QCoro::Task<> editMessage(QWidget *context, MessageTileData message, MessageTileActions actions)
{
    // The coroutine suspends here until the dialog closes, so what follows may use the by-value
    // parameters but nothing that belongs to the tile.
    const std::optional<QString> text = co_await showTextPrompt(context, QStringLiteral("Resend"), message.content,
                                                                QStringLiteral("Edit message"), true);
    // A cancelled dialog, text of nothing but whitespace or an empty callback ends the edit.
    // Trimming serves this test alone; the text is sent on with its outer whitespace intact.
    if (!text || text->trimmed().isEmpty() || !actions.editAndResend)
        co_return;
    actions.editAndResend(message, *text);
}

// Rounds to a whole number, so 41.6 becomes "~42 tok/s". A missing speed gives an empty string,
// which paintTicker takes as nothing to draw.
QString speedText(const std::optional<double> &speed)
{
    if (!speed)
        return {};
    return QStringLiteral("~") + QString::number(qint64(std::round(*speed))) + QStringLiteral(" tok/s");
}

} // namespace

// The first entry doubles as the fallback when no phrase is stored, and pickPhrase loops until it
// draws a different one, so the list needs at least two distinct phrases.
const QStringList &MessageTile::workingPhrases()
{
    static const QStringList phrases = {
        QStringLiteral("Thinking…"), QStringLiteral("Pondering…"), QStringLiteral("Making the sauces…"),
        QStringLiteral("Mulling it over…"), QStringLiteral("Putting the kettle on…"),
        QStringLiteral("Consulting the archives…"), QStringLiteral("Warming up the tokens…"),
        QStringLiteral("Stirring the pot…"), QStringLiteral("Counting the beans…"), QStringLiteral("Sharpening pencils…"),
        QStringLiteral("Reading the fine print…"), QStringLiteral("Connecting the dots…"),
        QStringLiteral("Rummaging in the drawer…"), QStringLiteral("Weighing the options…"),
        QStringLiteral("Checking the map…"), QStringLiteral("Herding tokens…"), QStringLiteral("Tightening the bolts…"),
        QStringLiteral("Plotting a course…"), QStringLiteral("Polishing the answer…"), QStringLiteral("Nearly there…")};
    return phrases;
}

// Hands out a mutable reference to one function shared by all tiles, so assigning to it replaces
// the source for each of them. A replacement must return an index from 0 up to but not including
// the bound, and must vary: pickPhrase keeps drawing while it gets the current phrase.
std::function<int(int)> &MessageTile::randomSource()
{
    static std::function<int(int)> source = [](int bound) { return int(QRandomGenerator::global()->bounded(bound)); };
    return source;
}

// Builds the parts for one role: a user's tile gets m_userDoc and, unless read-only, an Edit
// button; a reply gets m_md and a Retry button. setData does not create the missing Markdown
// document or buttons, so a tile has to keep the role it was built with. The state map is
// borrowed, not owned, and must outlive the tile.
MessageTile::MessageTile(MessageTileData data, QVariantMap *state, const ChatColors &colors, MessageTileActions actions,
                         QWidget *parent)
    : TranscriptTile(parent), m_data(std::move(data)), m_state(state), m_colors(colors), m_actions(std::move(actions))
{
    // Without tracking, move events arrive only while a button is held, and the hand cursor and
    // source tooltips would not follow plain hovering.
    setMouseTracking(true);
    if (m_data.isUser()) {
        rebuildUserDoc();
        if (!m_data.readOnly) {
            m_editButton = new ActionButton(ActionButton::Icon::Edit, QStringLiteral("Edit"), m_colors, this);
            m_editButton->setObjectName(QStringLiteral("edit"));
        }
    } else {
        m_md = std::make_unique<MarkdownDocument>(m_colors);
        syncCodeViews(m_md->setMarkdown(m_data.shownText()));
        m_retryButton = new ActionButton(ActionButton::Icon::Retry, QStringLiteral("Retry"), m_colors, this);
        m_retryButton->setObjectName(QStringLiteral("retry"));
    }
    m_copyButton = new ActionButton(ActionButton::Icon::Copy, QStringLiteral("Copy"), m_colors, this);
    m_copyButton->setObjectName(QStringLiteral("copy"));
    syncButtons();
    syncAttachments();

    // updateTicker starts and stops this timer; each timeout picks another phrase.
    m_phraseTimer.setInterval(2600);
    connect(&m_phraseTimer, &QTimer::timeout, this, &MessageTile::pickPhrase);
    // The dot breathes 0.35 → 1.0 → 0.35, 1400 ms each way.
    m_pulse.setDuration(2800);
    // A looping value animation jumps from end to start, so both ends are 0.35 and the peak sits
    // at the halfway key; otherwise the dot would flash at each loop.
    m_pulse.setStartValue(0.35);
    m_pulse.setKeyValueAt(0.5, 1.0);
    m_pulse.setEndValue(0.35);
    m_pulse.setEasingCurve(QEasingCurve::InOutSine);
    m_pulse.setLoopCount(-1);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_pulseValue = v.toReal();
        // Repaints the ticker's strip with a small margin instead of the whole tile, since this
        // runs on each animation frame.
        update(m_layout.ticker.adjusted(-2, -2, 2, 2));
    });
    m_phraseFade.setDuration(350);
    m_phraseFade.setStartValue(0.0);
    m_phraseFade.setEndValue(1.0);
    connect(&m_phraseFade, &QVariantAnimation::valueChanged, this, [this] { update(m_layout.ticker); });
    updateTicker();
}

MessageTile::~MessageTile() = default;

// Lays the user's text out as typed, without parsing Markdown: each line becomes a block of its
// own with a fixed height of 13.5 × 1.5 = 20.25 pixels.
void MessageTile::rebuildUserDoc()
{
    m_userDoc = std::make_unique<QTextDocument>();
    MarkdownDocument::configureDocument(*m_userDoc);
    QTextCursor cur(m_userDoc.get());
    QTextBlockFormat bf;
    bf.setLineHeight(13.5 * 1.5, QTextBlockFormat::FixedHeight);
    QTextCharFormat cf;
    cf.setFont(chatFont(13.5));
    cf.setForeground(m_colors.textBody);
    cur.setBlockFormat(bf);
    cur.setBlockCharFormat(cf);
    const QStringList lines = m_data.content.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // A new document already holds one block, so the first line goes into it. "a\nb" gives two
        // blocks, and empty content gives one empty block.
        if (i > 0)
            cur.insertBlock(bf, cf);
        cur.insertText(lines[i], cf);
    }
}

// Takes a new snapshot of the message. The comparisons need the old m_data and so come before the
// assignment, while the sync calls read the new m_data and come after it.
void MessageTile::setData(const MessageTileData &data)
{
    const bool textChanged = data.shownText() != m_data.shownText();
    const bool reasoningChanged = data.shownReasoning() != m_data.shownReasoning();
    const bool userChanged = data.content != m_data.content;
    const bool attachmentsChanged = data.attachments != m_data.attachments;
    // Most updates of a streaming reply only repaint (speed, activity); only these move parts.
    const bool relayout = messageLayoutChanges(m_data, data, reasoningOpen());
    m_data = data;
    if (m_md && textChanged)
        syncCodeViews(m_md->setMarkdown(m_data.shownText()));
    if (m_data.isUser() && userChanged)
        rebuildUserDoc();
    // Dropped here and built again by the reasoningHeight callback when a layout next asks for it,
    // so collapsed reasoning costs nothing while it streams in.
    if (reasoningChanged)
        m_reasoningDoc.reset();
    syncButtons();
    if (attachmentsChanged)
        syncAttachments();
    updateTicker();
    // No real width equals -1, so the next layoutAt cannot return early. Resetting the width
    // leaves the old rectangles in place until then.
    if (relayout)
        m_layout.width = -1;
    update();
}

// Matches the code widgets, keyed by segment index, to the current segments from firstChanged
// onwards; widgets before that index stay untouched. With views at 1, 2 and 4 and firstChanged 2,
// view 1 is left alone while 2 and 4 are checked.
void MessageTile::syncCodeViews(int firstChanged)
{
    const auto &segs = m_md->segments();
    for (auto it = m_codeViews.lower_bound(firstChanged); it != m_codeViews.end();) {
        const int i = it->first;
        // A view is reused if its index still holds code in the same language, so a block that
        // grows during streaming keeps its widget. If the segment is gone, is now text or has
        // another language, the view is deleted.
        const bool keep = i < int(segs.size()) && segs[size_t(i)].kind == MarkdownDocument::Segment::Kind::Code
                          && segs[size_t(i)].language == it->second->language();
        if (keep) {
            it->second->setCode(segs[size_t(i)].code);
            ++it;
        } else {
            delete it->second;
            // erase returns the following entry; advancing the erased iterator instead would be
            // undefined behaviour.
            it = m_codeViews.erase(it);
        }
    }
    // Creates the views that are still lacking, including replacements for those deleted above
    // because the language changed.
    for (int i = qMax(0, firstChanged); i < int(segs.size()); ++i) {
        if (segs[size_t(i)].kind != MarkdownDocument::Segment::Kind::Code || m_codeViews.count(i))
            continue;
        auto *view = new CodeBlockView(segs[size_t(i)].code, segs[size_t(i)].language, m_colors, this);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        view->show();
        m_codeViews[i] = view;
    }
}

// Rebinds the buttons to the current message. The closures capture values from this moment, so
// this has to run after each change of m_data or a click would act on older content.
void MessageTile::syncButtons()
{
    const MessageTileData d = m_data;
    // The buttons are the tile's children: their actions run only while the tile is there.
    if (m_editButton) {
        if (d.streaming || d.busy || d.readOnly || !m_actions.editAndResend) {
            m_editButton->setAction({});
        } else {
            m_editButton->setAction([this, d] { editMessage(this, d, m_actions); });
        }
    }
    const QString content = d.content;
    if (m_copyButton) {
        // A user's message can be copied even when empty, a reply only once it has content. What
        // is copied is the raw content, not the text as rendered.
        if (d.isUser() || !content.isEmpty())
            m_copyButton->setAction([this, content] { copyToClipboard(this, content); });
        else
            m_copyButton->setAction({});
    }
    if (m_retryButton) {
        if (footerShowsActions(d) && m_actions.regenerate)
            m_retryButton->setAction([actions = m_actions, id = d.conversationId] { actions.regenerate(id); });
        else
            m_retryButton->setAction({});
    }
}

void MessageTile::syncAttachments()
{
    // A user's bubble holds what was attached; a reply shows the files it produced.
    const bool user = m_data.isUser();
    QList<Attachment> shown;
    for (const Attachment &a : std::as_const(m_data.attachments)) {
        // The comparison flips with the role: for a user it passes whatever is not "output", for a
        // reply only "output" entries.
        if ((a.kind == QLatin1String("output")) != user)
            shown << a;
    }
    // Clearing the pointers matters as much as deleting: measures, layoutAt and partRect treat a
    // non-null pointer as a live view.
    if (shown.isEmpty()) {
        delete m_attachmentsView;
        m_attachmentsView = nullptr;
        delete m_outputView;
        m_outputView = nullptr;
        return;
    }
    // Filled in on first need, before either view is built, so a tile without attachments to show
    // never asks for the default provider.
    if (!m_actions.files)
        m_actions.files = AttachmentFiles::fromProviders();
    if (user) {
        if (m_attachmentsView) {
            m_attachmentsView->setAttachments(shown);
        } else {
            m_attachmentsView = new MessageAttachments(shown, m_actions.files, m_colors, this);
            m_attachmentsView->show();
        }
    } else {
        if (m_outputView) {
            m_outputView->setAttachments(shown);
        } else {
            m_outputView = new OutputFiles(shown, m_actions.files, m_colors, this);
            m_outputView->show();
        }
    }
}

// Without a state map the reasoning counts as closed, and clicking its header cannot open it.
bool MessageTile::reasoningOpen() const { return m_state && m_state->value(kReasoningKey).toBool(); }

// A non-empty activity from the message wins over the stored phrase, and the first working phrase
// is used when neither exists.
QString MessageTile::currentPhrase() const
{
    if (m_data.activity && !m_data.activity->isEmpty())
        return *m_data.activity;
    const QString p = m_state ? m_state->value(kPhraseKey).toString() : QString();
    return p.isEmpty() ? workingPhrases().first() : p;
}

// Starts or stops the animations to suit the message. The phrase timer's active state marks
// whether the words are already running; restarting it on each update of a fast stream would keep
// pushing back the 2600 ms timeout, and the phrase would not change.
void MessageTile::updateTicker()
{
    const bool words = messageShowsWorkingWords(m_data);
    if (words && !m_phraseTimer.isActive()) {
        m_phraseTimer.start();
        m_pulse.start();
    } else if (!words && m_phraseTimer.isActive()) {
        m_phraseTimer.stop();
        m_pulse.stop();
        m_pulseValue = 1.0;
    }
    // The loading arc turns with the same pulse but needs no phrase timer. This check comes after
    // the branch above so that a pulse just stopped there starts again when loading is shown.
    if (messageShowsLoading(m_data) && m_pulse.state() != QAbstractAnimation::Running)
        m_pulse.start();
}

void MessageTile::pickPhrase()
{
    const QStringList &all = workingPhrases();
    const QString current = m_state ? m_state->value(kPhraseKey, all.first()).toString() : all.first();
    QString next = current;
    while (next == current)
        next = all.at(randomSource()(int(all.size())));
    // Read before the map changes, to learn whether the visible words differ afterwards. While an
    // activity is shown, the stored phrase moves on unseen and no fade starts.
    const QString shownBefore = currentPhrase();
    if (m_state)
        m_state->insert(kPhraseKey, next);
    if (currentPhrase() != shownBefore) {
        m_previousPhrase = shownBefore;
        // Starting an animation that is already running does nothing, so it is stopped first to
        // make the fade begin at 0.
        m_phraseFade.stop();
        m_phraseFade.start();
    }
    update(m_layout.ticker);
}

// --- layout ---

int MessageTile::heightAtWidth(int width)
{
    layoutAt(width);
    return m_layout.height;
}

void MessageTile::resizeEvent(QResizeEvent *) { layoutAt(width()); }

// Supplies the callbacks that layoutMessageTile uses to size the parts. They capture the tile and
// set widths on its documents, so measuring also leaves each document wrapped as it will be
// painted.
MessageTileMeasures MessageTile::measures()
{
    MessageTileMeasures m;
    m.reasoningOpen = reasoningOpen();
    if (m_data.isUser()) {
        m.userText = [this](int maxWidth) {
            m_userDoc->setTextWidth(maxWidth);
            // Wraps at the limit first, then shrinks to the widest line so that short messages get
            // narrow bubbles. With a limit of 400 and an ideal width of 120.3 the result is 121;
            // rounding down could wrap the last word onto a new line.
            const int w = qMin(maxWidth, int(std::ceil(m_userDoc->idealWidth())));
            m_userDoc->setTextWidth(w);
            return QSize(w, int(std::ceil(m_userDoc->size().height())));
        };
        if (m_attachmentsView)
            m.files = [this](int maxWidth) { return m_attachmentsView->layoutFor(maxWidth); };
        return m;
    }
    if (m_outputView)
        m.files = [this](int maxWidth) { return m_outputView->layoutFor(maxWidth); };
    m.reasoningHeight = [this](int width) {
        // Built on the first request and then reused, with just the width set anew, until setData
        // sees different reasoning text.
        if (!m_reasoningDoc) {
            m_reasoningDoc = std::make_unique<QTextDocument>();
            MarkdownDocument::configureDocument(*m_reasoningDoc);
            QTextCursor cur(m_reasoningDoc.get());
            QTextBlockFormat bf;
            bf.setLineHeight(12.5 * 1.5, QTextBlockFormat::FixedHeight);
            QTextCharFormat cf;
            cf.setFont(chatFont(12.5));
            cf.setForeground(m_colors.textFaint);
            cur.setBlockFormat(bf);
            cur.setBlockCharFormat(cf);
            cur.insertText(m_data.shownReasoning(), cf);
        }
        m_reasoningDoc->setTextWidth(width);
        return int(std::ceil(m_reasoningDoc->size().height()));
    };
    const auto &segs = m_md->segments();
    // One flag per segment in segment order, so an index here is the same index that segmentHeight
    // and m_codeViews use.
    m.codeSegments.reserve(qsizetype(segs.size()));
    for (const auto &seg : segs)
        m.codeSegments << (seg.kind == MarkdownDocument::Segment::Kind::Code);
    m.segmentHeight = [this](int i, int width) {
        const auto &seg = m_md->segments()[size_t(i)];
        // A code block's height comes from its text alone, so neither the width nor an existing
        // view is needed.
        if (seg.kind == MarkdownDocument::Segment::Kind::Code)
            return CodeBlockView::heightFor(seg.code);
        // Setting a new width makes the document lay itself out again, so text already wrapped at
        // this width is left as it is.
        if (seg.doc->textWidth() != width)
            seg.doc->setTextWidth(width);
        return int(std::ceil(seg.doc->size().height()));
    };
    return m;
}

// Computes the rectangles and moves the child widgets to them. The stored width is the sole sign
// of a valid layout: an equal width returns at once, so a change that moves parts has to set it to
// -1 first.
void MessageTile::layoutAt(int width)
{
    if (width == m_layout.width)
        return;
    m_layout = layoutMessageTile(m_data, width, measures());
    const MessageTileLayout &l = m_layout;
    if (m_attachmentsView)
        m_attachmentsView->setGeometry(l.files);
    if (m_outputView) {
        m_outputView->setVisible(l.filesShown);
        if (l.filesShown)
            m_outputView->setGeometry(l.files);
    }
    for (const auto &[i, view] : m_codeViews) {
        // A view whose segment has no rectangle in this layout keeps its previous geometry.
        if (auto it = l.segments.find(i); it != l.segments.end())
            view->setGeometry(it->second);
    }
    if (m_data.isUser()) {
        m_copyButton->setGeometry(l.copyButton);
        if (m_editButton)
            m_editButton->setGeometry(l.editButton);
        // Must return here, since a user's tile has no Retry button and the lines below use that
        // pointer unchecked.
        return;
    }
    // Copy and Retry sit in the footer's row; without a footer there are none.
    m_copyButton->setVisible(!l.copyButton.isNull());
    m_retryButton->setVisible(!l.retryButton.isNull());
    if (!l.copyButton.isNull())
        m_copyButton->setGeometry(l.copyButton);
    if (!l.retryButton.isNull())
        m_retryButton->setGeometry(l.retryButton);
}

// --- painting ---

void MessageTile::paintDocument(QPainter &p, QTextDocument *doc, const QRect &rect, int piece, const QRect &clip) const
{
    // From here on the origin is the document's top-left corner, so block rectangles and the clip
    // are in document coordinates. restore() at the end undoes the shift for the caller.
    p.save();
    p.translate(rect.topLeft());
    // Side rules of quotes and the thematic breaks are ours; the text layout has neither.
    for (const QRectF &r : MarkdownDocument::quoteRules(*doc))
        p.fillRect(r, m_colors.border);
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        if (!bf.boolProperty(RuleProperty))
            continue;
        const QRectF br = doc->documentLayout()->blockBoundingRect(b);
        p.fillRect(QRectF(bf.leftMargin(), br.center().y(), rect.width() - bf.leftMargin(), 1), m_colors.hairline);
    }
    // Tables: a hairline under every row, none between columns.
    for (QTextFrame *frame : doc->rootFrame()->childFrames()) {
        auto *table = qobject_cast<QTextTable *>(frame);
        if (!table)
            continue;
        const QRectF box = doc->documentLayout()->frameBoundingRect(table);
        // Finds the right end of the row lines from the content: the furthest right edge among the
        // last column's cells plus 8. With the table at 0, a margin of 4 and cell text ending at
        // 300, w is 304 and the lines run from 4 to 308.
        const qreal right = box.left() + table->format().leftMargin() + [&] {
            qreal w = 0;
            for (int r = 0; r < table->rows(); ++r) {
                const QTextTableCell last = table->cellAt(r, table->columns() - 1);
                w = qMax(w, doc->documentLayout()->blockBoundingRect(last.firstCursorPosition().block()).right() + 8
                                - box.left() - table->format().leftMargin());
            }
            return w;
        }();
        for (int r = 0; r < table->rows(); ++r) {
            qreal bottom = 0;
            for (int c = 0; c < table->columns(); ++c)
                bottom = qMax(bottom, doc->documentLayout()->blockBoundingRect(table->cellAt(r, c).lastCursorPosition().block()).bottom());
            p.fillRect(QRectF(box.left() + table->format().leftMargin(), bottom + 7, right - box.left() - table->format().leftMargin(), 1),
                       m_colors.hairline);
        }
    }
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.palette.setColor(QPalette::Text, m_colors.textBody);
    // An invalid clip means the whole document is drawn, which is what the user bubble asks for.
    if (clip.isValid())
        ctx.clip = clip;
    if (m_selActive) {
        // Turns the tile's selection into offsets for this piece. A missing end means the
        // selection runs on beyond the tile on that side; INT_MAX for from or -1 for to marks a
        // piece outside it. A selection from piece 1 offset 5 to piece 3 offset 2 covers piece 1
        // from 5 to its end, all of piece 2, and 0 to 2 of piece 3.
        const int from = m_selFrom ? (m_selFrom->piece > piece ? INT_MAX : m_selFrom->piece < piece ? 0 : m_selFrom->offset) : 0;
        const int to = m_selTo ? (m_selTo->piece < piece ? -1 : m_selTo->piece > piece ? INT_MAX : m_selTo->offset) : INT_MAX;
        // characterCount includes the final block separator, so the last valid cursor position is
        // one less. Clamping to it keeps old offsets valid after the text has become shorter.
        const int end = doc->characterCount() - 1;
        const int a = qBound(0, from, end), b = qBound(0, to, end);
        if (b > a && from != INT_MAX && to >= 0) {
            QTextCursor c(doc);
            c.setPosition(a);
            c.setPosition(b, QTextCursor::KeepAnchor);
            QTextCharFormat f;
            f.setBackground(withOpacity(m_colors.accent, 0.35));
            ctx.selections.append({c, f});
        }
    }
    doc->documentLayout()->draw(&p, ctx);
    p.restore();
}

void MessageTile::paintEvent(QPaintEvent *event)
{
    const QRect dirty = event->rect();
    // setData marks the layout stale and merely asks for a repaint, so the layout may have to be
    // made here before any rectangle is used.
    if (m_layout.width != width())
        layoutAt(width());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_data.isUser()) {
        // A bubble that is nothing but padding, as with no text and no files, is skipped; the time
        // below is still drawn.
        if (m_layout.bubble.width() > 2 * kBubblePadH || m_layout.bubble.height() > 2 * kBubblePadV) {
            // Rounded by 14 except the bottom-right corner (4).
            const QRectF r = m_layout.bubble;
            QPainterPath path;
            path.moveTo(r.left() + 14, r.top());
            path.lineTo(r.right() - 14, r.top());
            path.quadTo(r.right(), r.top(), r.right(), r.top() + 14);
            path.lineTo(r.right(), r.bottom() - 4);
            path.quadTo(r.right(), r.bottom(), r.right() - 4, r.bottom());
            path.lineTo(r.left() + 14, r.bottom());
            path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - 14);
            path.lineTo(r.left(), r.top() + 14);
            path.quadTo(r.left(), r.top(), r.left() + 14, r.top());
            p.fillPath(path, m_colors.raisedHigh);
            if (!m_data.content.isEmpty())
                paintDocument(p, m_userDoc.get(), m_layout.userText, 0, QRect());
        }
        p.setFont(chatFont(11));
        p.setPen(m_colors.textDim);
        p.drawText(m_layout.time, Qt::AlignRight | Qt::AlignVCenter, m_data.createdAt.toLocalTime().toString(QStringLiteral("HH:mm")));
        return;
    }

    if (!m_layout.loading.isNull()) {
        const QRectF spin(m_layout.loading.left() + 1, m_layout.loading.center().y() - 6, 12, 12);
        p.setPen(QPen(m_colors.accent, 1.6, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree. The pulse moves the start angle from 0.35 ×
        // 720 = 252° up to 720° and back, while the arc itself spans 270°.
        p.drawArc(spin, int(m_pulseValue * 360 * 16 * 2), 270 * 16);
        p.setFont(chatFont(12.5));
        p.setPen(m_colors.textFaint);
        p.drawText(m_layout.loading.adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("Loading ") + m_data.modelLoading.value_or(QString()) + QStringLiteral(" on the server…"));
    }
    if (!m_layout.reasoningHeader.isNull()) {
        // Chevron down while collapsed, up while open, then "Thinking".
        const qreal cx = m_layout.reasoningHeader.left() + 6, cy = m_layout.reasoningHeader.center().y() + 0.5;
        const bool open = reasoningOpen();
        p.setPen(QPen(m_colors.textDim, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF chev[] = {{cx - 3.5, cy + (open ? 2 : -2)}, {cx, cy + (open ? -2 : 2)}, {cx + 3.5, cy + (open ? 2 : -2)}};
        p.drawPolyline(chev, 3);
        p.setFont(chatFont(12));
        p.drawText(m_layout.reasoningHeader.adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Thinking"));
        // setData can drop the document while the old rectangle remains, so both are checked.
        if (!m_layout.reasoningBody.isNull() && m_reasoningDoc) {
            p.fillRect(QRect(m_layout.reasoningBody.left(), m_layout.reasoningBody.top(), 2, m_layout.reasoningBody.height()), m_colors.border);
            p.save();
            p.translate(m_layout.reasoningBody.left() + 12, m_layout.reasoningBody.top());
            QAbstractTextDocumentLayout::PaintContext ctx;
            m_reasoningDoc->documentLayout()->draw(&p, ctx);
            p.restore();
        }
    }
    const auto &segs = m_md->segments();
    // A long reply is mostly off screen: paint only what the frame needs.
    for (const auto &[i, r] : m_layout.segments) {
        // Code segments are skipped because their widgets paint themselves. The dirty area is
        // shifted into the segment's coordinates: with a top of 300, rows 500 to 560 become 200 to
        // 260. The index also serves as the selection's piece number, which agrees with pieces()
        // as long as the laid-out segments have no gaps.
        if (r.intersects(dirty) && i < int(segs.size()) && segs[size_t(i)].kind == MarkdownDocument::Segment::Kind::Text)
            paintDocument(p, segs[size_t(i)].doc.get(), r, i, dirty.translated(-r.topLeft()));
    }
    if (!m_layout.ticker.isNull())
        paintTicker(p);
    paintSources(p);
    paintFooter(p);
}

// Draws the dot, the working words if they apply, and the live speed after them. Without words the
// dot is steady and the speed moves up next to it.
void MessageTile::paintTicker(QPainter &p) const
{
    const QRectF dot(m_layout.ticker.left(), m_layout.ticker.center().y() - 4 + 0.5, 8, 8);
    p.setPen(Qt::NoPen);
    const QString speed = speedText(m_data.liveSpeed);
    qreal x = dot.right() + 8;
    if (messageShowsWorkingWords(m_data)) {
        p.setBrush(withOpacity(m_colors.accent, m_pulseValue));
        p.drawEllipse(dot);
        p.setFont(chatFont(12.5));
        const QFontMetrics fm(p.font());
        // Keeps 120 pixels free for the speed, so in a ticker 600 wide the phrase is elided at
        // 480.
        const int maxW = m_layout.ticker.width() - 120;
        const QString phrase = fm.elidedText(currentPhrase(), Qt::ElideRight, maxW);
        const qreal fade = m_phraseFade.state() == QAbstractAnimation::Running ? m_phraseFade.currentValue().toReal() : 1.0;
        // Crossfades in place: at a fade of 0.25 the old phrase is drawn at 0.75 and the new one
        // over it at 0.25.
        if (fade < 1.0 && !m_previousPhrase.isEmpty()) {
            p.setPen(withOpacity(m_colors.textFaint, 1.0 - fade));
            p.drawText(QRectF(x, m_layout.ticker.top(), maxW, m_layout.ticker.height()), Qt::AlignVCenter,
                       fm.elidedText(m_previousPhrase, Qt::ElideRight, maxW));
        }
        p.setPen(withOpacity(m_colors.textFaint, fade));
        p.drawText(QRectF(x, m_layout.ticker.top(), maxW, m_layout.ticker.height()), Qt::AlignVCenter, phrase);
        // Advances by the width of the elided new phrase, so the speed follows the text as drawn,
        // even during a fade.
        x += fm.horizontalAdvance(phrase) + 10;
    } else {
        p.setBrush(withOpacity(m_colors.accent, 0.7));
        p.drawEllipse(dot);
    }
    if (!speed.isEmpty()) {
        p.setFont(monoSmall());
        p.setPen(m_colors.textDim);
        p.drawText(QRectF(x, m_layout.ticker.top(), 200, m_layout.ticker.height()), Qt::AlignVCenter, speed);
    }
}

void MessageTile::paintSources(QPainter &p) const
{
    if (m_layout.sources.isNull())
        return;
    p.setFont(chatFont(11));
    p.setPen(m_colors.textDim);
    const int chipH = m_layout.chips.isEmpty() ? 20 : m_layout.chips.first().height();
    p.drawText(QRect(m_layout.sources.left(), m_layout.sources.top(), 80, chipH), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Sources"));
    p.setFont(chatFont(11.5));
    for (int i = 0; i < m_layout.chips.size(); ++i) {
        // Moves the outline in by half a pixel so that a 1-pixel pen falls on whole pixels. A chip
        // 24 high gives an outline 23 high with a radius of 11.5.
        const QRectF r = QRectF(m_layout.chips[i]).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(withOpacity(m_colors.accent, 0.35), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        p.setPen(m_colors.accent);
        // Chip i belongs to entry i of sourceList, which must hold at least as many entries as
        // there are chips. The visible numbering starts at 1.
        p.drawText(m_layout.chips[i], Qt::AlignCenter, sourceChipLabel(i + 1, m_layout.sourceList[i]));
    }
}

void MessageTile::paintFooter(QPainter &p) const
{
    if (m_layout.footer.isNull())
        return;
    if (const auto status = footerStatus(m_data, footerShowsActions(m_data))) {
        const QColor c = status->tone == FooterStatus::Tone::Warning ? m_colors.warn
                         : status->tone == FooterStatus::Tone::Error ? m_colors.danger
                                                                      : m_colors.textDim;
        // Error-outline glyph: a ring with a bar and a dot.
        const QRectF icon(m_layout.status.left() + 1, m_layout.status.top() + 1, 13, 13);
        p.setPen(QPen(c, 1.3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon.adjusted(0.6, 0.6, -0.6, -0.6));
        p.drawLine(QPointF(icon.center().x(), icon.top() + 3.5), QPointF(icon.center().x(), icon.top() + 7.5));
        p.drawPoint(QPointF(icon.center().x(), icon.top() + 9.8));
        p.setFont(chatFont(12));
        p.drawText(m_layout.status.adjusted(20, 0, 0, 0), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, status->text);
        // The label is drawn only along with a status, but mousePressEvent goes by the rectangle
        // alone.
        if (!m_layout.continueButton.isNull()) {
            p.setFont(chatFont(12, QFont::Medium));
            p.setPen(m_colors.accent);
            p.drawText(m_layout.continueButton, Qt::AlignCenter, QStringLiteral("Continue"));
        }
    }
    p.setFont(monoSmall());
    p.setPen(m_colors.textDim);
    // Texts and rectangles are paired by index, stopping at the shorter list.
    for (int i = 0; i < m_layout.figureTexts.size() && i < m_layout.figures.size(); ++i)
        p.drawText(m_layout.figures[i], Qt::AlignVCenter | Qt::AlignLeft, m_layout.figureTexts[i]);
}

// --- input ---

void MessageTile::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        if (m_layout.reasoningHeader.contains(pos)) {
            if (m_state)
                m_state->insert(kReasoningKey, !reasoningOpen());
            // The layout is marked stale before the signal goes out, so a listener that calls
            // heightAtWidth gets the new height rather than the stored one.
            m_layout.width = -1;
            Q_EMIT heightChanged();
            update();
            event->accept();
            return;
        }
        for (int i = 0; i < m_layout.chips.size(); ++i) {
            if (m_layout.chips[i].contains(pos)) {
                // Clicking a source puts its text on the clipboard; nothing is opened.
                QGuiApplication::clipboard()->setText(m_layout.sourceList.value(i));
                event->accept();
                return;
            }
        }
        // On a read-only tile, or with no send callback, the press falls through and is treated
        // like one on plain text.
        if (m_layout.continueButton.contains(pos) && m_actions.send && !m_data.readOnly) {
            m_actions.send(m_data.conversationId, QStringLiteral("Continue where you left off."));
            event->accept();
            return;
        }
    }
    event->ignore(); // text selection belongs to the transcript
}

void MessageTile::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    bool clickable = m_layout.reasoningHeader.contains(pos) || m_layout.continueButton.contains(pos);
    for (int i = 0; i < m_layout.chips.size(); ++i) {
        if (m_layout.chips[i].contains(pos)) {
            clickable = true;
            // Passing the chip's rectangle makes the tooltip go away once the pointer leaves that
            // chip.
            QToolTip::showText(event->globalPosition().toPoint(), m_layout.sourceList.value(i), this, m_layout.chips[i]);
        }
    }
    setCursor(clickable ? Qt::PointingHandCursor : Qt::IBeamCursor);
    // Ignored even over a clickable part, so the parent still sees the movement and can extend a
    // selection.
    event->ignore();
}

// --- selection ---

std::vector<MessageTile::Piece> MessageTile::pieces() const
{
    std::vector<Piece> out;
    if (m_data.isUser()) {
        if (!m_data.content.isEmpty())
            out.push_back(Piece{Piece::Kind::Text, m_userDoc.get(), nullptr, m_layout.userText});
        return out;
    }
    const auto &segs = m_md->segments();
    for (const auto &[i, r] : m_layout.segments) {
        // The layout can be older than the Markdown: after setData shortens a reply, its map may
        // still hold indexes that no longer exist.
        if (i >= int(segs.size()))
            continue;
        Piece piece;
        piece.rect = r;
        if (segs[size_t(i)].kind == MarkdownDocument::Segment::Kind::Text) {
            piece.doc = segs[size_t(i)].doc.get();
        } else {
            piece.kind = Piece::Kind::Code;
            piece.code = m_codeViews.count(i) ? m_codeViews.at(i) : nullptr;
        }
        out.push_back(piece);
    }
    return out;
}

// Maps a point in the tile to a piece and an offset. The first piece whose bottom is not above the
// point wins: with pieces ending at 100 and 180, a point at 110 belongs to the second.
std::optional<TextPoint> MessageTile::hitTest(QPoint pos) const
{
    const auto all = pieces();
    for (int i = 0; i < int(all.size()); ++i) {
        const Piece &piece = all[size_t(i)];
        // A point between pieces belongs to the next one, so drags through gaps keep going.
        if (pos.y() > piece.rect.bottom())
            continue;
        if (piece.kind == Piece::Kind::Text) {
            const int off = piece.doc->documentLayout()->hitTest(pos - piece.rect.topLeft(), Qt::FuzzyHit);
            // The document's hit test gives -1 when it finds no position, which becomes the start
            // of the piece.
            return TextPoint{i, qMax(0, off)};
        }
        if (piece.code)
            return TextPoint{i, piece.code->offsetAt(pos - piece.code->pos())};
        return TextPoint{i, 0};
    }
    if (!all.empty()) {
        // Below the last piece the point counts as its very end, so dragging past the text selects
        // all of it. A tile without pieces gives no point.
        const Piece &last = all.back();
        const int end = last.kind == Piece::Kind::Text ? last.doc->characterCount() - 1
                                                       : (last.code ? int(last.code->shownText().size()) : 0);
        return TextPoint{int(all.size()) - 1, end};
    }
    return std::nullopt;
}

// Stores the selection for paintDocument and pushes ranges to the code views, which draw their own
// highlight. An empty from means the selection begins before this tile, an empty to that it
// continues after it.
void MessageTile::setSelection(bool active, std::optional<TextPoint> from, std::optional<TextPoint> to)
{
    if (active == m_selActive && from == m_selFrom && to == m_selTo)
        return;
    m_selActive = active;
    m_selFrom = from;
    m_selTo = to;
    const auto all = pieces();
    for (int i = 0; i < int(all.size()); ++i) {
        if (!all[size_t(i)].code)
            continue;
        const int len = int(all[size_t(i)].code->shownText().size());
        int a = 0, b = len;
        // An inactive selection, or one that misses this piece, is sent as the empty range 0 to 0,
        // which replaces any range set before.
        if (!active || (from && from->piece > i) || (to && to->piece < i)) {
            a = b = 0;
        } else {
            if (from && from->piece == i)
                a = from->offset;
            if (to && to->piece == i)
                b = to->offset;
        }
        all[size_t(i)].code->setSelection(qBound(0, a, len), qBound(0, b, len));
    }
    update();
}

// Works from the given points rather than the stored selection, with the same meaning for empty
// ends as setSelection. Pieces in range are joined by a blank line.
QString MessageTile::selectedText(std::optional<TextPoint> from, std::optional<TextPoint> to) const
{
    const auto all = pieces();
    QStringList parts;
    for (int i = 0; i < int(all.size()); ++i) {
        if ((from && from->piece > i) || (to && to->piece < i))
            continue;
        const Piece &piece = all[size_t(i)];
        if (piece.kind == Piece::Kind::Text) {
            const int end = piece.doc->characterCount() - 1;
            const int a = qBound(0, from && from->piece == i ? from->offset : 0, end);
            const int b = qBound(0, to && to->piece == i ? to->offset : end, end);
            QTextCursor c(piece.doc);
            c.setPosition(a);
            c.setPosition(b, QTextCursor::KeepAnchor);
            QString t = c.selection().toPlainText();
            t.replace(QChar::LineSeparator, QLatin1Char('\n'));
            parts << t;
        } else {
            const QString text = piece.code ? piece.code->shownText() : QString();
            const int len = int(text.size());
            const int a = qBound(0, from && from->piece == i ? from->offset : 0, len);
            const int b = qBound(0, to && to->piece == i ? to->offset : len, len);
            // Within one piece, from must not come after to: with a negative length mid() would
            // return the rest of the code.
            parts << text.mid(a, b - a);
        }
    }
    return parts.join(QStringLiteral("\n\n"));
}

QList<CodeBlockView *> MessageTile::codeBlocks() const
{
    QList<CodeBlockView *> out;
    for (const auto &[i, v] : m_codeViews)
        out << v;
    return out;
}

// Looks up a part's rectangle by name, as of the last layout. An unknown name or an absent part
// gives a null rectangle.
QRect MessageTile::partRect(const QString &name) const
{
    if (name == QLatin1String("reasoning"))
        return m_layout.reasoningHeader;
    if (name == QLatin1String("sources"))
        return m_layout.sources;
    if (name == QLatin1String("footer"))
        return m_layout.footer;
    if (name == QLatin1String("continue"))
        return m_layout.continueButton;
    if (name == QLatin1String("bubble"))
        return m_layout.bubble;
    if (name == QLatin1String("ticker"))
        return m_layout.ticker;
    if (name.startsWith(QLatin1String("segment"))) { // "segment0", "segment1", … of the reply's Markdown
        // The number starts after the seven letters of "segment". toInt gives 0 when it cannot
        // parse the rest, so a bare "segment" means segment 0.
        const auto it = m_layout.segments.find(name.mid(7).toInt());
        return it != m_layout.segments.end() ? it->second : QRect();
    }
    if (name == QLatin1String("attachments"))
        return m_attachmentsView ? m_attachmentsView->geometry() : QRect();
    // isVisibleTo asks whether the view would show if the tile did, so the answer holds even while
    // the tile itself is hidden.
    if (name == QLatin1String("outputs"))
        return m_outputView && m_outputView->isVisibleTo(this) ? m_outputView->geometry() : QRect();
    return {};
}

// Finds a button by the object name set in the constructor: "edit", "retry" or "copy". The result
// is null where the tile has no such button, as with "retry" on a user's message.
ActionButton *MessageTile::button(const QString &objectName) const { return findChild<ActionButton *>(objectName); }

} // namespace kv
