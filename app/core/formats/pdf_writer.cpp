#include "core/formats/pdf_writer.h"

#include "core/formats/office_package.h"
#include "core/async/work_pool.h"
#include "core/formats/markdown_blocks.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QFontInfo>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kv {
namespace {

constexpr int kResolution = 1200;
constexpr qreal kPageWidthPt = 595.28;
constexpr qreal kPageHeightPt = 841.89;
constexpr qreal kMarginPt = 48;

// The page size is in device units; the layout scales every other length of a format from 96 dpi to the device.
qreal device(qreal points) { return points * kResolution / 72.0; }
qreal pt(qreal points) { return points * 96.0 / 72.0; }

// Qt's frame bookkeeping costs time in proportion to the frames already in a document for every frame added or
// laid out, and each code box and table is one: 2 MB of Markdown in one document takes minutes. So the blocks are
// laid out in runs of a bounded number of frames, each its own document, painted one after another.
constexpr int kFramesPerRun = 64;

// The colour of table rules.
const QColor kRuleColor(187, 187, 187);

bool isFrame(const Block &block)
{
    if (std::holds_alternative<CodeBlock>(block))
        return true;
    const auto *t = std::get_if<TableBlock>(&block);
    return t && !t->rows.isEmpty();
}

// The blocks of the Markdown, converted as far as they are asked for.
class BlockSource {
public:
    explicit BlockSource(std::unique_ptr<MarkdownBlockReader> reader) : m_reader(std::move(reader)) {}

    // Whether block `index` exists; converts up to it. The parsed Markdown is freed once all is converted.
    bool has(qsizetype index)
    {
        while (m_reader && m_blocks.size() <= index) {
            if (!m_reader->readNext(m_blocks))
                m_reader.reset();
        }
        return index < m_blocks.size();
    }

    [[nodiscard]] const QList<Block> &blocks() const { return m_blocks; }

private:
    std::unique_ptr<MarkdownBlockReader> m_reader;
    QList<Block> m_blocks;
};

// Where the run starting at `start` ends: after kFramesPerRun frames, before the next block that is not a frame,
// or after twice as many frames at the latest.
qsizetype runEnd(BlockSource &source, qsizetype start)
{
    int frames = 0;
    qsizetype i = start;
    for (; source.has(i); ++i) {
        const bool frame = isFrame(source.blocks().at(i));
        if (i > start && ((frames >= kFramesPerRun && !frame) || frames >= 2 * kFramesPerRun))
            return i;
        frames += frame ? 1 : 0;
    }
    return i;
}

// Where a run stopped on its last page, for the next run to continue there.
struct Seam {
    qreal usedHeight = 0; // device units from the top of the run's last page
    qreal bottomMargin = 0; // of the last text block, which the next block's top margin collapses with
    bool afterFrame = false;
};

// A font slot: the family that really serves the face, found once per process. A slot whose candidates are all
// missing stays empty and is looked up again for the next document (fonts may be installed meanwhile).
struct Slot {
    QStringList candidates;
    bool bold = false;
    bool italic = false;
    std::optional<QString> family;
};

QMutex slotMutex;
Slot fontSlots[] = {
    {{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}, false, false, {}},
    {{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}, true, false, {}},
    {{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}, false, true, {}},
    {{QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")}, false, false, {}},
};
enum SlotIndex { Body, Bold, Italic, Mono };

// Qt quietly substitutes another family for one it does not have; QFontInfo tells what was matched.
std::optional<QString> load(const Slot &slot)
{
    for (const QString &family : slot.candidates) {
        QFont font(family);
        font.setBold(slot.bold);
        font.setItalic(slot.italic);
        const QFontInfo info(font);
        if (info.family().compare(family, Qt::CaseInsensitive) == 0 && info.bold() == slot.bold
            && info.italic() == slot.italic)
            return family;
    }
    return std::nullopt;
}

struct Fonts {
    QString body, bold, italic, mono;
};

Fonts resolveFonts()
{
    QMutexLocker lock(&slotMutex);
    for (Slot &slot : fontSlots)
        if (!slot.family)
            slot.family = load(slot);
    const QString sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return Fonts{fontSlots[Body].family.value_or(sans), fontSlots[Bold].family.value_or(sans),
                 fontSlots[Italic].family.value_or(sans), fontSlots[Mono].family.value_or(fixed)};
}

class Builder {
public:
    Builder(QTextDocument &doc, Fonts fonts) : m_doc(doc), m_fonts(std::move(fonts)), m_cursor(&doc) {}

    // Content goes in between begin() and finish(), as one edit that keeps no undo steps; meanwhile the cursor
    // does not lay each block out to learn where its text ends.
    void begin()
    {
        m_doc.setUndoRedoEnabled(false);
        m_cursor.beginEditBlock();
    }
    void finish() { m_cursor.endEditBlock(); }

    // Keeps the document's first block for the spacer that continueAfter() sizes once the previous run is laid
    // out, so that the content continues below it.
    void reserveSpacer()
    {
        m_blockFree = false;
        m_markFirstBlock = true;
    }

    // Makes the reserved first block as tall as the part of the page the previous run used; `height` in device
    // units. The document has no layout yet.
    void continueAfter(const Seam &seam, qreal height)
    {
        QTextBlockFormat bf;
        bf.setLineHeight(height * 96.0 / kResolution, QTextBlockFormat::FixedHeight);
        bf.setBottomMargin(seam.bottomMargin);
        // The layout hides an empty block right before a table; a background property keeps this one.
        bf.setBackground(Qt::NoBrush);
        QTextCursor(&m_doc).setBlockFormat(bf);
        // After a frame the layout adds no top margin to the next block.
        if (seam.afterFrame && m_firstBlock >= 0) {
            const QTextBlock first = m_doc.findBlockByNumber(m_firstBlock);
            QTextBlockFormat format = first.blockFormat();
            format.setTopMargin(0);
            QTextCursor(first).setBlockFormat(format);
        }
    }

    // Once laid out: where the content ends (here from the top of the document) and what it ends with.
    [[nodiscard]] Seam end() const
    {
        QAbstractTextDocumentLayout *layout = m_doc.documentLayout();
        const QTextBlock last = m_cursor.block();
        Seam seam;
        if (m_blockFree && m_lastFrame) {
            seam.afterFrame = true;
            // The empty block after a table is laid out on the table's bottom edge.
            seam.usedHeight = qobject_cast<QTextTable *>(m_lastFrame) ? layout->blockBoundingRect(last).bottom()
                                                                      : layout->frameBoundingRect(m_lastFrame).bottom();
        } else {
            seam.usedHeight = layout->blockBoundingRect(last).bottom();
            seam.bottomMargin = last.blockFormat().bottomMargin();
        }
        return seam;
    }

    void title(const QString &text)
    {
        QTextBlockFormat bf;
        bf.setBottomMargin(pt(12));
        QTextCharFormat cf = base(22);
        cf.setFontWeight(QFont::Bold);
        cf.setFontFamilies({m_fonts.bold});
        newBlock(bf, cf);
        m_cursor.insertText(text, cf);
    }

    void add(const Block &block)
    {
        if (const auto *h = std::get_if<HeadingBlock>(&block)) {
            QTextBlockFormat bf;
            bf.setTopMargin(pt(h->level == 1 ? 14 : 10));
            bf.setBottomMargin(pt(4));
            const qreal size = h->level == 1 ? 18 : h->level == 2 ? 15 : 13;
            newBlock(bf, base(size));
            rich(h->spans, size, true);
        } else if (const auto *p = std::get_if<ParagraphBlock>(&block)) {
            QTextBlockFormat bf;
            bf.setBottomMargin(pt(6));
            newBlock(bf, base(11));
            rich(p->spans, 11, false);
        } else if (const auto *l = std::get_if<ListBlock>(&block)) {
            list(*l);
        } else if (const auto *c = std::get_if<CodeBlock>(&block)) {
            code(c->text);
        } else if (const auto *t = std::get_if<TableBlock>(&block)) {
            if (!t->rows.isEmpty())
                table(*t);
        }
    }

private:
    QTextCharFormat base(qreal size) const
    {
        QTextCharFormat cf;
        cf.setFontFamilies({m_fonts.body});
        cf.setFontPointSize(size);
        return cf;
    }

    // The document starts with one empty block and every frame or table leaves one behind it: those are used
    // first, so no stray empty lines appear.
    void newBlock(const QTextBlockFormat &bf, const QTextCharFormat &cf)
    {
        if (m_blockFree) {
            m_cursor.setBlockFormat(bf);
            m_cursor.setBlockCharFormat(cf);
            m_blockFree = false;
        } else {
            m_cursor.insertBlock(bf, cf);
        }
        if (m_markFirstBlock) {
            m_firstBlock = m_cursor.block().blockNumber();
            m_markFirstBlock = false;
        }
    }

    void afterFrame(QTextFrame *frame)
    {
        m_lastFrame = frame;
        m_cursor.movePosition(QTextCursor::End);
        m_blockFree = true;
    }

    // One run per span; code runs take the mono font in the weight and style the run has.
    void rich(const Spans &spans, qreal size, bool baseBold, QTextCursor *into = nullptr)
    {
        QTextCursor &cursor = into ? *into : m_cursor;
        for (const Span &s : spans) {
            const bool isBold = baseBold || s.bold;
            QTextCharFormat cf = base(size);
            QString family = s.code ? m_fonts.mono : isBold ? m_fonts.bold : s.italic ? m_fonts.italic : m_fonts.body;
            cf.setFontFamilies({family});
            cf.setFontWeight(isBold ? QFont::Bold : QFont::Normal);
            cf.setFontItalic(s.italic);
            // A line break inside a run stays within its paragraph.
            cursor.insertText(QString(s.text).replace(QLatin1Char('\n'), QChar::LineSeparator), cf);
        }
    }

    // Native list blocks rather than a marker column per row: Qt lays out thousands of small tables slowly.
    // The document's indent width puts the text 30 points in, with the marker right-aligned before it.
    void list(const ListBlock &l)
    {
        if (l.items.isEmpty())
            return;
        QTextListFormat lf;
        lf.setStyle(l.ordered ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc);
        lf.setIndent(1);
        QTextList *list = nullptr;
        for (int i = 0; i < l.items.size(); ++i) {
            QTextBlockFormat bf;
            bf.setBottomMargin(pt(i + 1 == l.items.size() ? 2 + 4 : 2));
            newBlock(bf, base(11));
            if (list)
                list->add(m_cursor.block());
            else
                list = m_cursor.createList(lf);
            rich(l.items.at(i), 11, false);
        }
    }

    void code(const QString &text)
    {
        QTextFrameFormat ff;
        ff.setBackground(QColor(242, 242, 242));
        ff.setPadding(pt(6));
        ff.setBorder(0);
        ff.setMargin(0);
        ff.setBottomMargin(pt(6));
        QTextFrame *frame = m_cursor.insertFrame(ff);
        QTextCursor inside = frame->firstCursorPosition();
        QTextCharFormat cf = base(9);
        cf.setFontFamilies({m_fonts.mono});
        inside.setBlockCharFormat(cf);
        inside.insertText(text, cf);
        afterFrame(frame);
    }

    void table(const TableBlock &t)
    {
        int columns = 0;
        for (const QList<Spans> &row : t.rows)
            columns = std::max(columns, int(row.size()));
        if (columns == 0)
            return;
        QTextTableFormat tf;
        // Without collapsing, every edge is drawn twice (table and cell, or two cells): half of 0.5 points each.
        // Collapsed borders are left out: Qt 6.4 draws no cell rules in that mode.
        tf.setBorder(pt(0.25));
        // No brush: the painting picks the rules out by it and fills them in kRuleColor (see RuleSieve).
        tf.setBorderBrush(Qt::NoBrush);
        tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        tf.setCellSpacing(0);
        tf.setCellPadding(pt(4));
        tf.setMargin(0);
        tf.setBottomMargin(pt(8));
        tf.setAlignment(Qt::AlignLeft);
        tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        tf.setHeaderRowCount(1);
        QTextTable *table = m_cursor.insertTable(int(t.rows.size()), columns, tf);
        for (int row = 0; row < t.rows.size(); ++row) {
            const QList<Spans> &cells = t.rows.at(row);
            for (int col = 0; col < cells.size(); ++col) {
                QTextCharFormat cf = base(10);
                if (row == 0) {
                    cf.setFontFamilies({m_fonts.bold});
                    cf.setFontWeight(QFont::Bold);
                }
                QTextCursor cell = table->cellAt(row, col).firstCursorPosition();
                const QString text = plainText(cells.at(col)).replace(QLatin1Char('\n'), QChar::LineSeparator);
                // An empty cell's line is as tall as its block's character format says. That format is also the
                // cell's, which Qt copies many times over in laying out and painting a table, so only an empty
                // cell gets one.
                if (text.isEmpty())
                    cell.setBlockCharFormat(cf);
                cell.insertText(text, cf);
            }
        }
        afterFrame(table);
    }

    QTextDocument &m_doc;
    Fonts m_fonts;
    QTextCursor m_cursor;
    bool m_blockFree = true;
    bool m_markFirstBlock = false;
    int m_firstBlock = -1; // the first block after the spacer, by number
    QTextFrame *m_lastFrame = nullptr;
};

// `device`: the one the layout measures with. The fonts of all formats take its resolution from the default font,
// so the layout finds them ready for the device instead of making a copy of each for it, every time it shapes text.
void setUp(QTextDocument &doc, const Fonts &fonts, const QPaintDevice &device)
{
    QFont defaultFont(fonts.body);
    defaultFont.setPointSizeF(11);
    doc.setDefaultFont(QFont(defaultFont, &device));
    doc.setDocumentMargin(pt(kMarginPt));
    doc.setIndentWidth(pt(30));
}

// Page size and resolution of a writer: the layout takes its lengths from them, so the writer the layout measures
// with and the one painted on are set up alike.
void setUpPage(QPdfWriter &writer)
{
    writer.setResolution(kResolution);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
}

// The page in device units.
QSizeF pageSize() { return QSizeF(device(kPageWidthPt), device(kPageHeightPt)); }

// A run of blocks laid out as a document of its own.
struct Run {
    std::unique_ptr<QTextDocument> doc;
    std::unique_ptr<Builder> builder;
    int lastPage = 0; // the page its content ends on, counted from the one it starts on
};

// Parsing the Markdown and filling the runs' documents, laying them out and painting them each take a good share of
// the time, and only the layout depends on the run before (on where that one ended). So each has a thread of its
// own: runs are parsed and filled on one, laid out on another and painted on the calling thread, which owns the
// painter; a few runs apart at most.
// A document lives on the layout thread from its layout to its deletion, since its layout's timers belong to the
// thread it was laid out on; painting only reads a laid-out document, which nothing else touches meanwhile. The
// layout thread also lasts until the writer is gone: text shaped there holds font engines of that thread, and the
// PDF's embedded fonts are read through them when the writer finishes.
class Pipeline {
public:
    Pipeline(std::unique_ptr<MarkdownBlockReader> reader, const std::optional<QString> &title, Fonts fonts)
        : m_source(std::move(reader)), m_title(title), m_fonts(std::move(fonts)), m_metrics(QString())
    {
        setUpPage(m_metrics);
        m_layoutThread.reset(QThread::create([this] { layOut(); }));
        m_fillThread.reset(QThread::create([this] { fill(); }));
        m_layoutThread->setObjectName(QStringLiteral("pdf-layout"));
        m_fillThread->setObjectName(QStringLiteral("pdf-fill"));
        m_layoutThread->start();
        m_fillThread->start();
    }

    ~Pipeline()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_changed.notify_all();
        m_fillThread->wait();
        m_layoutThread->wait();
    }

    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The next run once it is laid out, null after the last; throws what filling or layout threw.
    const Run *nextLaidOut()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock,
                       [&] { return m_failure || m_laidOut > m_painted || (m_filledAll && m_painted == m_filled); });
        if (m_failure)
            std::rethrow_exception(m_failure);
        return m_laidOut > m_painted ? m_runs[size_t(m_painted)].get() : nullptr;
    }

    // The run nextLaidOut() returned is painted: its document may go.
    void painted()
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_painted;
        }
        m_changed.notify_all();
    }

private:
    // Runs filled ahead of the painting at most; each holds a document.
    static constexpr int kAhead = 4;

    void fill()
    {
        try {
            qsizetype start = 0;
            int index = 0;
            do {
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_closing || m_failure || index - m_painted < kAhead; });
                    if (m_closing || m_failure)
                        return;
                }
                const qsizetype end = runEnd(m_source, start);
                auto run = std::make_unique<Run>();
                run->doc = std::make_unique<QTextDocument>();
                setUp(*run->doc, m_fonts, m_metrics);
                run->builder = std::make_unique<Builder>(*run->doc, m_fonts);
                run->builder->begin();
                if (index > 0)
                    run->builder->reserveSpacer();
                else if (m_title && !m_title->trimmed().isEmpty() && !startsWithTitle(m_source.blocks(), *m_title))
                    run->builder->title(*m_title);
                for (qsizetype i = start; i < end; ++i)
                    run->builder->add(m_source.blocks().at(i));
                run->builder->finish();
                // Without a cache each line's glyphs are shaped again to be painted, after layout shaped them once.
                for (QTextBlock b = run->doc->begin(); b.isValid(); b = b.next())
                    b.layout()->setCacheEnabled(true);
                start = end;
                ++index;
                const bool last = !m_source.has(start);
                {
                    const std::lock_guard lock(m_mutex);
                    if (m_closing || m_failure)
                        return;
                    run->doc->moveToThread(m_layoutThread.get());
                    m_runs.push_back(std::move(run));
                    ++m_filled;
                    m_filledAll = last;
                }
                m_changed.notify_all();
            } while (m_source.has(start));
            m_source = BlockSource(nullptr);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void layOut()
    {
        const QSizeF page = pageSize();
        try {
            Seam seam;
            for (int index = 0; Run *run = awaitFilled(index); ++index) {
                if (index > 0) {
                    // Clamped a unit short of the page's text area: taller, the spacer itself would move to the
                    // next page.
                    const qreal room = page.height() - 2 * device(kMarginPt) - 1;
                    run->builder->continueAfter(seam, std::clamp(seam.usedHeight - device(kMarginPt), 0.0, room));
                }
                // Laid out once, with the writer's resolution and page: a layout made before both are set would
                // be made again.
                QTextDocument &doc = *run->doc;
                doc.setLayoutEnabled(false);
                doc.documentLayout()->setPaintDevice(&m_metrics);
                // Paginated: lines and table rows that do not fit move on to the next page.
                doc.setPageSize(page);
                doc.setLayoutEnabled(true);
                // All of it here, so that painting lays nothing out.
                doc.documentLayout()->documentSize();
                seam = run->builder->end();
                run->lastPage = std::max(0, int(seam.usedHeight / page.height()));
                seam.usedHeight -= run->lastPage * page.height();
                {
                    const std::lock_guard lock(m_mutex);
                    ++m_laidOut;
                }
                m_changed.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
        // Until the writer is gone, painted runs are deleted as they come; then whatever is left.
        std::unique_lock lock(m_mutex);
        while (true) {
            if (freePainted(lock))
                continue;
            if (m_closing)
                break;
            m_changed.wait(lock);
        }
        std::vector<std::unique_ptr<Run>> left = std::move(m_runs);
        lock.unlock();
        left.clear();
    }

    // On the layout thread: waits for run `index` to be filled, deleting painted runs meanwhile. Null when there is
    // no such run or the pipeline stops first.
    Run *awaitFilled(int index)
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (freePainted(lock))
                continue;
            if (m_closing || m_failure || (m_filledAll && index >= m_filled))
                return nullptr;
            if (index < m_filled)
                return m_runs[size_t(index)].get();
            m_changed.wait(lock);
        }
    }

    // Deletes the documents of the runs painted since the last call, with the lock released meanwhile; false when
    // there were none.
    bool freePainted(std::unique_lock<std::mutex> &lock)
    {
        const int painted = m_painted;
        if (m_freed == painted)
            return false;
        std::vector<Run *> done;
        for (int i = m_freed; i < painted; ++i)
            done.push_back(m_runs[size_t(i)].get());
        m_freed = painted;
        lock.unlock();
        for (Run *run : done) {
            run->builder.reset();
            run->doc.reset();
        }
        lock.lock();
        return true;
    }

    void fail(std::exception_ptr failure)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_failure)
                m_failure = std::move(failure);
        }
        m_changed.notify_all();
    }

    BlockSource m_source; // the fill thread's, emptied by it when all is filled
    const std::optional<QString> &m_title;
    const Fonts m_fonts;
    // Never painted on: the layout measures with it.
    QPdfWriter m_metrics;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Run>> m_runs; // in order; a run's fields belong to the stage it is in
    int m_filled = 0;
    bool m_filledAll = false;
    int m_laidOut = 0;
    int m_painted = 0;
    int m_freed = 0;
    bool m_closing = false;
    std::exception_ptr m_failure;

    std::unique_ptr<QThread> m_layoutThread;
    std::unique_ptr<QThread> m_fillThread;
};

// What the document layout paints goes through here on its way to the PDF writer's painter. Qt rules a table one
// cell edge at a time, each between a save and a restore of the painter, and the writer puts its graphics state
// out again around every edge: about a fifth of the painting time, and more of the page content. The tables'
// rules have an empty brush, so their edges arrive here with neither pen nor brush; they are kept back and filled
// in the rule colour at the end of the page. Everything else is passed on, the painter told only the state that
// the drawing needs. The layout never clips: the page's clip is set on the target painter, not passed on.
class RuleSieve final : public QPaintEngine {
public:
    explicit RuleSieve(QPainter &target) : QPaintEngine(QPaintEngine::AllFeatures), m_target(target) {}

    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    void updateState(const QPaintEngineState &state) override
    {
        const DirtyFlags flags = state.state();
        if (flags & DirtyPen)
            m_pen = state.pen();
        if (flags & DirtyBrush)
            m_brush = state.brush();
        if (flags & DirtyBrushOrigin)
            m_brushOrigin = state.brushOrigin();
        if (flags & DirtyBackground)
            m_background = state.backgroundBrush();
        if (flags & DirtyBackgroundMode)
            m_backgroundMode = state.backgroundMode();
        if (flags & DirtyTransform)
            m_transform = state.transform();
        if (flags & DirtyHints)
            m_hints = state.renderHints();
        if (flags & DirtyOpacity)
            m_opacity = state.opacity();
    }

    void drawRects(const QRectF *rects, int count) override
    {
        if (m_pen.style() == Qt::NoPen && m_brush.style() == Qt::NoBrush) {
            // The layout is painted scaled and moved, never turned: a rectangle stays one on the device.
            for (int i = 0; i < count; ++i)
                m_rules.append(m_transform.mapRect(rects[i]));
            return;
        }
        pass().drawRects(rects, count);
    }
    void drawLines(const QLineF *lines, int count) override { pass().drawLines(lines, count); }
    void drawEllipse(const QRectF &rect) override { pass().drawEllipse(rect); }
    void drawPath(const QPainterPath &path) override { pass().drawPath(path); }
    void drawPoints(const QPointF *points, int count) override { pass().drawPoints(points, count); }
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode mode) override
    {
        QPainter &target = pass();
        switch (mode) {
        case PolylineMode:
            target.drawPolyline(points, count);
            break;
        case ConvexMode:
            target.drawConvexPolygon(points, count);
            break;
        case OddEvenMode:
            target.drawPolygon(points, count, Qt::OddEvenFill);
            break;
        case WindingMode:
            target.drawPolygon(points, count, Qt::WindingFill);
            break;
        }
    }
    void drawPixmap(const QRectF &rect, const QPixmap &pixmap, const QRectF &source) override
    {
        pass().drawPixmap(rect, pixmap, source);
    }
    void drawTiledPixmap(const QRectF &rect, const QPixmap &pixmap, const QPointF &offset) override
    {
        pass().drawTiledPixmap(rect, pixmap, offset);
    }
    void drawImage(const QRectF &rect, const QImage &image, const QRectF &source,
                   Qt::ImageConversionFlags flags) override
    {
        pass().drawImage(rect, image, source, flags);
    }
    void drawTextItem(const QPointF &position, const QTextItem &item) override
    {
        pass().drawTextItem(position, item);
    }

    // Fills the rules kept back since the last call, each on its own as Qt would: viewers snap a thin filled
    // rectangle to whole pixels, but not the parts of one path, which then turn out lighter and blurred.
    void fillRules()
    {
        if (m_rules.isEmpty())
            return;
        m_target.save();
        // In device coordinates: with a transform, the writer would wrap every fill in one of its own.
        m_target.setWorldTransform(QTransform());
        m_target.setPen(Qt::NoPen);
        m_target.setBrush(kRuleColor);
        for (const QRectF &rule : std::as_const(m_rules))
            m_target.drawRect(rule);
        m_target.restore();
        m_rules.clear();
    }

private:
    // The target with the state a drawing needs; QPainter notes a brush or transform set again as a change.
    QPainter &pass()
    {
        m_target.setPen(m_pen);
        if (m_target.brush() != m_brush)
            m_target.setBrush(m_brush);
        if (m_target.brushOrigin() != m_brushOrigin)
            m_target.setBrushOrigin(m_brushOrigin);
        if (m_target.background() != m_background)
            m_target.setBackground(m_background);
        m_target.setBackgroundMode(m_backgroundMode);
        if (m_target.worldTransform() != m_transform)
            m_target.setWorldTransform(m_transform);
        if (m_target.renderHints() != m_hints) {
            m_target.setRenderHints(~m_hints, false);
            m_target.setRenderHints(m_hints, true);
        }
        if (m_target.opacity() != m_opacity)
            m_target.setOpacity(m_opacity);
        return m_target;
    }

    QPainter &m_target;
    QPen m_pen;
    QBrush m_brush;
    QPointF m_brushOrigin;
    QBrush m_background;
    Qt::BGMode m_backgroundMode = Qt::TransparentMode;
    QTransform m_transform;
    QPainter::RenderHints m_hints;
    qreal m_opacity = 1;
    QList<QRectF> m_rules; // in device coordinates
};

// The device the layout paints on: the writer's size and resolution, the sieve's engine.
class SieveDevice final : public QPaintDevice {
public:
    SieveDevice(RuleSieve &engine, const QPaintDevice &like) : m_engine(engine), m_like(like) {}

    QPaintEngine *paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_like.width();
        case PdmHeight:
            return m_like.height();
        case PdmWidthMM:
            return m_like.widthMM();
        case PdmHeightMM:
            return m_like.heightMM();
        case PdmNumColors:
            return m_like.colorCount();
        case PdmDepth:
            return m_like.depth();
        case PdmDpiX:
            return m_like.logicalDpiX();
        case PdmDpiY:
            return m_like.logicalDpiY();
        case PdmPhysicalDpiX:
            return m_like.physicalDpiX();
        case PdmPhysicalDpiY:
            return m_like.physicalDpiY();
        case PdmDevicePixelRatio:
            return int(m_like.devicePixelRatio());
        case PdmDevicePixelRatioScaled:
            return int(m_like.devicePixelRatioF() * devicePixelRatioFScale());
        }
        return 0;
    }

private:
    RuleSieve &m_engine;
    const QPaintDevice &m_like;
};

// Paints the laid-out pages of one run; its first page goes onto the page the previous run ended on (documents
// paint no background). `layoutPainter` paints through `sieve` onto `painter`.
void paintRun(const Run &run, QPdfWriter &writer, QPainter &painter, QPainter &layoutPainter, RuleSieve &sieve)
{
    QTextDocument &doc = *run.doc;
    const QSizeF page = doc.pageSize();
    for (int index = 0; index <= run.lastPage; ++index) {
        if (index > 0)
            writer.newPage();
        layoutPainter.save();
        layoutPainter.translate(0, -index * page.height());
        painter.save();
        painter.setWorldTransform(layoutPainter.worldTransform());
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        doc.documentLayout()->draw(&layoutPainter, context);
        sieve.fillRules();
        painter.restore();
        layoutPainter.restore();
    }
}

} // namespace

QByteArray PdfWriter::build(const QString &markdown, const std::optional<QString> &rawTitle)
{
    // Fonts and layout need the GUI side of Qt; without it QFont aborts the process.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        throw std::runtime_error("PDF layout needs the graphical session");
    const Fonts fonts = resolveFonts();
    // Control characters (other than tab and line breaks) print as boxes or break the text's layout; the
    // Office writers drop the same set.
    auto reader = std::make_unique<MarkdownBlockReader>(xmlCharactersOnly(markdown));
    const std::optional<QString> title = rawTitle ? std::optional<QString>(xmlCharactersOnly(*rawTitle)) : std::nullopt;

    QByteArray bytes;
    {
        // Outlives the writer: see Pipeline.
        Pipeline pipeline(std::move(reader), title, fonts);

        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        setUpPage(writer);
        writer.setCreator(QStringLiteral("korvane"));
        if (title)
            writer.setTitle(*title);

        QPainter painter;
        if (!painter.begin(&writer))
            throw std::runtime_error("the PDF could not be written");
        RuleSieve sieve(painter);
        SieveDevice sieveDevice(sieve, writer);
        QPainter layoutPainter(&sieveDevice);
        // As QTextDocument::print does: the device's whole pixels over the exact page size.
        layoutPainter.scale(writer.width() / pageSize().width(), writer.height() / pageSize().height());
        // Qt switches antialiasing on around text and rules and off again, each time a state change for the PDF
        // writer, where it makes no difference.
        layoutPainter.setRenderHint(QPainter::Antialiasing);
        while (const Run *run = pipeline.nextLaidOut()) {
            paintRun(*run, writer, painter, layoutPainter, sieve);
            pipeline.painted();
        }
        layoutPainter.end();
        painter.end();
        buffer.close();
    }
    if (bytes.isEmpty())
        throw std::runtime_error("the PDF could not be written");
    return bytes;
}

QCoro::Task<QByteArray> PdfWriter::fromMarkdown(QString markdown, std::optional<QString> title)
{
    struct Outcome {
        QByteArray bytes;
        std::exception_ptr failure;
    };
    const auto job = [markdown = std::move(markdown), title = std::move(title)] {
        Outcome outcome;
        try {
            outcome.bytes = build(markdown, title);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    };
    Outcome outcome = co_await QtConcurrent::run(toolPool(), job);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return outcome.bytes;
}

} // namespace kv
