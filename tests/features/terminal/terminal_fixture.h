#pragma once
// A chat screen over a real store with a real zsh behind its terminal pane. HOME and ZDOTDIR
// point at a temporary folder with an empty .zshrc, so zsh starts without its first-run menu.
#include "features/shell/shell_fixture.h"

#include "features/chat/chat_screen.h"
#include "features/chat/header/chat_header.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_pane_view.h"
#include "features/terminal/terminal_registry.h"
#include "features/terminal/terminal_view.h"
#include "temp_dir.h"

#include <vterm_keycodes.h>

#include <QTest>

namespace kv::test {

constexpr int kShellWait = 30000;

inline void prepareShellHome(const TempDir &dir)
{
    const QString home = dir.mkdir(QStringLiteral("home"));
    dir.write(QStringLiteral("home/.zshrc"), QByteArray());
    qputenv("HOME", home.toLocal8Bit());
    qputenv("ZDOTDIR", home.toLocal8Bit());
}

inline QStringList screenLines(const TerminalSession &session)
{
    QStringList lines;
    for (int i = 0; i < session.terminal().lineCount(); ++i)
        lines << session.terminal().lineText(i);
    return lines;
}

// Types into the view as the keyboard would, then Return.
inline void typeCommand(QWidget *view, const QString &text)
{
    QTest::keyClicks(view, text);
    QTest::keyClick(view, Qt::Key_Return);
}

// Until the shell has drawn its prompt: keys typed before its line editor starts may be dropped.
inline bool waitForPrompt(const TerminalSession &session)
{
    return QTest::qWaitFor([&] { return !screenLines(session).join(QString()).trimmed().isEmpty(); }, kShellWait);
}

// The line where text first appears, or -1.
inline int lineOf(const TerminalSession &session, const QString &text)
{
    const QStringList lines = screenLines(session);
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).contains(text))
            return i;
    return -1;
}

} // namespace kv::test
