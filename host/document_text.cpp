/*
 * Turns a document into plain text by picking a reader from the file extension. PDF goes through a
 * module loaded at run time, Word through the external antiword program, and HTML and RTF are read
 * whole into memory and converted in process. An empty optional means no text could be obtained,
 * while a PDF module that fails to load throws.
 */
#include "document_text.h"

#include "core/platform/module_loader.h"
#include "html_text.h"
#include "pdf_text.h"
#include "rtf_text.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace kv::host {
namespace {

// An empty file gives an empty array, distinct from the nullopt of a file that cannot be opened.
std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

std::optional<QString> extractWordText(const QString &path)
{
    const QString antiword = QStandardPaths::findExecutable(QStringLiteral("antiword"));
    if (antiword.isEmpty() || !QFileInfo(path).isFile())
        return std::nullopt;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // -w 0: one line per paragraph, as the document has it.
    process.start(antiword, {QStringLiteral("-w"), QStringLiteral("0"), QStringLiteral("--"), path});
    if (!process.waitForStarted(5000))
        return std::nullopt;
    // Allows a minute for the conversion, then kills the process and waits up to a second for it
    // to end before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    // Output of a crashed or failed run is dropped, so partial text is not returned as the
    // document.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

std::optional<QString> extractPdfText(const QString &path)
{
    const ModuleEntry read = loadModuleEntry(kPdfTextModule, kPdfTextEntry);
    if (!read.address)
        throw DocumentReaderError("the PDF reader library could not be loaded: " + read.error.toStdString());
    QString text;
    // The loaded address has no type, so PdfTextRead must match the signature the module exports.
    if (!reinterpret_cast<PdfTextRead *>(read.address)(path, &text))
        return std::nullopt;
    return text;
}

std::optional<QString> extractDocumentText(const QString &path)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extension == QLatin1String("pdf"))
        return extractPdfText(path);
    if (extension == QLatin1String("doc"))
        return extractWordText(path);
    // Other extensions are turned away before the file is read into memory.
    if (extension != QLatin1String("html") && extension != QLatin1String("htm") && extension != QLatin1String("rtf"))
        return std::nullopt;
    const auto bytes = readFile(path);
    if (!bytes)
        return std::nullopt;
    if (extension == QLatin1String("rtf"))
        return rtfToText(*bytes);
    return htmlToText(*bytes);
}

} // namespace kv::host
