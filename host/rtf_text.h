#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace kv::host {

// The plain text of an RTF document: paragraphs as line breaks, \'hh in the document's code page,
// \uN with its fallback characters skipped, tables of fonts, colours and styles, pictures and
// \* destinations dropped. None when the bytes are not RTF.
[[nodiscard]] std::optional<QString> rtfToText(const QByteArray &rtf);

} // namespace kv::host
