/*
 * Builds an Excel workbook in memory as XML parts and hands them to zipPackage. fromRows drives
 * it: the sheet name passes through sheetTitle into the workbook part, and the rows pass through
 * worksheet, which asks asNumber about each field below the header and falls back to cellText. The
 * parts find each other through paths and relationship ids written as plain strings, so a change
 * to one must be repeated wherever it is mentioned. No state is kept between calls.
 */
#include "core/formats/xlsx_writer.h"

#include "core/formats/office_package.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace kv {

namespace {

const QString kTypesNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
const QString kRelsNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString kRelTypes = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString kMainNs = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");

// Each Override names a part by its absolute path, which must match the name given to packageFile
// in fromRows. The two .rels parts need no Override, as the Default for their extension covers
// them.
QString contentTypes()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Types xmlns=\"") + kTypesNs + QStringLiteral("\">")
        + QStringLiteral("<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                         "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                         "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                         "</Types>");
}

QString rootRels()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Relationships xmlns=\"") + kRelsNs + QStringLiteral("\">")
        + QStringLiteral("<Relationship Id=\"rId1\" Type=\"") + kRelTypes
        + QStringLiteral("/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
}

// The r:id here is looked up in workbookRels, where rId1 is the worksheet. The name is only
// escaped at this point, so the caller must pass one that sheetTitle has already made acceptable.
QString workbook(const QString &sheetName)
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<workbook xmlns=\"") + kMainNs + QStringLiteral("\" xmlns:r=\"")
        + kRelTypes + QStringLiteral("\"><sheets><sheet name=\"") + escapeXml(sheetName)
        + QStringLiteral("\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
}

// Targets are relative to xl/, the folder of the workbook part, unlike the one in rootRels, which
// starts at the package root.
QString workbookRels()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<Relationships xmlns=\"") + kRelsNs + QStringLiteral("\">")
        + QStringLiteral("<Relationship Id=\"rId1\" Type=\"") + kRelTypes
        + QStringLiteral("/worksheet\" Target=\"worksheets/sheet1.xml\"/>")
        + QStringLiteral("<Relationship Id=\"rId2\" Type=\"") + kRelTypes
        + QStringLiteral("/styles\" Target=\"styles.xml\"/></Relationships>");
}

// Cells pick a format by its position in cellXfs: 0 is plain, 1 uses the bold font. worksheet
// writes s="1" for the header, so inserting an entry before the bold one would change how headers
// look. The first two fills are the pair Excel reserves.
QString styles()
{
    return QLatin1String(kXmlDeclaration) + QStringLiteral("<styleSheet xmlns=\"") + kMainNs + QStringLiteral("\">")
        + QStringLiteral("<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
                         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
                         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
                         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                         "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
                         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
                         "</styleSheet>");
}

QString worksheet(const QList<QStringList> &rows)
{
    QString xml = QLatin1String(kXmlDeclaration) + QStringLiteral("<worksheet xmlns=\"") + kMainNs
        + QStringLiteral("\"><sheetData>");
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const QString rowNumber = QString::number(r + 1);
        // Row numbers count from 1. A row without fields still gets its element, so the rows after
        // it keep their positions.
        xml += QStringLiteral("<row r=\"") + rowNumber + QStringLiteral("\">");
        const QStringList &fields = rows.at(r);
        // Columns past Excel's last one (XFD) are left out.
        const qsizetype columns = std::min(fields.size(), XlsxWriter::kMaxColumns);
        for (qsizetype j = 0; j < columns; ++j) {
            const QString reference = XlsxWriter::column(int(j)) + rowNumber;
            // The header is never tested for numbers: a heading such as 2024 stays text.
            const std::optional<QString> number = r == 0 ? std::nullopt : XlsxWriter::asNumber(fields.at(j));
            if (number) {
                // No escaping is needed, since asNumber returns only digits, a sign, a point and
                // an exponent.
                xml += QStringLiteral("<c r=\"") + reference + QStringLiteral("\"><v>") + *number
                    + QStringLiteral("</v></c>");
            } else {
                // Without an s attribute a cell takes format 0. xml:space keeps blanks at the ends
                // of the text, and an empty field becomes a cell with empty text.
                xml += QStringLiteral("<c r=\"") + reference + QStringLiteral("\" t=\"inlineStr\"")
                    + (r == 0 ? QStringLiteral(" s=\"1\"") : QString())
                    + QStringLiteral("><is><t xml:space=\"preserve\">") + escapeXml(XlsxWriter::cellText(fields.at(j)))
                    + QStringLiteral("</t></is></c>");
            }
        }
        xml += QStringLiteral("</row>");
    }
    xml += QStringLiteral("</sheetData></worksheet>");
    return xml;
}

// Digits of the mantissa between its first and last non-zero digit: a double holds 15 of them exactly.
int significantDigits(const std::string &t)
{
    std::string digits;
    for (char c : t) {
        // The exponent says nothing about precision: 1e300 has one significant digit.
        if (c == 'e' || c == 'E')
            break;
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // For 0.00120 the digits are 000120; the first non-zero one is at 3 and the last at 4, which
    // gives 2. A text of zeros only counts as 0.
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    const auto last = digits.find_last_not_of('0');
    return int(last - first + 1);
}

} // namespace

// Rejects by form first, then parses, then prints the parsed value again. The cell therefore holds
// a normalized number and not the text as typed: "+5" becomes 5 and "2.50" becomes 2.5.
std::optional<QString> XlsxWriter::asNumber(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    // Codes such as 007 or 0x1F keep their leading zero as text.
    if (t.startsWith(u'0') && t.size() > 1 && !t.startsWith(QLatin1String("0.")))
        return std::nullopt;

    std::string s = t.toStdString();
    // from_chars refuses a leading "+", so one is stripped; a second sign after it is not a number.
    if (s.front() == '+') {
        // A lone "+" leaves an empty string, which the next check refuses.
        s.erase(0, 1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-'))
            return std::nullopt;
    }
    // from_chars takes names such as "inf" and "nan"; a number here is digits, a point, a sign and an exponent only.
    if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return std::nullopt;
    double value = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so the end
    // must be compared as well: "1-2" parses as 1 but leaves "-2" over and stays text. A value
    // beyond the range of double, such as 1e999, comes back as an error.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
        return std::nullopt;
    // Trailing zeros do not count, so 1 followed by 18 zeros still passes as a number.
    if (significantDigits(s) > 15)
        return std::nullopt;

    // An integer is printed in fixed form because the shortest form would turn 100000 into 1e+05.
    const bool integer = s.find_first_of(".eE") == std::string::npos;
    // The longest fixed integer is the largest double, 309 digits and a sign, so it fits.
    char buffer[400];
    const auto written = integer ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                                 : std::to_chars(buffer, buffer + sizeof buffer, value);
    if (written.ec != std::errc())
        return std::nullopt;
    std::string out(buffer, written.ptr);
    if (integer) {
        // Negative zero keeps its sign through parsing and printing.
        if (out == "-0")
            out = "0";
    } else {
        // The shortest form drops the fraction of a whole value: 3.0 prints as 3 and gets its ".0"
        // back here, and 1e2 ends up as 100.0. The sign is skipped so that -3 is treated the same
        // way.
        const std::size_t digitsFrom = out.front() == '-' ? 1 : 0;
        if (out.find_first_not_of("0123456789", digitsFrom) == std::string::npos)
            out += ".0";
    }
    return QString::fromStdString(out);
}

// Letters are found from the last to the first. For 27 the remainder 1 gives B, then 27 / 26 - 1 =
// 0 gives A, and the next step reaches -1 and stops: AB. The "- 1" is needed because this
// numbering has no zero digit. A negative index gives an empty string.
QString XlsxWriter::column(int index)
{
    QString letters;
    for (int j = index; j >= 0; j = j / 26 - 1)
        letters.prepend(QChar(u'A' + j % 26));
    return letters;
}

namespace {

// At most n units, never cutting a surrogate pair in half.
QString cutTo(const QString &text, qsizetype n)
{
    if (text.size() <= n)
        return text;
    // When the last unit kept would be the first half of a pair, it is dropped too, so the result
    // can be n - 1 units long.
    return text.left(n > 0 && text.at(n - 1).isHighSurrogate() ? n - 1 : n);
}

// Excel refuses a name that begins or ends with an apostrophe; blanks around it are trimmed as well.
QString withoutEdges(QString name)
{
    // Blanks and apostrophes are tested together because removing one may expose the other. Those
    // inside the name stay.
    const auto edge = [](QChar c) { return c.isSpace() || c == u'\''; };
    while (!name.isEmpty() && edge(name.front()))
        name.remove(0, 1);
    while (!name.isEmpty() && edge(name.back()))
        name.chop(1);
    return name;
}

} // namespace

// The order matters: replacing forbidden characters can create blanks at the ends, and only the
// trimmed, cut name can be tested for being empty or reserved. "[]" turns into two blanks, then
// nothing, then "Sheet1"; "'History'" loses its apostrophes and becomes "History 1".
QString XlsxWriter::sheetTitle(const QString &sheetName)
{
    QString name;
    for (const QChar c : sheetName) {
        static const QString forbidden = QStringLiteral("[]*/\\?:");
        name += forbidden.contains(c) ? QChar(u' ') : c;
    }
    // Characters XML cannot hold would vanish from the workbook part and could leave the name empty.
    name = withoutEdges(xmlCharactersOnly(name));
    // The cut may leave a blank or an apostrophe at the end.
    name = withoutEdges(cutTo(name, kMaxSheetName));
    if (name.isEmpty())
        return QStringLiteral("Sheet1");
    // Excel keeps this name for its change history and reports a workbook using it as damaged.
    if (name.compare(QLatin1String("History"), Qt::CaseInsensitive) == 0)
        return name + QStringLiteral(" 1");
    return name;
}

QString XlsxWriter::cellText(const QString &field)
{
    // Filtering comes first so that dropped characters do not use up the limit. Escaping happens
    // later in worksheet, so "&" counts as one unit here.
    const QString text = xmlCharactersOnly(field);
    if (text.size() <= kMaxCellLength)
        return text;
    // One unit is reserved for the ellipsis: 32766 + 1 = 32767.
    return cutTo(text, kMaxCellLength - 1) + QChar(0x2026);
}

QByteArray XlsxWriter::fromRows(const QList<QStringList> &rows, const QString &sheetName)
{
    return zipPackage({
        packageFile(QStringLiteral("[Content_Types].xml"), contentTypes()),
        packageFile(QStringLiteral("_rels/.rels"), rootRels()),
        packageFile(QStringLiteral("xl/workbook.xml"), workbook(sheetTitle(sheetName))),
        packageFile(QStringLiteral("xl/_rels/workbook.xml.rels"), workbookRels()),
        packageFile(QStringLiteral("xl/styles.xml"), styles()),
        packageFile(QStringLiteral("xl/worksheets/sheet1.xml"), worksheet(rows)),
    });
}

} // namespace kv
