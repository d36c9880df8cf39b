#pragma once
#include "screenshots.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"

#include <QTest>

namespace kv::test {

// Saves the window with its dialog as build/screenshots/<name> and checks that the picture shows
// the open card, in the card colour of the theme it was taken in, over at least a third of the card.
inline void shootDialog(QWidget *window, const QString &name, const KvColors &colors)
{
    const QImage shot = screenshot(window, name);
    QVERIFY2(!shot.isNull(), qPrintable(name));
    DialogHost *host = DialogHost::of(window);
    QVERIFY2(host && host->topCard() && host->topCard()->isVisible(), qPrintable(name + QStringLiteral(": no card open")));
    DialogCard *card = host->topCard();
    const QRect area(card->mapTo(window, QPoint(0, 0)), card->size());
    QVERIFY2(countPixels(shot, colors.raised, area) > area.width() * area.height() / 3,
             qPrintable(name + QStringLiteral(": the card is not in the theme's colour")));
}

} // namespace kv::test
