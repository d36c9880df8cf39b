#pragma once
#include <QCoro/QCoroTask>
#include <QString>

namespace kv::host {

// True for files that opening would run rather than show: executables (folders aside),
// scripts and desktop entries.
[[nodiscard]] bool isLaunchable(const QString &absolutePath);

// Opens a file or folder with its default application. Launchable files are shown in
// their folder instead, so a path written by a model can never start a program.
QCoro::Task<> openPath(QString path);

// Shows the item selected in the file manager, or opens its parent folder when no file
// manager answers on the session bus.
QCoro::Task<> revealPath(QString path);

} // namespace kv::host
