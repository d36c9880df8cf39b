#include "document_text.h"

#include "html_text.h"
#include "rtf_text.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <poppler-qt6.h>

#include <memory>

namespace kv::host {
namespace {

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
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

std::optional<QString> extractPdfText(const QString &path)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
    if (!document || document->isLocked())
        return std::nullopt;
    QString text;
    const int pages = document->numPages();
    for (int i = 0; i < pages; ++i) {
        const std::unique_ptr<Poppler::Page> page = document->page(i);
        if (!page)
            continue;
        const QString pageText = page->text(QRectF());
        if (pageText.isEmpty())
            continue;
        text += QStringLiteral("--- page ") + QString::number(i + 1) + QStringLiteral(" ---\n") + pageText
            + QLatin1Char('\n');
    }
    return text;
}

std::optional<QString> extractDocumentText(const QString &path)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extension == QLatin1String("pdf"))
        return extractPdfText(path);
    if (extension == QLatin1String("doc"))
        return extractWordText(path);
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
