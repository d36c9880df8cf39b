#pragma once
#include "core/terminal/terminal_session.h"
#include "temp_dir.h"

#include <vterm_keycodes.h>

#include <QDir>
#include <QTest>

namespace kv::test {

// A HOME and ZDOTDIR with an empty .zshrc (else zsh opens its first-run menu), and the variables
// the shell must not see set in our own environment.
inline void prepareShellHome(const TempDir &dir)
{
    const QString home = dir.mkdir(QStringLiteral("home"));
    dir.write(QStringLiteral("home/.zshrc"), QByteArray());
    qputenv("HOME", home.toLocal8Bit());
    qputenv("ZDOTDIR", home.toLocal8Bit());
    qputenv("NO_COLOR", "1");
    qputenv("CI", "true");
}

// Every line of the model, trailing blanks removed.
inline QString screenText(const TerminalSession &session)
{
    QStringList lines;
    for (int i = 0; i < session.terminal().lineCount(); ++i)
        lines << session.terminal().lineText(i);
    return lines.join(QLatin1Char('\n'));
}

inline void typeLine(TerminalSession &session, const QString &text)
{
    // Keys typed before the shell's line editor starts may be dropped: wait for its prompt.
    (void)QTest::qWaitFor([&] { return !screenText(session).trimmed().isEmpty(); }, 30000);
    for (const uint cp : text.toUcs4())
        session.terminal().sendChar(cp, 0);
    session.terminal().sendKey(VTERM_KEY_ENTER, 0);
}

// The line of output a command prints, found without matching the command line as typed:
// "echo M=$((40+2))" shows up as M=42 only once it ran.
inline bool showsLine(const TerminalSession &session, const QString &line)
{
    const QStringList lines = screenText(session).split(QLatin1Char('\n'));
    return lines.contains(line);
}

} // namespace kv::test
