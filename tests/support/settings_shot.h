#pragma once
#include "features/settings/settings_controls.h"
#include "screenshots.h"

#include <QLabel>
#include <QTest>

namespace kv::test {

// Saves the window as build/screenshots/<name> and checks that the picture shows the settings
// rows on it: each visible row's title is inked in its own text colour where the row stands.
inline void shootSettings(QWidget *window, const QString &name)
{
    const QImage shot = screenshot(window, name);
    QVERIFY2(!shot.isNull(), qPrintable(name));
    int rows = 0;
    for (SettingsRow *row : window->findChildren<SettingsRow *>()) {
        QLabel *title = row->titleLabel();
        if (!row->isVisible() || !title->isVisible() || title->text().isEmpty())
            continue;
        const QRect area(title->mapTo(window, QPoint(0, 0)), title->size());
        if (!shot.rect().contains(area))
            continue; // scrolled out of the window
        ++rows;
        QVERIFY2(countPixels(shot, title->palette().color(QPalette::WindowText), area) > 0,
                 qPrintable(name + QStringLiteral(": \"%1\" is not drawn").arg(title->text())));
    }
    QVERIFY2(rows > 0, qPrintable(name + QStringLiteral(": no settings row on screen")));
}

} // namespace kv::test
