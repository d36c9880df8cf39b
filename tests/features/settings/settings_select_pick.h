#pragma once
#include "features/settings/settings_controls.h"

#include <QAction>
#include <QMenu>
#include <QTest>

namespace kv::test {

// Opens the select's menu with a click and picks the entry with this text, as a user would.
inline void choose(SettingsSelect *select, const QString &text)
{
    QVERIFY(select);
    QTest::mouseClick(select, Qt::LeftButton);
    QTRY_VERIFY(select->menu());
    for (QAction *action : select->menu()->actions()) {
        if (action->text() == text) {
            action->trigger();
            select->menu()->close();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no entry ") + text));
}

} // namespace kv::test
