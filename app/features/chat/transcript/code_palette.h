#pragma once
#include "kv_export.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QTextCharFormat>

#include <optional>

namespace kv {

// One token class's look; unset fields come from the enclosing run.
struct KV_APP_EXPORT TokenStyle {
    std::optional<QColor> color;
    std::optional<QColor> background;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<bool> underline;

    void applyTo(QTextCharFormat &format) const;
};

// Highlighter token class ("keyword", "meta-string", "root") to style.
using CodePalette = QHash<QString, TokenStyle>;

// Atom One Dark for dark, GitHub for light, as published.
[[nodiscard]] KV_APP_EXPORT const CodePalette &codePalette(bool dark);

} // namespace kv
