#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// Renders Markdown a model wrote into an A4 PDF: an optional title, headings, paragraphs with bold, italic and
// code runs, lists, shaded code boxes and ruled tables. Text is set in Liberation Sans and Liberation Mono
// (else DejaVu), which cover Cyrillic and Greek; the fonts are embedded. Needs a QGuiApplication.
class KV_APP_EXPORT PdfWriter {
public:
    // Built on the tool pool: large documents take seconds to lay out. Throws std::runtime_error when the
    // document cannot be written.
    [[nodiscard]] static QCoro::Task<QByteArray> fromMarkdown(QString markdown, std::optional<QString> title);
    // The same, waiting on the calling thread, which paints the pages while two threads of its own parse and lay
    // out the ones to come.
    [[nodiscard]] static QByteArray build(const QString &markdown, const std::optional<QString> &title);
};

} // namespace kv
