/*
 * Builds the chat fonts from pixel sizes, so that 16 px becomes 12 pt.
 */
#include "ui/chat_fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace kv {

QFont chatFont(qreal px, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPointSizeF(px * 0.75);
    f.setWeight(weight);
    return f;
}

QFont chatMonoFont(qreal px)
{
    QFont f;
    f.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("DejaVu Sans Mono"),
                   QStringLiteral("monospace")});
    // Families are tried in order, and the hint steers Qt to another monospaced face when none of
    // them is installed.
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPointSizeF(px * 0.75);
    return f;
}

} // namespace kv
