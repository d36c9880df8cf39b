/*
 * Doubles each ampersand in a copy, so "R&D" becomes "R&&D".
 */
#include "ui/action_text.h"

namespace kv {

QString actionText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace kv
