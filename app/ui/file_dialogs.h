#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QFileDialog;
class QWidget;

namespace kv {

// A save dialog over context's window proposing folder/suggestedName, filtered by the MIME type's patterns
// (when the type is known) and "All files (*)".
[[nodiscard]] KV_APP_EXPORT QFileDialog *makeSaveDialog(QWidget *context, const QString &title, const QString &folder,
                                                        const QString &suggestedName, const QString &mime);

// What a file dialog answered; both lists are empty when it was cancelled or went away unanswered.
struct FileDialogAnswer {
    QStringList files;
    QList<QUrl> urls;
};

// Opens the dialog window-modally, without a nested event loop, and completes once it has finished.
// The answer is read the moment the dialog finishes and kept outside it, so a dialog that deletes
// itself on close (or goes away with its window) still ends the wait. The dialog is deleted afterwards.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<FileDialogAnswer> fileDialogAnswer(QFileDialog *dialog);

// The first chosen path of fileDialogAnswer; none when cancelled or the dialog went away.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> chosenPath(QFileDialog *dialog);

} // namespace kv
