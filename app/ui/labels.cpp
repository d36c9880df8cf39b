/*
 * Builds a themed label in one call; without a parent the caller has to place or delete it.
 */
#include "ui/labels.h"

#include <QLabel>

namespace kv {

QLabel *kvLabel(const QString &text, qreal px, KvToken tint, QWidget *parent, QFont::Weight weight, LabelWrap wrap)
{
    auto *l = new QLabel(text, parent);
    l->setFont(kvFont(px, weight));
    l->setWordWrap(wrap == LabelWrap::words);
    themeText(l, tint);
    return l;
}

} // namespace kv
