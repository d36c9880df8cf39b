#include "ui/file_dialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QPointer>

namespace kv {

QFileDialog *makeSaveDialog(QWidget *context, const QString &title, const QString &folder,
                            const QString &suggestedName, const QString &mime)
{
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

QCoro::Task<std::optional<QString>> chosenPath(QFileDialog *dialog)
{
    QPointer<QFileDialog> guard(dialog);
    dialog->open();
    const int result = co_await qCoro(dialog, &QFileDialog::finished);
    if (!guard)
        co_return std::nullopt;
    const QStringList chosen = result == QDialog::Accepted ? guard->selectedFiles() : QStringList();
    guard->deleteLater();
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.constFirst();
}

} // namespace kv
