/*
 * Asks for a text on a dialog card holding either a one-line or a multi-line field. Just one of
 * m_line and m_edit is set, and the other methods branch on which. Confirming passes the text to
 * finish, cancelling calls it without a value, and showTextPrompt turns the outcome into an
 * optional. The multi-line field sizes itself: edits and viewport resizes call fitHeight, which
 * measures the wrapped text through shownLines.
 */
#include "ui/text_prompt_dialog.h"

#include "ui/action_text.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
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
        // Typing continues after the initial text.
        m_edit->moveCursor(QTextCursor::End);
        m_edit->setFixedWidth(560);
        m_edit->setAcceptDrops(false);
        m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Connected after the initial text is set, so the first sizing is the explicit fitHeight
        // call below.
        connect(m_edit->document(), &QTextDocument::contentsChanged, this, &TextPromptCard::fitHeight);
        // The viewport is watched rather than the field, since a scroll bar can change its width
        // while the field keeps its own.
        m_edit->viewport()->installEventFilter(this);
        layout->addWidget(m_edit);
        fitHeight();
    } else {
        m_line = new QLineEdit(initialText, this);
        m_line->setObjectName(QStringLiteral("field"));
        m_line->setFixedWidth(420);
        m_line->setAcceptDrops(false);
        // Return confirms here; in the multi-line field it starts a new line, so confirming there
        // takes the button.
        connect(m_line, &QLineEdit::returnPressed, this, [this] { finish(text()); });
        layout->addWidget(m_line);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    m_cancel->setAutoDefault(false);
    m_confirm = new QPushButton(actionText(confirmLabel), this);
    m_confirm->setObjectName(QStringLiteral("confirm"));
    m_confirm->setProperty("kvButton", QStringLiteral("filled"));
    // With auto-default off on both buttons, Return in the one-line field acts through
    // returnPressed alone.
    m_confirm->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);
    // No value means cancelled; confirming an empty field still passes a string, so the two stay
    // distinct.
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_confirm, &QPushButton::clicked, this, [this] { finish(text()); });
}

QString TextPromptCard::text() const { return m_line ? m_line->text() : m_edit->toPlainText(); }

// Needs the multi-line field. Each paragraph is laid out again in a temporary QTextLayout with the
// field's font, wrap options and width, so the count does not depend on how far the field's own
// layout has come.
TextPromptCard::Lines TextPromptCard::shownLines() const
{
    // The lines on screen: a paragraph wider than the field counts every line it wraps into.
    const QTextDocument *doc = m_edit->document();
    const qreal margin = doc->documentMargin();
    // Before the first show the viewport has no size yet; the field's fixed width decides.
    const int viewport = m_edit->viewport()->testAttribute(Qt::WA_Resized) || m_edit->isVisible()
                             ? m_edit->viewport()->width()
                             : m_edit->width() - 2 * m_edit->frameWidth();
    // The document margin takes room on both sides: a viewport of 558 with a margin of 4 wraps at
    // 550. The floor of 1 keeps the width positive in a tiny viewport.
    const qreal width = qMax<qreal>(1, viewport - 2 * margin);
    const QTextOption option = doc->defaultTextOption();
    Lines lines;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        QTextLayout layout(block.text(), m_edit->font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width has to be set before the next createLine, because it decides where this
            // line ends and the next one starts.
            line.setLineWidth(width);
            // The tallest line counts for all, so mixed fonts make the field rather too high than
            // too low.
            lines.height = qMax(lines.height, line.height());
        }
        layout.endLayout();
        // An empty paragraph still takes up a line on screen.
        lines.count += qMax(1, layout.lineCount());
    }
    return lines;
}

// Setting the height can resize the viewport and lead back here through eventFilter. The result
// depends on text and width, not on the height, so with an unchanged width the second call sets
// the same value and the cycle ends.
void TextPromptCard::fitHeight()
{
    // Between 3 and 12 lines; it scrolls beyond. Lines as the field lays them out (their height
    // is not the font's line spacing), with the document's margin above and below.
    const Lines lines = shownLines();
    // One line of text is shown as 3, twenty as 12. With 3 lines of 17 px, a margin of 4 and a
    // frame of 1, the height is 51 + 8 + 1 + 2 = 62.
    const int count = qBound(3, lines.count, 12);
    const qreal margin = m_edit->document()->documentMargin();
    // One pixel more: the field's scroll range counts a last line that ends on the viewport's
    // bottom edge as cut.
    m_edit->setFixedHeight(int(std::ceil(count * lines.height + 2 * margin)) + 1 + 2 * m_edit->frameWidth());
}

bool TextPromptCard::eventFilter(QObject *watched, QEvent *event)
{
    // The wrapping follows the viewport's width, known for sure once it is laid out.
    if (m_edit && watched == m_edit->viewport() && event->type() == QEvent::Resize)
        fitHeight();
    // The resize is only observed, so the event still goes to the base class.
    return DialogCard::eventFilter(watched, event);
}

void TextPromptCard::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    // The guarded pointer turns null if the field is deleted before the timer fires.
    QPointer<QWidget> field = m_line ? static_cast<QWidget *>(m_line) : static_cast<QWidget *>(m_edit);
    // Focus waits for the next turn of the event loop, after the current show handling is done, so
    // that focus set during it does not win.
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
    auto *card = new TextPromptCard(title, initialText, confirmLabel, multiline);
    const QVariant result = co_await host->open(card);
    // A result without a value, or with one that is not a string, counts as dismissed. A confirmed
    // empty text passes this check and comes back as an empty string.
    if (!result.isValid() || result.metaType() != QMetaType::fromType<QString>())
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace kv
