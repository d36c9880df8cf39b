/*
 * Renders a flat list of blocks as WordprocessingML by joining strings, then zips it with the
 * fixed parts a Word package needs. Control runs from document() through body() to paragraph() and
 * table() and ends in run(), the one place where caller text enters the XML, so escaping happens
 * there. The parts are tied together by plain strings: style ids, numbering ids and part names
 * used in one function must match those defined in another, and nothing checks this at build time.
 */
#include "core/formats/docx_writer.h"

#include "core/formats/office_package.h"

#include <algorithm>

namespace kv {

namespace {

const QString kTypesNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
const QString kRelsNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString kRelTypes = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString kWordNs = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
// Must stay below kWordNs: constants built at run time in one source file are initialized in order
// of definition, so moving this up would read an unconstructed string.
const QString kOpenDocument = QStringLiteral("<w:document xmlns:w=\"") + kWordNs + QStringLiteral("\">");

// Text width of an A4 page with one-inch margins, in twentieths of a point.
constexpr int kTextWidth = 11906 - 2 * 1440;

// Part names start with a slash here but not in fromBlocks(), though both mean the same part. A
// new part needs its own Override unless the plain XML default fits it.
QString contentTypes()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Types xmlns=\"") + kTypesNs + QStringLiteral("\">")
        + QStringLiteral(
               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
               "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
               "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
               "<Override PartName=\"/word/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
               "<Override PartName=\"/word/numbering.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
               "</Types>");
}

QString rootRels()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Relationships xmlns=\"") + kRelsNs + QStringLiteral("\">")
        + QStringLiteral("<Relationship Id=\"rId1\" Type=\"") + kRelTypes
        + QStringLiteral("/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
}

// Targets are relative to the folder of the part that owns the relationships, so `styles.xml`
// means word/styles.xml. rootRels() starts at the package root and has to spell out the folder.
QString documentRels()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Relationships xmlns=\"") + kRelsNs + QStringLiteral("\">")
        + QStringLiteral("<Relationship Id=\"rId1\" Type=\"") + kRelTypes + QStringLiteral("/styles\" Target=\"styles.xml\"/>")
        + QStringLiteral("<Relationship Id=\"rId2\" Type=\"") + kRelTypes
        + QStringLiteral("/numbering\" Target=\"numbering.xml\"/></Relationships>");
}

// Spacing is in twentieths of a point and size in half-points: 360, 120 and 32 give 18 pt before,
// 6 pt after and 16 pt text. Outline levels count from zero, hence level - 1. The first arg()
// fills both places marked %1.
QString headingStyle(int level, const char *before, const char *after, int size)
{
    return QStringLiteral("<w:style w:type=\"paragraph\" w:styleId=\"Heading%1\"><w:name w:val=\"heading %1\"/>"
                          "<w:basedOn w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"%2\" w:after=\"%3\"/>"
                          "<w:outlineLvl w:val=\"%4\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"%5\"/></w:rPr></w:style>")
        .arg(level)
        .arg(QLatin1String(before), QLatin1String(after))
        .arg(level - 1)
        .arg(size);
}

// Defines the style ids that body() and table() refer to; renaming one here makes Word fall back
// to default formatting there. The Code style sets the spacing after to 0 because each code line
// is a paragraph of its own and would otherwise inherit the default gap of 160 (8 pt).
QString styles()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<w:styles xmlns:w=\"") + kWordNs + QStringLiteral("\">")
        + QStringLiteral("<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/>"
                         "<w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
                         "<w:spacing w:after=\"160\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
                         "</w:docDefaults>"
                         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
                         "</w:style>"
                         "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
                         "<w:basedOn w:val=\"Normal\"/><w:rPr><w:b/><w:sz w:val=\"48\"/></w:rPr></w:style>")
        + headingStyle(1, "360", "120", 32) + headingStyle(2, "240", "80", 28) + headingStyle(3, "200", "60", 24)
        + QStringLiteral("<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/>"
                         "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:rPr>"
                         "<w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\"/><w:sz w:val=\"20\"/></w:rPr>"
                         "</w:style>"
                         "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:tblPr>"
                         "<w:tblCellMar><w:left w:w=\"80\" w:type=\"dxa\"/><w:right w:w=\"80\" w:type=\"dxa\"/>"
                         "</w:tblCellMar></w:tblPr></w:style></w:styles>");
}

// The id is filled in before the text. That order lets a text of `%1.` survive as Word's own
// placeholder for the item number; with the text inserted first, arg(id) would overwrite it.
QString abstractNumbering(int id, const char *format, const QString &text)
{
    return QStringLiteral("<w:abstractNum w:abstractNumId=\"%1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
                          "<w:numFmt w:val=\"%2\"/><w:lvlText w:val=\"%3\"/><w:lvlJc w:val=\"left\"/>"
                          "<w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>")
        .arg(id)
        .arg(QLatin1String(format), text);
}

QString numbering()
{
    // Instance 1 points to the bullets and instance 2 to the decimals, the numbers body() passes
    // as numId. The schema wants all abstract definitions before the instances.
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<w:numbering xmlns:w=\"") + kWordNs + QStringLiteral("\">")
        + abstractNumbering(0, "bullet", QStringLiteral("\u2022")) + abstractNumbering(1, "decimal", QStringLiteral("%1."))
        + QStringLiteral("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                         "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>");
}

QString run(const Span &span)
{
    QString xml = QStringLiteral("<w:r>");
    if (span.bold || span.italic || span.code) {
        // The schema orders fonts before bold and italic; Word reports an out-of-order run as damaged.
        xml += QStringLiteral("<w:rPr>");
        if (span.code)
            xml += QStringLiteral("<w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\"/>");
        if (span.bold)
            xml += QStringLiteral("<w:b/>");
        if (span.italic)
            xml += QStringLiteral("<w:i/>");
        xml += QStringLiteral("</w:rPr>");
    }
    const QStringList pieces = span.text.split(u'\n');
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            xml += QStringLiteral("<w:br/>");
        // Without xml:space Word drops blanks at the edges of a text, which would join words where
        // one span ends and the next begins. A span `a\nb` becomes two texts with a break between
        // them.
        xml += QStringLiteral("<w:t xml:space=\"preserve\">") + escapeXml(pieces.at(i)) + QStringLiteral("</w:t>");
    }
    return xml + QStringLiteral("</w:r>");
}

struct ParagraphOptions {
    QString style;
    int numId = 0; // 0: not in a list
};

// The schema puts the style before the list properties. Empty spans still give a paragraph, which
// table() relies on, since a cell must hold at least one.
QString paragraph(const Spans &spans, const ParagraphOptions &options = {})
{
    QString xml = QStringLiteral("<w:p><w:pPr>");
    if (!options.style.isEmpty())
        xml += QStringLiteral("<w:pStyle w:val=\"") + options.style + QStringLiteral("\"/>");
    if (options.numId > 0)
        xml += QStringLiteral("<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"%1\"/></w:numPr>").arg(options.numId);
    xml += QStringLiteral("</w:pPr>");
    for (const Span &span : spans)
        xml += run(span);
    return xml + QStringLiteral("</w:p>");
}

// The widest row sets the number of grid columns; shorter rows are written with the cells they
// have, without padding.
QString table(const TableBlock &block)
{
    qsizetype columns = 0;
    for (const QList<Spans> &row : block.rows)
        columns = std::max(columns, row.size());
    // A table without cells is invalid in Word; there is nothing to show anyway.
    if (columns == 0)
        return {};
    QString xml = QStringLiteral(
        "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
        "<w:top w:val=\"single\" w:sz=\"4\"/><w:left w:val=\"single\" w:sz=\"4\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\"/><w:right w:val=\"single\" w:sz=\"4\"/>"
        "<w:insideH w:val=\"single\" w:sz=\"4\"/><w:insideV w:val=\"single\" w:sz=\"4\"/>"
        "</w:tblBorders></w:tblPr>");
    // The grid is required: without it Word reports the file as damaged and readers cannot address the cells.
    xml += QStringLiteral("<w:tblGrid>");
    // Integer division drops the remainder: the text width is 9026, so three columns get 3008 each
    // and 2 units stay unused.
    for (qsizetype c = 0; c < columns; ++c)
        xml += QStringLiteral("<w:gridCol w:w=\"%1\"/>").arg(kTextWidth / columns);
    xml += QStringLiteral("</w:tblGrid>");
    for (qsizetype r = 0; r < block.rows.size(); ++r) {
        xml += QStringLiteral("<w:tr>");
        // Each cell is taken by value because the header row turns its spans bold; a reference
        // could not be changed, as the caller's block is const.
        for (Spans cell : block.rows.at(r)) {
            if (r == 0) {
                for (Span &span : cell)
                    span.bold = true;
            }
            xml += QStringLiteral("<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr>") + paragraph(cell)
                + QStringLiteral("</w:tc>");
        }
        xml += QStringLiteral("</w:tr>");
    }
    // The empty paragraph keeps two tables in a row apart; Word would otherwise show them as one.
    return xml + QStringLiteral("</w:tbl><w:p/>");
}

// Blocks are written in list order, each by the branch for its type. A new alternative in Block
// would still compile but vanish from the document until it gets a branch here.
QString body(const QList<Block> &blocks, const QString &title)
{
    QString xml;
    if (!title.trimmed().isEmpty() && !startsWithTitle(blocks, title))
        xml += paragraph({Span{title}}, {QStringLiteral("Title")});
    for (const Block &block : blocks) {
        if (const auto *heading = std::get_if<HeadingBlock>(&block)) {
            // Only three heading styles exist, so levels 4 to 6 use Heading3.
            const QString style = QStringLiteral("Heading%1").arg(std::clamp(heading->level, 1, 3));
            xml += paragraph(heading->spans, {style});
        } else if (const auto *text = std::get_if<ParagraphBlock>(&block)) {
            xml += paragraph(text->spans);
        } else if (const auto *list = std::get_if<ListBlock>(&block)) {
            // Every ordered list shares instance 2, so Word numbers them as one sequence.
            for (const Spans &item : list->items)
                xml += paragraph(item, {QString(), list->ordered ? 2 : 1});
        } else if (const auto *code = std::get_if<CodeBlock>(&block)) {
            // Splitting keeps empty lines: `a\n\nb` gives three paragraphs, the middle one blank,
            // and an empty code block still gives one.
            for (const QString &line : code->text.split(u'\n'))
                xml += paragraph({Span{line, false, false, true}}, {QStringLiteral("Code")});
        } else if (const auto *grid = std::get_if<TableBlock>(&block)) {
            xml += table(*grid);
        }
    }
    return xml;
}

QString document(const QList<Block> &blocks, const QString &title)
{
    // The section properties must be the last element of the body. Their page width and side
    // margins are the numbers behind kTextWidth, so change them together or table grids no longer
    // match the page.
    return QLatin1String(kXmlDeclaration) + kOpenDocument + QStringLiteral("<w:body>") + body(blocks, title)
        + QStringLiteral("<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                         "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>"
                         "</w:body></w:document>");
}

} // namespace

QByteArray DocxWriter::fromBlocks(const QList<Block> &blocks, const QString &title)
{
    return zipPackage({
        packageFile(QStringLiteral("[Content_Types].xml"), contentTypes()),
        packageFile(QStringLiteral("_rels/.rels"), rootRels()),
        packageFile(QStringLiteral("word/_rels/document.xml.rels"), documentRels()),
        packageFile(QStringLiteral("word/document.xml"), document(blocks, title)),
        packageFile(QStringLiteral("word/styles.xml"), styles()),
        packageFile(QStringLiteral("word/numbering.xml"), numbering()),
    });
}

QByteArray DocxWriter::fromMarkdown(const QString &markdown, const QString &title)
{
    return fromBlocks(parseMarkdown(markdown), title);
}

} // namespace kv
