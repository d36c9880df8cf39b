#pragma once
#include "screenshots.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"

#include <QTest>

namespace kv::test {

// Saves the window with its dialog as build/screenshots/<name> and checks that the picture shows
// the open card in the card colour of the theme it was taken in: most of the band just under the
// card's top edge, where content rarely reaches, is that colour.
inline void shootDialog(QWidget *window, const QString &name, const KvColors &colors)
{
    const QImage shot = screenshot(window, name);
    QVERIFY2(!shot.isNull(), qPrintable(name));
    DialogHost *host = DialogHost::of(window);
    QVERIFY2(host && host->topCard() && host->topCard()->isVisible(), qPrintable(name + QStringLiteral(": no card open")));
    DialogCard *card = host->topCard();
    const QPoint at = card->mapTo(window, QPoint(0, 0));
    const QRect band(at.x() + 20, at.y() + 3, card->width() - 40, 2);
    QVERIFY2(countPixels(shot, colors.raised, band) > band.width() * band.height() / 2,
             qPrintable(name + QStringLiteral(": the card is not in the theme's colour")));
}

} // namespace kv::test
