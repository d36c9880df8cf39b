/*
 * Stacks a title, a text and a row of buttons, and turns a click into the card's result. Each
 * button hands its value to finish; askConfirm awaits that result from the host and compares it
 * with confirmValue. Values therefore have to differ within one card, and they also serve as the
 * names button() searches for.
 */
#include "ui/question_card.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

QuestionCard::QuestionCard(const QString &title, const QString &text, const QList<Button> &buttons, int textWidth,
                           QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("questionCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);

    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setFont(kvFont(15, QFont::Medium));
    heading->setWordWrap(true);
    // The fixed width gives the wrapped label a definite height and lets title and text break at
    // the same edge.
    heading->setFixedWidth(textWidth);
    layout->addWidget(heading);
    layout->addSpacing(10);

    auto *body = new QLabel(text, this);
    body->setObjectName(QStringLiteral("text"));
    body->setWordWrap(true);
    body->setFixedWidth(textWidth);
    themeText(body, &KvColors::textBody);
    layout->addWidget(body);
    layout->addSpacing(20);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (const Button &b : buttons) {
        auto *button = new QPushButton(b.label, this);
        button->setObjectName(b.value);
        button->setProperty("kvButton", b.kind);
        // Keeps Enter from pressing the button by auto-default if the card sits inside a QDialog.
        button->setAutoDefault(false);
        const QString value = b.value;
        // The lambda keeps its own copy of the value, because b refers to the caller's list, which
        // need not outlive the constructor.
        connect(button, &QPushButton::clicked, this, [this, value] { finish(value); });
        row->addWidget(button);
    }
    layout->addLayout(row);
}

QPushButton *QuestionCard::button(const QString &value) const
{
    // Null when no button has this value.
    return findChild<QPushButton *>(value);
}

// question is taken by value so that it lives in the coroutine frame: confirmValue is read again
// after the wait, when the caller's object may be gone.
QCoro::Task<bool> askConfirm(DialogHost *host, ConfirmQuestion question)
{
    if (!host)
        co_return false;
    auto *card = new QuestionCard(question.title, question.text,
                                  {{question.cancelLabel, question.cancelKind, question.cancelValue},
                                   {question.confirmLabel, question.confirmKind, question.confirmValue}},
                                  question.textWidth);
    card->setObjectName(question.cardName);
    const QVariant answer = co_await host->open(card, question.options);
    // An invalid answer converts to an empty string, which differs from any non-empty confirmValue
    // and so gives false.
    co_return answer.toString() == question.confirmValue;
}

} // namespace kv
