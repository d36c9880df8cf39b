#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>

namespace kv::shell {

// One word as the shell hands it to a program: quotes and backslash escapes removed, expansions
// left as typed (their value is not known before the command runs).
struct KV_APP_EXPORT Word {
    QString text;
    bool expands = false;   // holds a parameter, command, arithmetic or process substitution
    bool globs = false;     // holds an unquoted glob or brace pattern
    bool evaluates = false; // a zsh glob qualifier, which may run code of its own
};

struct KV_APP_EXPORT Redirect {
    QString op; // "<", ">", ">>", ">|", ">!", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
    Word target;

    [[nodiscard]] bool writes() const;
    [[nodiscard]] bool feedsStdin() const; // here-document or here-string
};

// A program with its arguments, as one of the shell's simple commands.
struct KV_APP_EXPORT SimpleCommand {
    QList<Word> words;
    QList<Redirect> redirects;
    int pipeline = 0;     // commands joined by "|" share the number
    bool pipedIn = false; // reads the previous command's output
};

struct KV_APP_EXPORT Script {
    // Every simple command the text runs, in order: also those inside substitutions, subshells and
    // groups, which follow the command that holds them.
    QList<SimpleCommand> commands;
    bool complete = true; // every quote, substitution and here-document was closed
};

// Splits a command line the way a POSIX shell (and zsh) reads it. A tokenizer, not a shell: it
// expands nothing, it only finds the words, the redirections and where each simple command ends.
[[nodiscard]] KV_APP_EXPORT Script parse(const QString &text);

} // namespace kv::shell
