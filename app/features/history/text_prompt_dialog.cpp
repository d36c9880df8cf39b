/*
 * Asks for one piece of text on a card inside the window and gives it back to a waiting coroutine.
 * The card holds either a one-line field or a multiline one that grows with its text, never both,
 * and the reading, sizing and focus code depends on which was made. Confirming finishes the card
 * with the text; other endings come back as no answer.
 */
#include "features/history/text_prompt_dialog.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace kv {

TextPromptCard::TextPromptCard(const QString &title, const QString &initialText, const QString &confirmLabel,
                               bool multiline, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("textPrompt"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(16);
    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(heading);
    if (multiline) {
        m_edit = new QPlainTextEdit(this);
        m_edit->setObjectName(QStringLiteral("field"));
        m_edit->setPlainText(initialText);
        // setPlainText leaves the cursor at the start; moving it lets the user type on after the
        // existing text.
        m_edit->moveCursor(QTextCursor::End);
        m_edit->setFixedWidth(560);
        m_edit->setAcceptDrops(false);
        m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Connected after the initial text is set, so that first change does not reach fitHeight
        // and the call below has to size the field.
        connect(m_edit->document(), &QTextDocument::contentsChanged, this, &TextPromptCard::fitHeight);
        layout->addWidget(m_edit);
        fitHeight();
    } else {
        m_line = new QLineEdit(initialText, this);
        m_line->setObjectName(QStringLiteral("field"));
        m_line->setFixedWidth(420);
        m_line->setAcceptDrops(false);
        // Enter confirms in the one-line field only; in the multiline one it starts a new line.
        connect(m_line, &QLineEdit::returnPressed, this, [this] { finish(text()); });
        layout->addWidget(m_line);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    m_cancel->setAutoDefault(false);
    m_confirm = new QPushButton(confirmLabel, this);
    m_confirm->setObjectName(QStringLiteral("confirm"));
    m_confirm->setProperty("kvButton", QStringLiteral("filled"));
    m_confirm->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_confirm, &QPushButton::clicked, this, [this] { finish(text()); });
}

// Exactly one field exists after construction, so a null m_line means m_edit is there.
QString TextPromptCard::text() const { return m_line ? m_line->text() : m_edit->toPlainText(); }

void TextPromptCard::fitHeight()
{
    // Between 3 and 12 lines; it scrolls beyond.
    const int lines = qBound(3, m_edit->document()->blockCount() + 0, 12);
    const int lineH = m_edit->fontMetrics().lineSpacing();
    // The height must include the frame and document margin on both sides. A frame of 1 and a
    // margin of 4 make 2 + 8 + 4 = 14, so 3 lines of 16 pixels need 62.
    const int frame = 2 * m_edit->frameWidth() + int(2 * m_edit->document()->documentMargin()) + 4;
    m_edit->setFixedHeight(lines * lineH + frame);
}

void TextPromptCard::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    QPointer<QWidget> field = m_line ? static_cast<QWidget *>(m_line) : static_cast<QWidget *>(m_edit);
    // Focus is set one event loop turn later, once showing is done. The guarded pointer covers a
    // field deleted in between.
    QTimer::singleShot(0, this, [field] {
        if (field)
            field->setFocus(Qt::OtherFocusReason);
    });
}

QCoro::Task<std::optional<QString>> showTextPrompt(QWidget *context, QString confirmLabel, QString initialText,
                                                   QString title, bool multiline)
{
    if (!context)
        co_return std::nullopt;
    DialogHost *host = DialogHost::of(context);
    if (!host)
        co_return std::nullopt;
    // The card takes the title first and the confirm label third, the reverse of this function.
    // All three are strings, so a swapped order would still compile.
    auto *card = new TextPromptCard(title, initialText, confirmLabel, multiline);
    const QVariant result = co_await host->open(card);
    // Only a string counts as an answer. Confirming an empty field returns an empty string, not
    // none, so callers must check for blank text themselves.
    if (!result.isValid() || result.metaType() != QMetaType::fromType<QString>())
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace kv
