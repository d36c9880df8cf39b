#pragma once
#include "features/settings/settings_dialog.h"

#include <QWidget>

namespace kv::test {

// The settings dialog the window shows now: the one not yet finished (a closed one may linger
// until its deletion runs).
inline SettingsDialog *openSettingsDialog(const QWidget *window)
{
    for (SettingsDialog *d : window->findChildren<SettingsDialog *>()) {
        if (!d->isFinished())
            return d;
    }
    return nullptr;
}

} // namespace kv::test
