#pragma once
#include <QByteArray>
#include <QString>

namespace kv::host {

// The visible text of an HTML document: script, style and head content dropped, white space
// collapsed as a browser does, block elements on their own lines, <pre> kept as written.
[[nodiscard]] QString htmlToText(const QByteArray &html);

} // namespace kv::host
