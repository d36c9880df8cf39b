#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QList>
#include <QString>

class QPushButton;

namespace kv {

// A small question on the dialog host: a title, a text and a row of buttons, each closing the
// card with its value. kind is the button look ("text", "outlined", "filled", "filledDanger").
class KV_APP_EXPORT QuestionCard : public DialogCard {
    Q_OBJECT
public:
    struct Button {
        QString label;
        QString kind;
        QString value;
    };
    QuestionCard(const QString &title, const QString &text, const QList<Button> &buttons, QWidget *parent = nullptr);
    [[nodiscard]] QPushButton *button(const QString &value) const;
};

} // namespace kv
