/*
 * Appends output as text blocks and follows the end through a queued call, with m_scrollPosted
 * folding the requests of one burst into a single scroll.
 */
#include "ui/log_pane.h"

#include "ui/kv_colors.h"
#include "ui/theme.h"

#include <QScrollBar>
#include <QTextBlock>

namespace kv {

LogPane::LogPane(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    // An undo history would otherwise record appended lines; a maximum block count rules it out as
    // well.
    setUndoRedoEnabled(false);
    setMaximumBlockCount(kMaxLines);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    setFont(mono);
    themeRoles(this, {{QPalette::Base, &KvColors::panel}, {QPalette::Text, &KvColors::textBody}});
}

void LogPane::appendLine(const QString &line)
{
    appendPlainText(line);
    // After layout has caught up, once per burst of lines.
    if (m_scrollPosted)
        return;
    m_scrollPosted = true;
    QMetaObject::invokeMethod(this, &LogPane::scrollToEnd, Qt::QueuedConnection);
}

int LogPane::lineCount() const
{
    // An empty document still holds one block, so blockCount alone would report 1.
    return document()->isEmpty() ? 0 : document()->blockCount();
}

bool LogPane::isAtEnd() const
{
    return verticalScrollBar()->value() == verticalScrollBar()->maximum();
}

void LogPane::scrollToEnd()
{
    // Cleared first, so that a line appended from now on posts a new scroll.
    m_scrollPosted = false;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

} // namespace kv
