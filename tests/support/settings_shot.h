#pragma once
#include "screenshots.h"

#include <QLabel>
#include <QTest>

namespace kv::test {

// Saves the window as build/screenshots/<name> and checks that the picture shows the section's
// text: every visible label with text that lies in the window is inked where it stands (pixels
// other than the label's background there).
inline void shootSettings(QWidget *window, const QString &name)
{
    const QImage shot = screenshot(window, name);
    QVERIFY2(!shot.isNull(), qPrintable(name));
    int labels = 0;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().trimmed().isEmpty() || !label->pixmap().isNull())
            continue;
        const QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
        if (!shot.rect().contains(area) || label->visibleRegion().boundingRect() != label->rect())
            continue; // scrolled out of the window or partly covered
        ++labels;
        const QColor ground = shot.pixelColor(area.topLeft());
        QVERIFY2(area.width() * area.height() - countPixels(shot, ground, area) > 3,
                 qPrintable(name + QStringLiteral(": \"%1\" is not drawn").arg(label->text())));
    }
    QVERIFY2(labels > 0, qPrintable(name + QStringLiteral(": no text on screen")));
}

} // namespace kv::test
