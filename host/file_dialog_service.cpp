/*
 * Offers open, folder and save dialogs as coroutines, and writes the chosen file atomically. Each
 * dialog method configures a QFileDialog, awaits runDialog and returns the selection, so the event
 * loop keeps running while the user decides. Callers pass the path from saveFileName to writeFile
 * themselves.
 */
#include "file_dialog_service.h"

#include "ui/file_dialogs.h"

#include <QFileDialog>
#include <QSaveFile>

namespace kv::host {
namespace {

// Runs the dialog without a nested event loop; the selection, or empty when cancelled.
QCoro::Task<QStringList> runDialog(QFileDialog *dialog)
{
    const FileDialogAnswer answer = co_await fileDialogAnswer(dialog);
    co_return answer.files;
}

} // namespace

FileDialogService::FileDialogService(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    setObjectName(QStringLiteral("kvFileDialogService"));
}

QCoro::Task<QStringList> FileDialogService::openFiles(QString title, QString directory, QString filter, bool multiple)
{
    // Created on the heap with the window as parent, since it has to stay alive while the
    // coroutine is suspended.
    auto *dialog = new QFileDialog(m_window, title, directory, filter);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    co_return co_await runDialog(dialog);
}

QCoro::Task<std::optional<QString>> FileDialogService::chooseFolder(QString title, QString directory)
{
    auto *dialog = new QFileDialog(m_window, title, directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    const QStringList selected = co_await runDialog(dialog);
    // Cancelling gives an empty list, which becomes nullopt here so that first() is not called on
    // it.
    if (selected.isEmpty())
        co_return std::nullopt;
    co_return selected.first();
}

QCoro::Task<std::optional<QString>> FileDialogService::saveFileName(QString title, QString suggestedPath,
                                                                     QString filter)
{
    auto *dialog = new QFileDialog(m_window, title, suggestedPath, filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile lets the user type a name that does not exist yet.
    dialog->setFileMode(QFileDialog::AnyFile);
    const QStringList selected = co_await runDialog(dialog);
    if (selected.isEmpty())
        co_return std::nullopt;
    co_return selected.first();
}

bool FileDialogService::writeFile(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write, such as on a full disk, is cancelled so the old file stays.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // Can still fail when the temporary file is flushed or renamed, so its result is the one that
    // counts.
    return file.commit();
}

} // namespace kv::host
