#pragma once
#include "features/shell/sidebar.h"
#include "screenshots.h"
#include "ui/kv_colors.h"

#include <QTest>

namespace kv::test {

// Saves the shell window (or the sidebar alone) as build/screenshots/<name> and checks the
// picture: the page in the theme's background and, where the sidebar is shown, the sidebar in
// the side panel's colour.
inline void shootShell(QWidget *shell, const QString &name, const KvColors &colors)
{
    const QImage shot = screenshot(shell, name);
    QVERIFY2(!shot.isNull(), qPrintable(name));
    if (qobject_cast<Sidebar *>(shell)) {
        QVERIFY2(countPixels(shot, colors.panel) > shot.width() * shot.height() / 3,
                 qPrintable(name + QStringLiteral(": the sidebar is not in the panel colour")));
        return;
    }
    QVERIFY2(countPixels(shot, colors.bg) > shot.width() * shot.height() / 5, qPrintable(name + QStringLiteral(": no page colour")));
    for (Sidebar *sidebar : shell->findChildren<Sidebar *>()) {
        if (!sidebar->isVisible())
            continue;
        const QRect area(sidebar->mapTo(shell, QPoint(0, 0)), sidebar->size());
        QVERIFY2(countPixels(shot, colors.panel, area) > area.width() * area.height() / 3,
                 qPrintable(name + QStringLiteral(": the sidebar is not in the panel colour")));
    }
}

} // namespace kv::test
