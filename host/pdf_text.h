#pragma once
#include <QString>

namespace kv::host {

// The PDF reader's library (with the cryptography and image libraries it brings) is large and only
// reading a PDF needs it, so the reading lives in a module (see core/platform/module_loader.h) loaded
// on the first PDF. Its entry point, of this type, puts the page blocks of extractPdfText into `text`,
// or returns false when the file cannot be read.
using PdfTextRead = bool(const QString &path, QString *text);
inline constexpr char kPdfTextModule[] = "korvane-pdf-text";
inline constexpr char kPdfTextEntry[] = "kv_pdf_text_read";

} // namespace kv::host
