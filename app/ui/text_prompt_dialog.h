#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kv {

// The card of the text prompt: a title, one field and Cancel / confirm.
class KV_APP_EXPORT TextPromptCard : public DialogCard {
    Q_OBJECT
public:
    TextPromptCard(const QString &title, const QString &initialText, const QString &confirmLabel, bool multiline,
                   QWidget *parent = nullptr);
    [[nodiscard]] QString text() const;
    [[nodiscard]] QLineEdit *lineEdit() const { return m_line; }
    [[nodiscard]] QPlainTextEdit *textEdit() const { return m_edit; }
    [[nodiscard]] QPushButton *confirmButton() const { return m_confirm; }
    [[nodiscard]] QPushButton *cancelButton() const { return m_cancel; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Lines {
        int count = 0;
        qreal height = 0; // of one line
    };
    [[nodiscard]] Lines shownLines() const;
    void fitHeight();

    QLineEdit *m_line = nullptr;
    QPlainTextEdit *m_edit = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
};

// Asks for one piece of text on context's window. The field's text exactly as typed when
// confirmed; none when cancelled or dismissed (Escape, a click outside).
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>>
showTextPrompt(QWidget *context, QString confirmLabel, QString initialText, QString title, bool multiline = false);

} // namespace kv
