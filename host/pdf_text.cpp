/*
 * Reads a PDF page by page into one string, leaving text untouched when the file cannot be opened
 * or is still locked by a password.
 */
#include "pdf_text.h"

#include <QRectF>

#include <poppler-qt6.h>

#include <memory>

// The module's entry point (PdfTextRead).
extern "C" Q_DECL_EXPORT bool kv_pdf_text_read(const QString &path, QString *text)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
    if (!document || document->isLocked())
        return false;
    text->clear();
    const int pages = document->numPages();
    for (int i = 0; i < pages; ++i) {
        const std::unique_ptr<Poppler::Page> page = document->page(i);
        if (!page)
            continue;
        // A null rectangle means the whole page. A page skipped as empty keeps its number, so
        // blocks may run 1, 3.
        const QString pageText = page->text(QRectF());
        if (pageText.isEmpty())
            continue;
        *text += QStringLiteral("--- page ") + QString::number(i + 1) + QStringLiteral(" ---\n") + pageText
            + QLatin1Char('\n');
    }
    return true;
}
