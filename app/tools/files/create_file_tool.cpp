/*
 * Turns a file name and text given by the model into a stored attachment. execute checks the
 * arguments, cuts the name down to its last path part, and lets targetOf choose the final name and
 * the builder from the extension. The bytes are then built, imported through the shared
 * AttachmentService and reported as a ProducedFile. An exception from a builder becomes an error
 * result before the import, so a failed build leaves no attachment behind.
 */
#include "tools/files/create_file_tool.h"
#include "core/formats/csv_reader.h"
#include "core/formats/docx_writer.h"
#include "core/formats/pdf_writer.h"
#include "core/formats/xlsx_writer.h"
#include "core/state/attachment_service.h"
#include "tools/off_thread.h"

#include <QMimeDatabase>

#include <exception>
#include <optional>

namespace kv {

namespace {

ToolArgs stringProperty(const char *description)
{
    return ToolArgs{{"type", "string"}, {"description", description}};
}

// The name without what precedes its last "/", with characters no file name should carry blanked out.
QString safeName(const QString &filename)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name. "a/b.csv" gives
    // "b.csv".
    QString name = filename.mid(filename.lastIndexOf(QLatin1Char('/')) + 1);
    for (QChar &c : name) {
        // Replaced one for one, so the length stays the same: "C:\x.txt" becomes "C__x.txt".
        if (c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':'))
            c = QLatin1Char('_');
    }
    return name;
}

// A leading dot starts a name, not an extension.
qsizetype extensionDot(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // ".env" has its last dot at 0 and so counts as having no extension; "a.tar.gz" gives 5, which
    // makes the extension "gz".
    return dot > 0 ? dot : -1;
}

// The name here may differ from the one asked for, so what is stored and reported must use it. The
// kind selects the builder, and the note, when set, is added to the answer.
struct Target {
    QString name;
    QString kind;
    QString note;
};

// Only the extension is lowered for the comparison; the rest keeps its case. "Plan.pages" becomes
// "Plan.docx" with a note, while "old.XLS" becomes "old.XLSx" with kind "xlsx" and no note.
Target targetOf(const QString &name)
{
    const qsizetype dot = extensionDot(name);
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    const QString stem = dot < 0 ? name : name.left(dot);
    if (ext == QLatin1String("pages"))
        return {stem + QStringLiteral(".docx"), QStringLiteral("docx"),
                QStringLiteral("Pages has no open format; wrote a .docx, which Pages opens directly.")};
    if (ext == QLatin1String("numbers"))
        return {stem + QStringLiteral(".xlsx"), QStringLiteral("xlsx"),
                QStringLiteral("Numbers has no open format; wrote an .xlsx, which Numbers opens directly.")};
    if (ext == QLatin1String("doc"))
        return {name + QLatin1Char('x'), QStringLiteral("docx"), {}};
    if (ext == QLatin1String("xls"))
        return {name + QLatin1Char('x'), QStringLiteral("xlsx"), {}};
    // Any other extension is its own kind. execute has builders for pdf, docx and xlsx; the rest,
    // a missing extension included, is written as text.
    return {name, ext, {}};
}

// Used for the sheet name: "budget.xlsx" gives a sheet called "budget".
QString withoutExtension(const QString &name)
{
    const qsizetype dot = extensionDot(name);
    return dot < 0 ? name : name.left(dot);
}

} // namespace

CreateFileTool::CreateFileTool(std::shared_ptr<AttachmentService> attachments) : m_attachments(std::move(attachments)) {}

QString CreateFileTool::name() const
{
    return QStringLiteral("create_file");
}

QString CreateFileTool::description() const
{
    // This text promises what the kinds in targetOf and the branches in execute do, so a new
    // format has to be added in all three places.
    return QStringLiteral(
        "Create a downloadable file for the user and attach it to your reply. The extension of filename decides the "
        "type: csv, txt, md, html, js, ts, json, py, php and any other text/code format are written verbatim; docx "
        "and pdf are rendered from Markdown (headings, lists, bold, tables, code); xlsx is built from CSV text (first "
        "row = header, numbers stay numeric). For Pages use docx; for Numbers use xlsx. After calling this, do NOT "
        "paste the file contents into your reply: describe the file in one or two sentences.");
}

ToolArgs CreateFileTool::parameters() const
{
    ToolArgs props = ToolArgs::object();
    props["filename"] =
        stringProperty("File name with extension, e.g. sales-q3.csv, report.docx, summary.pdf, budget.xlsx");
    props["content"] =
        stringProperty("The full file content: text for text formats, Markdown for docx/pdf, CSV for xlsx");
    props["title"] = stringProperty("Optional document title for docx/pdf");
    return ToolArgs{{"type", "object"}, {"properties", props}, {"required", {"filename", "content"}}};
}

QCoro::Task<ToolResult> CreateFileTool::execute(ToolArgs arguments, ToolContext)
{
    const QString filename = argString(arguments, "filename").trimmed();
    const QString content = argString(arguments, "content");
    // A missing title and a null one both stay nullopt. The PDF writer receives the optional
    // itself, the Word writer an empty string in its place.
    std::optional<QString> title;
    if (arguments.is_object() && arguments.contains("title") && !arguments["title"].is_null())
        title = jsonText(arguments["title"]);

    if (filename.isEmpty())
        co_return ToolResult::error(QStringLiteral("filename is required"));
    // The size counts QChars, not bytes, and a text of exactly maxContentLength still passes.
    if (content.size() > maxContentLength)
        co_return ToolResult::error(QStringLiteral("content is larger than 2 MB"));
    // "reports/" leaves no name to give the file.
    const QString name = safeName(filename);
    if (name.isEmpty())
        co_return ToolResult::error(QStringLiteral("filename is required"));

    const Target target = targetOf(name);
    QByteArray bytes;
    // Carries the exception text out of the handler, so that one return below serves all the
    // builders.
    std::optional<QString> failure;
    try {
        if (target.kind == QLatin1String("pdf")) {
            bytes = co_await PdfWriter::fromMarkdown(content, title);
        } else if (target.kind == QLatin1String("docx")) {
            // Captured by value: the work then holds its own content and title and does not refer
            // to locals of this coroutine.
            const auto build = [content, title] { return DocxWriter::fromMarkdown(content, title.value_or(QString())); };
            bytes = co_await runOffThread(build);
        } else if (target.kind == QLatin1String("xlsx")) {
            // parseCsv is inside the closure, so parsing runs in the same place as building and
            // its exceptions take the same way back.
            const auto build = [content, sheet = withoutExtension(target.name)] {
                return XlsxWriter::fromRows(parseCsv(content), sheet);
            };
            bytes = co_await runOffThread(build);
        } else {
            bytes = content.toUtf8();
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        co_return ToolResult::error(QStringLiteral("Could not build ") + target.name + QStringLiteral(": ") + *failure);

    const PendingAttachment stored = co_await m_attachments->importBytes(bytes, target.name, false);

    // MatchExtension looks at the name alone, which is needed because target.name is not the path
    // of a file on disk. An extension the database does not know gives the default type, and then
    // the type found by the attachment service is used.
    const QMimeType byName = QMimeDatabase().mimeTypeForFile(target.name, QMimeDatabase::MatchExtension);
    ProducedFile file;
    file.id = stored.id;
    file.filename = target.name;
    file.mime = byName.isDefault() ? stored.mime : byName.name();
    // The size of the built file, not of the text it came from: a short Markdown text can give a
    // much larger document.
    file.size = bytes.size();
    file.path = stored.storedPath;

    ToolResult result;
    result.content = QStringLiteral("Created ") + target.name + QStringLiteral(" (") + QString::number(bytes.size())
                     + QStringLiteral(" bytes). It is attached to your reply for the user to save or open. Do not "
                                      "repeat its contents.");
    if (!target.note.isEmpty())
        result.content += QLatin1Char(' ') + target.note;
    result.files = {file};
    co_return result;
}

} // namespace kv
