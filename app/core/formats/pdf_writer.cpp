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
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <stdexcept>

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

bool isFrame(const Block &block)
{
    if (std::holds_alternative<CodeBlock>(block))
        return true;
    const auto *t = std::get_if<TableBlock>(&block);
    return t && !t->rows.isEmpty();
}

// Where the run starting at `start` ends: after kFramesPerRun frames, before the next block that is not a frame,
// or after twice as many frames at the latest.
qsizetype runEnd(const QList<Block> &blocks, qsizetype start)
{
    int frames = 0;
    for (qsizetype i = start; i < blocks.size(); ++i) {
        const bool frame = isFrame(blocks.at(i));
        if (i > start && ((frames >= kFramesPerRun && !frame) || frames >= 2 * kFramesPerRun))
            return i;
        frames += frame ? 1 : 0;
    }
    return blocks.size();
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

    // Starts the document with an invisible block as tall as the part of the page the previous run used, so the
    // content continues below it; `height` in device units.
    void continueAfter(const Seam &seam, qreal height)
    {
        QTextBlockFormat bf;
        bf.setLineHeight(height * 96.0 / kResolution, QTextBlockFormat::FixedHeight);
        bf.setBottomMargin(seam.bottomMargin);
        // The layout hides an empty block right before a table; a background property keeps this one.
        bf.setBackground(Qt::NoBrush);
        m_cursor.setBlockFormat(bf);
        m_blockFree = false;
        // After a frame the layout adds no top margin to the next block.
        m_dropTopMargin = seam.afterFrame;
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
    void newBlock(QTextBlockFormat bf, const QTextCharFormat &cf)
    {
        if (m_dropTopMargin) {
            bf.setTopMargin(0);
            m_dropTopMargin = false;
        }
        if (m_blockFree) {
            m_cursor.setBlockFormat(bf);
            m_cursor.setBlockCharFormat(cf);
            m_blockFree = false;
        } else {
            m_cursor.insertBlock(bf, cf);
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
        tf.setBorderBrush(QColor(187, 187, 187));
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
                cell.setBlockCharFormat(cf);
                cell.insertText(plainText(cells.at(col)).replace(QLatin1Char('\n'), QChar::LineSeparator), cf);
            }
        }
        afterFrame(table);
    }

    QTextDocument &m_doc;
    Fonts m_fonts;
    QTextCursor m_cursor;
    bool m_blockFree = true;
    bool m_dropTopMargin = false;
    QTextFrame *m_lastFrame = nullptr;
};

void setUp(QTextDocument &doc, const Fonts &fonts)
{
    QFont defaultFont(fonts.body);
    defaultFont.setPointSizeF(11);
    doc.setDefaultFont(defaultFont);
    doc.setDocumentMargin(pt(kMarginPt));
    doc.setIndentWidth(pt(30));
}

// Paints the laid-out pages of one run; its first page goes onto the page the previous run ended on (documents
// paint no background). Returns where its content ends on its last page.
Seam paintRun(QTextDocument &doc, const Builder &builder, QPdfWriter &writer, QPainter &painter)
{
    Seam seam = builder.end();
    const QSizeF page = doc.pageSize();
    const int lastPage = std::max(0, int(seam.usedHeight / page.height()));
    seam.usedHeight -= lastPage * page.height();
    for (int index = 0; index <= lastPage; ++index) {
        if (index > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, -index * page.height());
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        doc.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    return seam;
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
    const QList<Block> blocks = parseMarkdown(xmlCharactersOnly(markdown));
    const std::optional<QString> title = rawTitle ? std::optional<QString>(xmlCharactersOnly(*rawTitle)) : std::nullopt;

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(kResolution);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    writer.setCreator(QStringLiteral("korvane"));
    if (title)
        writer.setTitle(*title);

    QPainter painter;
    if (!painter.begin(&writer))
        throw std::runtime_error("the PDF could not be written");
    const QSizeF pageSize(device(kPageWidthPt), device(kPageHeightPt));
    // As QTextDocument::print does: the device's whole pixels over the exact page size.
    painter.scale(writer.width() / pageSize.width(), writer.height() / pageSize.height());

    Seam seam;
    qsizetype start = 0;
    do {
        const qsizetype end = runEnd(blocks, start);
        QTextDocument doc;
        setUp(doc, fonts);
        // Content first, layout once: with a layout attached, every inserted table re-lays the document out.
        Builder builder(doc, fonts);
        if (start == 0) {
            if (title && !title->trimmed().isEmpty() && !startsWithTitle(blocks, *title))
                builder.title(*title);
        } else {
            // Clamped a unit short of the page's text area: taller, the spacer itself would move to the next page.
            const qreal room = pageSize.height() - 2 * device(kMarginPt) - 1;
            builder.continueAfter(seam, std::clamp(seam.usedHeight - device(kMarginPt), 0.0, room));
        }
        for (qsizetype i = start; i < end; ++i)
            builder.add(blocks.at(i));

        // Without a cache each line's glyphs are shaped again to be painted, after layout shaped them once.
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            b.layout()->setCacheEnabled(true);
        doc.documentLayout()->setPaintDevice(&writer);
        // Paginated: lines and table rows that do not fit move on to the next page.
        doc.setPageSize(pageSize);
        seam = paintRun(doc, builder, writer, painter);
        start = end;
    } while (start < blocks.size());
    painter.end();
    buffer.close();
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
