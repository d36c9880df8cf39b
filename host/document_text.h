#pragma once
#include <QString>

#include <optional>
#include <stdexcept>

namespace kv::host {

// A reader whose library could not be loaded; the message says which and why.
class DocumentReaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The plain text of a PDF, HTML, RTF or (with antiword installed) Word document, chosen by the
// lower-cased extension. None when the file cannot be read or its kind is not handled here.
// Blocking: call it on a worker thread. Throws DocumentReaderError when the reader cannot be loaded.
[[nodiscard]] std::optional<QString> extractDocumentText(const QString &path);

// Page blocks "--- page N ---\n<text>\n" for every page that has text, N counting from 1.
[[nodiscard]] std::optional<QString> extractPdfText(const QString &path);

} // namespace kv::host
