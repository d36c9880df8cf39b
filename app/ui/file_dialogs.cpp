/*
 * Builds a save dialog and turns a QFileDialog into an awaitable answer. fileDialogAnswer opens
 * the dialog and waits on a latch set by its finished or destroyed signal, and chosenPath awaits
 * that and keeps the first path. The answer is shared with the signal handler, so it outlives the
 * dialog.
 */
#include "ui/file_dialogs.h"

#include "core/async/completion_latch.h"

#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QPointer>

namespace kv {

QFileDialog *makeSaveDialog(QWidget *context, const QString &title, const QString &folder,
                            const QString &suggestedName, const QString &mime)
{
    // An unknown name yields an invalid type and application/octet-stream is the default one;
    // neither narrows anything, so "All files" stays alone.
    const QMimeType type = QMimeDatabase().mimeTypeForName(mime);
    QStringList filters;
    if (type.isValid() && !type.isDefault())
        filters << type.filterString();
    filters << QStringLiteral("All files (*)");
    auto *dialog = new QFileDialog(context ? context->window() : nullptr, title, QDir(folder).filePath(suggestedName),
                                   filters.join(QStringLiteral(";;")));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    return dialog;
}

QCoro::Task<FileDialogAnswer> fileDialogAnswer(QFileDialog *dialog)
{
    QPointer<QFileDialog> guard(dialog);
    const auto done = CompletionLatch::create();
    const auto answer = std::make_shared<FileDialogAnswer>();
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done, answer](int result) {
        if (done->isSet())
            return;
        if (result == QDialog::Accepted) {
            // Copied before the latch is set, since the waiting coroutine reads the answer once
            // released.
            answer->files = dialog->selectedFiles();
            answer->urls = dialog->selectedUrls();
        }
        done->set();
    });
    QObject::connect(dialog, &QObject::destroyed, [done] { done->set(); });
    dialog->open();
    co_await done->wait();
    // Deferred deletion, because the coroutine may be resuming inside the dialog's own finished
    // signal.
    if (guard)
        guard->deleteLater();
    co_return *answer;
}

QCoro::Task<std::optional<QString>> chosenPath(QFileDialog *dialog)
{
    const FileDialogAnswer answer = co_await fileDialogAnswer(dialog);
    if (answer.files.isEmpty())
        co_return std::nullopt;
    co_return answer.files.constFirst();
}

} // namespace kv
