#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

class QPushButton;

namespace kv {

// A small question on the dialog host: a title, a text and a row of buttons, each closing the
// card with its value (also the button's object name). kind is the button look ("text",
// "outlined", "filled", "filledDanger").
class KV_APP_EXPORT QuestionCard : public DialogCard {
    Q_OBJECT
public:
    struct Button {
        QString label;
        QString kind;
        QString value;
    };
    QuestionCard(const QString &title, const QString &text, const QList<Button> &buttons, int textWidth = 420,
                 QWidget *parent = nullptr);
    [[nodiscard]] QPushButton *button(const QString &value) const;
};

// A question answered yes or no: a dismissing button and a confirming one.
struct KV_APP_EXPORT ConfirmQuestion {
    QString title;
    QString text;
    QString confirmLabel;
    QString confirmValue = QStringLiteral("confirm");
    QString confirmKind = QStringLiteral("filled");
    QString cancelLabel = QStringLiteral("Cancel");
    QString cancelValue = QStringLiteral("cancel");
    QString cancelKind = QStringLiteral("text");
    QString cardName = QStringLiteral("confirm"); // the card's object name
    int textWidth = 420;
    DialogOptions options = {};
};

// Shows question on host. True only when the confirming button was pressed; the other button,
// Escape, a click outside or the window going away give false.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<bool> askConfirm(DialogHost *host, ConfirmQuestion question);

} // namespace kv
