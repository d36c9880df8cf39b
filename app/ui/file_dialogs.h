#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class QFileDialog;
class QWidget;

namespace kv {

// A save dialog over context's window proposing folder/suggestedName, filtered by the MIME type's patterns
// (when the type is known) and "All files (*)".
[[nodiscard]] KV_APP_EXPORT QFileDialog *makeSaveDialog(QWidget *context, const QString &title, const QString &folder,
                                                        const QString &suggestedName, const QString &mime);

// Opens the dialog without blocking and gives the first chosen path; none when cancelled or the dialog went away.
// The dialog is deleted afterwards.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> chosenPath(QFileDialog *dialog);

} // namespace kv
