/*
 * Turns the bytes of an attached document into plain text. The extension picks a reader: the three
 * Office formats are opened as ZIP archives and their XML entries are walked, and everything else
 * is decoded as UTF-8 unless it looks binary. The readers return the whole text with the truncated
 * flag unset; cutting to the limit is a separate step through clamp(). Content of the wrong kind
 * yields no value, while damage inside an archive entry surfaces as TextExtractError from the
 * shared entry parser.
 */
#include "core/formats/text_extract.h"

#include "core/formats/xml_tree.h"
#include "core/formats/zip_archive.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace kv {

namespace {

const QString kTruncationMark = QStringLiteral("\n\u2026[truncated]");

QString trimRight(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

// Container entries are decoded strictly: broken UTF-8 or XML is a failure, not an empty text.
XmlTree parseEntry(const ZipArchive &zip, const QString &name)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = zip.read(name);
    } catch (const std::runtime_error &e) {
        throw TextExtractError(e.what());
    }
    try {
        // An entry that read() gives no value for is parsed as empty input, so the parser decides
        // whether that is an error.
        return XmlTree::parseUtf8(bytes.value_or(QByteArray()));
    } catch (const std::runtime_error &e) {
        // The entry name is put in front because a parser message alone would not tell which part
        // of the archive is broken.
        throw TextExtractError(name.toStdString() + ": " + e.what());
    }
}

// Joins without a separator, since Office files split a piece of text into runs wherever its
// formatting changes: "Hel" and "lo" must become "Hello".
QString joinedText(const XmlTree &tree, int parent, const QString &name)
{
    QString out;
    for (const int t : tree.elements(parent, name))
        out += tree.innerText(t);
    return out;
}

// Gives 12 for "ppt/slides/slide12.xml", and 0 when the name does not match or the number does not
// fit an int.
int slideNumber(const QString &entryName)
{
    static const QRegularExpression pattern(QStringLiteral("slide(\\d+)\\.xml"));
    const QRegularExpressionMatch m = pattern.match(entryName);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const int n = m.captured(1).toInt(&ok);
    return ok ? n : 0;
}

// The cell's "t" attribute decides how to read it. With "s" the value is an index into the shared
// strings, so 3 gives the fourth one; "inlineStr" keeps its text in the cell itself. Other types
// return the stored value unformatted, so a date appears as its serial number.
QString cellText(const XmlTree &sheet, int cell, const QStringList &shared)
{
    const QString type = sheet.attribute(cell, QStringLiteral("t"));
    const int v = sheet.firstChild(cell, QStringLiteral("v"));
    const std::optional<QString> raw = v >= 0 ? std::optional<QString>(sheet.innerText(v)) : std::nullopt;
    if (type == QLatin1String("s") && raw) {
        bool ok = false;
        const qlonglong index = raw->trimmed().toLongLong(&ok);
        // The index comes from the file, so a bad or out-of-range one gives an empty cell instead
        // of reaching at(), which requires a valid position.
        if (!ok || index < 0 || index >= shared.size())
            return {};
        return shared.at(qsizetype(index));
    }
    if (type == QLatin1String("inlineStr")) {
        const int is = sheet.firstChild(cell, QStringLiteral("is"));
        return is >= 0 ? joinedText(sheet, is, QStringLiteral("t")) : QString();
    }
    return raw.value_or(QString());
}

// Maps archive paths to the sheet names users see, in two steps: the sheet's relationship id leads
// to a target, and the target to a path. The result is empty when either workbook entry is absent,
// and xlsx() then uses the path as heading.
QHash<QString, QString> sheetNames(const ZipArchive &zip)
{
    QHash<QString, QString> names;
    const QString workbookName = QStringLiteral("xl/workbook.xml");
    const QString relsName = QStringLiteral("xl/_rels/workbook.xml.rels");
    if (!zip.contains(workbookName) || !zip.contains(relsName))
        return names;
    const XmlTree rels = parseEntry(zip, relsName);
    QHash<QString, QString> targets;
    for (const int r : rels.elements(QStringLiteral("Relationship")))
        targets.insert(rels.attribute(r, QStringLiteral("Id")), rels.attribute(r, QStringLiteral("Target")));
    const XmlTree workbook = parseEntry(zip, workbookName);
    for (const int s : workbook.elements(QStringLiteral("sheet"))) {
        // Looked up by local name because the attribute carries a namespace prefix, usually
        // "r:id", which a file may choose differently.
        const QString target = targets.value(workbook.attributeByLocalName(s, QStringLiteral("id")));
        // A target with a leading slash counts from the archive root, others from xl/. Both
        // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" become
        // "xl/worksheets/sheet1.xml", the form in which xlsx() looks names up.
        const QString part = target.startsWith(QLatin1Char('/')) ? target.mid(1) : QStringLiteral("xl/") + target;
        names.insert(part, workbook.hasAttribute(s, QStringLiteral("name")) ? workbook.attribute(s, QStringLiteral("name"))
                                                                            : part);
    }
    return names;
}

} // namespace

// The mark comes on top of the limit: 40001 characters become 40000 plus the 13 of the mark.
// Clamping that result again gives the same text.
ExtractedText ExtractedText::clamp() const
{
    if (text.size() <= limit)
        return *this;
    return ExtractedText{text.left(limit) + kTruncationMark, true};
}

// This set includes docx, which extract() can read as well, so a true result does not mean that
// extract() would fail.
bool TextExtract::needsNative(const QString &extension)
{
    static const QStringList set = {"pdf", "doc", "docx", "rtf", "rtfd", "html", "htm", "webarchive"};
    return set.contains(extension.toLower());
}

bool TextExtract::isImage(const QString &extension)
{
    static const QStringList set = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "heic", "tiff", "tif"};
    return set.contains(extension.toLower());
}

std::optional<ExtractedText> TextExtract::extract(const QString &extension, const QByteArray &bytes)
{
    const QString ext = extension.toLower();
    if (ext == QLatin1String("xlsx") || ext == QLatin1String("xlsm"))
        return xlsx(bytes);
    if (ext == QLatin1String("pptx"))
        return pptx(bytes);
    if (ext == QLatin1String("docx"))
        return docx(bytes);
    // Unknown extensions end up here too, and the content check in plain() decides whether they
    // yield text.
    return plain(bytes);
}

// Samples up to 8000 bytes. One zero byte is enough for binary, which also covers UTF-16 text with
// Latin letters; otherwise more than a tenth must be control bytes, so 800 of 8000 still pass and
// 801 do not. Bytes 7 to 13, among them tab and line breaks, are not counted, nor are those from
// 128 up, so UTF-8 in any script passes.
bool TextExtract::looksBinary(const QByteArray &bytes)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), 8000);
    if (n == 0)
        return false;
    qsizetype control = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0)
            return true;
        if ((b >= 1 && b <= 6) || (b >= 14 && b <= 31))
            ++control;
    }
    return double(control) / double(n) > 0.1;
}

// Lenient, unlike the container entries: invalid UTF-8 turns into replacement characters. An empty
// file gives an empty text, not a missing value.
std::optional<ExtractedText> TextExtract::plain(const QByteArray &bytes)
{
    if (looksBinary(bytes))
        return std::nullopt;
    // Keep the byte-order mark through decoding so that exactly one is removed below.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return ExtractedText{text, false};
}

std::optional<ExtractedText> TextExtract::xlsx(const QByteArray &bytes)
{
    const std::optional<ZipArchive> zip = ZipArchive::open(bytes);
    if (!zip)
        return std::nullopt;

    QStringList shared;
    const QString sharedName = QStringLiteral("xl/sharedStrings.xml");
    if (zip->contains(sharedName)) {
        const XmlTree tree = parseEntry(*zip, sharedName);
        // Every item is appended, even an empty one, because cells refer to these strings by
        // position.
        for (const int si : tree.elements(QStringLiteral("si")))
            shared.append(joinedText(tree, si, QStringLiteral("t")));
    }
    const QHash<QString, QString> names = sheetNames(*zip);

    QStringList sheets;
    for (const QString &entry : zip->entryNames()) {
        if (entry.startsWith(QLatin1String("xl/worksheets/sheet")) && entry.endsWith(QLatin1String(".xml")))
            sheets.append(entry);
    }
    std::sort(sheets.begin(), sheets.end()); // code-unit order: sheet10 before sheet2

    QString out;
    for (const QString &entry : sheets) {
        out += QStringLiteral("## Sheet: ") + names.value(entry, entry) + QLatin1Char('\n');
        const XmlTree sheet = parseEntry(*zip, entry);
        for (const int row : sheet.elements(QStringLiteral("row"))) {
            QStringList texts;
            bool any = false;
            for (const int cell : sheet.children(row, QStringLiteral("c"))) {
                texts.append(cellText(sheet, cell, shared));
                any = any || !texts.last().isEmpty();
            }
            // Rows whose cells are all empty are dropped; in the others an empty cell still takes
            // its place between tabs.
            if (any)
                out += texts.join(QLatin1Char('\t')) + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    }
    return ExtractedText{trimRight(out), false};
}

std::optional<ExtractedText> TextExtract::pptx(const QByteArray &bytes)
{
    const std::optional<ZipArchive> zip = ZipArchive::open(bytes);
    if (!zip)
        return std::nullopt;
    // Anchored at both ends so that the .rels files beside the slides and the slide layouts are
    // left out.
    static const QRegularExpression slidePattern(QStringLiteral("^ppt/slides/slide\\d+\\.xml$"));
    QStringList slides;
    for (const QString &entry : zip->entryNames()) {
        if (slidePattern.match(entry).hasMatch())
            slides.append(entry);
    }
    // Compares numbers, so slide2 comes before slide10. The name breaks ties such as slide1 and
    // slide01, which keeps the order fixed.
    std::sort(slides.begin(), slides.end(), [](const QString &a, const QString &b) {
        const int na = slideNumber(a), nb = slideNumber(b);
        return na != nb ? na < nb : a < b;
    });

    QString out;
    for (const QString &entry : slides) {
        out += QStringLiteral("## Slide ") + QString::number(slideNumber(entry)) + QLatin1Char('\n');
        const XmlTree slide = parseEntry(*zip, entry);
        for (const int p : slide.elements(QStringLiteral("a:p"))) {
            const QString line = joinedText(slide, p, QStringLiteral("a:t"));
            // Blank paragraphs are skipped here, whereas docx() keeps them as empty lines. A slide
            // without text still gets its heading.
            if (!line.trimmed().isEmpty())
                out += line + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    }
    return ExtractedText{trimRight(out), false};
}

// Reads the main document part alone; headers, footers and notes are stored in other entries and
// do not appear in the result.
std::optional<ExtractedText> TextExtract::docx(const QByteArray &bytes)
{
    const std::optional<ZipArchive> zip = ZipArchive::open(bytes);
    const QString documentName = QStringLiteral("word/document.xml");
    if (!zip || !zip->contains(documentName))
        return std::nullopt;
    const XmlTree document = parseEntry(*zip, documentName);
    QString out;
    for (const int p : document.elements(QStringLiteral("w:p")))
        out += joinedText(document, p, QStringLiteral("w:t")) + QLatin1Char('\n');
    return ExtractedText{trimRight(out), false};
}

} // namespace kv
