/*
 * Turns a shell command line into the list of programs it would run, together with the first
 * reason found for calling it dangerous, without running anything. readCommandLine works out the
 * folders and starts a Reader; readLine parses the text and hands each simple command to
 * readCommand, which strips wrappers, records the program and then checks it. Text that is itself
 * a command line, such as an `sh -c` string, goes back through readLine one level deeper. The
 * folder that relative paths start from is shared by all of this and moves with `cd`, so commands
 * must be read in the order they are written.
 */
#include "tools/project/command_reading.h"

#include "tools/project/project_root.h"
#include "tools/project/shell_words.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace kv {

namespace {

using shell::Word;

// `sh -c` strings inside `sh -c` strings are followed this deep.
constexpr int kMaxDepth = 8;

// Stands for the project when none is given: an absolute folder that does not exist.
const QString kNoFolder = QStringLiteral("/nonexistent/project");

QString baseName(const QString &program)
{
    // A word that ends in a slash is returned whole, so a non-empty word never gives an empty
    // name: `/usr/bin/git` gives `git`, `bin/` stays `bin/`.
    const qsizetype slash = program.lastIndexOf(u'/');
    return slash < 0 || slash == program.size() - 1 ? program : program.mid(slash + 1);
}

bool isAssignment(const QString &word)
{
    // Accepts `A=1`, `A+=1` and `a[0]=1`. The anchor at the start keeps options such as `--x=1`
    // and words such as `1A=2` out.
    static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\[[^]]*\\])?\\+?="));
    return assignment.match(word).hasMatch();
}

// Variables that make a later program run other code.
bool runsCode(const QString &assignment)
{
    static const QSet<QString> names{
        "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "BASH_ENV", "ENV", "ZDOTDIR", "PATH", "PROMPT_COMMAND", "IFS",
        "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_EDITOR", "GIT_ASKPASS", "GIT_EXEC_PATH",
        "GIT_SEQUENCE_EDITOR", "GIT_PROXY_COMMAND", "PAGER", "EDITOR", "VISUAL", "SSH_ASKPASS", "NODE_OPTIONS",
        "PYTHONSTARTUP", "PYTHONPATH", "PERL5OPT", "PERL5LIB", "RUBYOPT", "RUBYLIB"};
    // Reduces every form of assignment to the plain name before the lookup: `PATH+=:/x` is cut to
    // `PATH+` and then to `PATH`. A word without "=" is looked up as it stands, so `export PATH`
    // is caught too.
    QString bare = assignment.section(u'=', 0, 0).section(u'[', 0, 0);
    if (bare.endsWith(u'+'))
        bare.chop(1);
    return names.contains(bare) || bare.startsWith(QLatin1String("GIT_CONFIG"));
}

bool isShell(const QString &name)
{
    static const QSet<QString> shells{"sh", "bash", "zsh", "dash", "ksh", "mksh", "yash", "posh", "ash"};
    return shells.contains(name);
}

// Shells whose -c strings are written in another language.
bool isForeignShell(const QString &name)
{
    // Code given to these is not passed to readLine, which reads sh syntax and would split it
    // wrongly; checkInterpreter reports it as dangerous instead.
    static const QSet<QString> shells{"fish", "csh", "tcsh", "nu", "pwsh", "xonsh", "elvish"};
    return shells.contains(name);
}

// How a language's options are read, so that checkInterpreter can tell code on the command line
// from a script file. An option that takes a value has to be known, or its value would be mistaken
// for the script.
struct Interpreter {
    QString codeLetters;    // short options that take code: -c, -e…
    QStringList codeLong;   // long options that take code
    QString valueLetters;   // other short options that take a value
    bool moduleRuns = false; // -m names what to run
};

std::optional<Interpreter> interpreterOf(const QString &name)
{
    // Version suffixes are part of the name: `python3.12` and `pypy3` match, `python-config` does
    // not.
    static const QRegularExpression python(QStringLiteral("^(python|pypy)[0-9.]*$"));
    if (python.match(name).hasMatch())
        return Interpreter{"c", {}, "WXQ", true};
    if (name == QLatin1String("node") || name == QLatin1String("nodejs") || name == QLatin1String("bun"))
        return Interpreter{"ep", {"--eval", "--print"}, "r", false};
    if (name == QLatin1String("perl") || name == QLatin1String("ruby"))
        return Interpreter{"eE", {}, "", false};
    if (name == QLatin1String("php"))
        return Interpreter{"rBRE", {}, "dcz", false};
    if (name == QLatin1String("lua") || name == QLatin1String("luajit") || name == QLatin1String("Rscript")
        || name == QLatin1String("osascript") || name == QLatin1String("tclsh") || name == QLatin1String("wish"))
        return Interpreter{"e", {"--expr"}, "l", false};
    // Takes code through its `eval` subcommand rather than an option, so the option sets stay
    // empty and checkInterpreter looks for that word itself.
    if (name == QLatin1String("deno"))
        return Interpreter{"", {}, "", false};
    return std::nullopt;
}

// What paths are judged against. The folders stay as readCommandLine set them; cwd and
// pipelineBase change while the line is read.
struct Context {
    QString root;     // normalised project folder
    QString realRoot; // where it really is; empty when it does not exist
    QString home;
    std::optional<QString> cwd; // absent once a `cd` leads somewhere unknown
    // One more than the highest pipeline number given out so far. A nested line counts from here,
    // so in `sh -c 'a | b'` the shell gets 0 and both a and b get 1.
    int pipelineBase = 0;
};

// A path below the home folder whose first segment starts with "."; the project's own files are
// not, unless the project is the home folder itself (or holds it).
bool isHomeDotfile(const QString &path, const Context &ctx)
{
    if (!path.startsWith(ctx.home + u'/'))
        return false;
    if (!path.mid(ctx.home.size() + 1).startsWith(u'.'))
        return false;
    // With home `/home/u`, a project at `/home/u/.work/app` keeps its own files out of the
    // dotfiles. With the project at `/home/u` itself, home lies within the root and `/home/u/.ssh`
    // still counts.
    return !(isWithin(path, ctx.root) && !isWithin(ctx.home, ctx.root));
}

// The absolute path a word names, or absent when it cannot be known before the command runs.
std::optional<QString> pathOf(const QString &text, bool expands, const Context &ctx)
{
    QString path = text;
    // The home variable is the one expansion whose value is known beforehand. It is rewritten to
    // "~" and the rest looked at again: `$HOME/a` becomes the known `~/a`, while `$HOME/$X` stays
    // unknown.
    for (const QString &home : {QStringLiteral("$HOME"), QStringLiteral("${HOME}")}) {
        if (path == home || path.startsWith(home + u'/')) {
            path = QStringLiteral("~") + path.mid(home.size());
            expands = path.contains(u'$') || path.contains(u'`');
        }
    }
    if (expands)
        return std::nullopt;
    if (path == u'~' || path.startsWith(QLatin1String("~/")))
        path = ctx.home + path.mid(1);
    else if (path.startsWith(u'~'))
        return std::nullopt; // another user's home
    else if (!path.startsWith(u'/')) {
        // After a `cd` to an unknown folder a relative path cannot be placed, though absolute and
        // home paths still can.
        if (!ctx.cwd)
            return std::nullopt;
        path = *ctx.cwd + u'/' + path;
    }
    // Folds ".." by text, so with cwd `/p` the word `a/../../x` becomes `/x` and is seen to leave
    // the project.
    return QDir::cleanPath(path);
}

bool isHarmlessDevice(const QString &path)
{
    // These paths normally lie outside the project, so without this exception an everyday
    // `2>/dev/null` would count as an outside write. The comparison relies on pathOf having
    // cleaned the path.
    return path == QLatin1String("/dev/null") || path == QLatin1String("/dev/stdout")
        || path == QLatin1String("/dev/stderr") || path == QLatin1String("/dev/tty")
        || path.startsWith(QLatin1String("/dev/fd/"));
}

// Whether writing to the word's path lands outside the project or in the home folder's dotfiles.
bool writesOutside(const Word &word, const Context &ctx)
{
    // An empty word names no file. An empty text that still expands may name one, so it goes on
    // and ends up as unknown.
    if (word.text.isEmpty() && !word.expands)
        return false;
    const auto path = pathOf(word.text, word.expands, ctx);
    // A path that cannot be known counts as outside; returning false here would let `> $FILE` pass
    // as harmless.
    if (!path)
        return true;
    if (isHarmlessDevice(*path))
        return false;
    if (isHomeDotfile(*path, ctx) || !isWithin(*path, ctx.root))
        return true;
    // Without a real project folder there is nothing to compare link targets with, so the answer
    // rests on the path's text alone.
    if (ctx.realRoot.isEmpty())
        return false;
    // A link inside the project may lead out of it.
    const QString real = realPathOf(*path);
    return !real.isEmpty() && !isWithin(real, ctx.realRoot);
}

// Reads one command line and the lines nested in it. It writes into the caller's CommandReading,
// which must outlive it, but owns its copy of the Context. Folder and pipeline numbers carry over
// from command to command, so a separate line needs a new Reader.
class Reader {
public:
    Reader(CommandReading &out, Context ctx) : m_out(out), m_ctx(std::move(ctx)) {}

    void readLine(const QString &text, int depth, bool pipedIn)
    {
        // Bounds the recursion through `sh -c`, watch and `find -exec` strings. Depth 8 is still
        // read; at 9 the string is reported and its programs are not listed.
        if (depth > kMaxDepth) {
            danger(QStringLiteral("cannot judge: shell strings nested too deep"));
            return;
        }
        const shell::Script script = shell::parse(text);
        // Being incomplete does not stop the reading: the commands that were parsed are still
        // recorded, so rules on the program list can apply to them.
        if (!script.complete)
            danger(QStringLiteral("cannot judge: an unfinished quote, substitution or here-document"));
        const int base = m_ctx.pipelineBase;
        for (const shell::SimpleCommand &command : script.commands) {
            // Raised before the command is read, because readCommand may start a nested line that
            // takes its first number from here.
            m_ctx.pipelineBase = std::max(m_ctx.pipelineBase, base + command.pipeline + 1);
            // Piped input is inherited: in `x | sh -c 'bash'` the inner bash reads what x prints,
            // so it must be judged as piped although its own line shows no pipe.
            readCommand(command.words, command.redirects, base + command.pipeline, pipedIn || command.pipedIn,
                        depth);
        }
    }

private:
    void danger(const QString &reason)
    {
        // The first reason stays, so the order of the checks decides which one the user is shown.
        // Later findings do not replace it.
        if (!m_out.danger)
            m_out.danger = reason;
    }

    void checkWrite(const Word &target)
    {
        if (writesOutside(target, m_ctx))
            danger(QStringLiteral("writes outside the project (%1)").arg(target.text));
    }

    // Index past the options of a program, from `k`; `values` are the short options taking a value,
    // `longValues` the long ones written apart from their value.
    static int skipOptions(const QList<Word> &w, int k, const QString &values, const QStringList &longValues = {})
    {
        // With "n" in `values`, `nice -n 5 make` moves from 1 to 3. `-n5` and `--adjustment=5`
        // carry their value and move by one. When the last option lacks its value the result can
        // lie past the end, so callers clamp or compare it before using it as an index.
        while (k < w.size()) {
            const QString &t = w.at(k).text;
            if (t == QLatin1String("--"))
                return k + 1;
            if (!t.startsWith(u'-') || t == u'-')
                return k;
            if (t.startsWith(QLatin1String("--")))
                k += (longValues.contains(t) ? 2 : 1);
            else if (t.size() == 2 && values.contains(t.at(1)))
                k += 2;
            else
                ++k;
        }
        return k;
    }

    // Removes the wrappers that run the rest of the words as a program. Returns false when the words
    // name no program to judge (nothing runs, or it cannot be known).
    bool unwrap(QList<Word> &w, int depth, bool pipedIn)
    {
        static const QSet<QString> reserved{"!", "{", "}", "then", "do", "else", "elif", "if", "while", "until",
                                            "coproc", "done", "fi", "esac", "end", "]]"};
        static const QSet<QString> headers{"for", "case", "select", "foreach", "[["};
        // Each round removes one wrapper, until the first word is the program itself. `A=1 nice -n
        // 5 env B=2 git push` loses `A=1`, then `nice -n 5`, then `env`, then `B=2`, and leaves
        // `git push`.
        for (;;) {
            while (!w.isEmpty() && isAssignment(w.first().text)) {
                if (runsCode(w.first().text))
                    danger(QStringLiteral("cannot judge: sets %1").arg(w.first().text.section(u'=', 0, 0)));
                w.removeFirst();
            }
            if (w.isEmpty())
                return false;
            // The program must be known from its text, or no later rule can be applied to it. "["
            // and "[[" are spared because they are ordinary test commands whose bracket merely
            // looks like a glob.
            const Word &first = w.first();
            if (first.expands || first.evaluates
                || (first.globs && first.text != u'[' && first.text != QLatin1String("[["))) {
                danger(QStringLiteral("cannot judge: the program is named by an expansion (%1)").arg(first.text));
                return false;
            }
            const QString name = baseName(first.text);
            // These are followed by names, patterns or tests rather than by a program, so there is
            // nothing to judge in the words.
            if (headers.contains(name))
                return false;
            int k = -1;
            if (reserved.contains(name) || name == QLatin1String("nohup") || name == QLatin1String("builtin")
                || name == QLatin1String("noglob") || name == QLatin1String("nocorrect") || name == u'-'
                || name == QLatin1String("busybox") || name == QLatin1String("toybox")) {
                // The next word is the program. Shell words such as `then` and `do` are dropped in
                // the same way, or `do rm x` would be judged as a program called do.
                k = 1;
            } else if (name == QLatin1String("function")) {
                // Drops the word and the function's name, leaving what starts the body.
                k = 2;
            } else if (name == QLatin1String("repeat")) {
                k = 2;
            } else if (name == QLatin1String("command")) {
                // `command git push` runs git, but with -v or -V it just reports what the name
                // stands for, hence the look through the skipped options.
                k = skipOptions(w, 1, {});
                for (int i = 1; i < k; ++i)
                    if (w.at(i).text.contains(u'v') || w.at(i).text.contains(u'V'))
                        return false; // only looks the name up
            } else if (name == QLatin1String("exec")) {
                k = skipOptions(w, 1, QStringLiteral("a"));
            } else if (name == QLatin1String("nice")) {
                k = skipOptions(w, 1, QStringLiteral("n"), {"--adjustment"});
            } else if (name == QLatin1String("timeout")) {
                // The duration is an operand, so one more word goes: in `timeout -k 5 10 make` the
                // options end at 3 and the program is at 4.
                k = skipOptions(w, 1, QStringLiteral("sk"), {"--signal", "--kill-after"}) + 1; // then the duration
            } else if (name == QLatin1String("stdbuf")) {
                k = skipOptions(w, 1, QStringLiteral("ioe"), {"--input", "--output", "--error"});
            } else if (name == QLatin1String("ionice")) {
                k = skipOptions(w, 1, QStringLiteral("cn"), {"--class", "--classdata"});
            } else if (name == QLatin1String("setsid") || name == QLatin1String("unbuffer")) {
                k = skipOptions(w, 1, {});
            } else if (name == QLatin1String("xargs")) {
                k = skipOptions(w, 1, QStringLiteral("adEeIiLlnPs"),
                                {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-lines", "--replace",
                                 "--eof", "--max-chars", "--process-slot-var"});
                if (k >= w.size())
                    return false; // runs echo
            } else if (name == QLatin1String("time")) {
                // Has its own loop because -o names a file that gets written. skipOptions would
                // step over that file without checking it.
                for (k = 1; k < w.size() && w.at(k).text.startsWith(u'-'); ++k) {
                    const QString &t = w.at(k).text;
                    if ((t == QLatin1String("-o") || t == QLatin1String("--output")) && k + 1 < w.size())
                        checkWrite(w.at(++k));
                    else if (t.startsWith(QLatin1String("--output=")))
                        checkWrite(Word{t.mid(9), w.at(k).expands});
                    else if (t == QLatin1String("-f") || t == QLatin1String("--format"))
                        ++k;
                }
            } else if (name == QLatin1String("env")) {
                if (!unwrapEnv(w))
                    return false;
                // unwrapEnv has already shortened the words, so the new first word is examined
                // without the cut at the end of the loop.
                continue;
            } else if (name == QLatin1String("watch")) {
                // Runs its words through `sh -c`.
                k = skipOptions(w, 1, QStringLiteral("dn"), {"--differences", "--interval"});
                // The words are joined with blanks and parsed afresh, as sh would do, so `watch
                // 'a; b'` yields both a and b. readLine records them, and the false returned
                // afterwards keeps watch itself from being judged as a program.
                QStringList rest;
                for (int i = k; i < w.size(); ++i) {
                    if (w.at(i).expands)
                        danger(QStringLiteral("cannot judge: watch runs an expansion"));
                    rest << w.at(i).text;
                }
                readLine(rest.join(u' '), depth + 1, pipedIn);
                return false;
            }
            // No wrapper matched, so the first word is the program and stays in place.
            if (k < 0)
                return true;
            // The index may lie past the end, as in a bare `timeout`. The list is then empty, and
            // the next round returns false.
            w = w.mid(std::min<int>(k, w.size()));
        }
    }

    // env [options] [NAME=value]… program: -S splits its string into words, -C moves the folder.
    bool unwrapEnv(QList<Word> &w)
    {
        int k = 1;
        QList<Word> split;
        while (k < w.size()) {
            const QString t = w.at(k).text;
            // Understands `-C dir`, `-Cdir` and `--chdir=dir`. For a value in a separate word it
            // moves k onto that word, and the increment at the end of the loop then passes it.
            const auto valueOf = [&](const QString &shortName, const QString &longName) -> std::optional<Word> {
                if (t == shortName || t == longName)
                    return k + 1 < w.size() ? std::optional<Word>(w.at(++k)) : std::nullopt;
                if (t.startsWith(longName + u'='))
                    return Word{t.mid(longName.size() + 1), w.at(k).expands};
                if (t.startsWith(shortName) && t.size() > 2)
                    return Word{t.mid(2), w.at(k).expands};
                return std::nullopt;
            };
            if (t == QLatin1String("--")) {
                ++k;
                break;
            }
            if (!t.startsWith(u'-') || t == u'-') {
                if (t == u'-')
                    ++k;
                break;
            }
            if (auto s = valueOf(QStringLiteral("-S"), QStringLiteral("--split-string"))) {
                if (s->expands)
                    danger(QStringLiteral("cannot judge: env -S with an expansion"));
                const shell::Script script = shell::parse(s->text);
                if (!script.commands.isEmpty())
                    split = script.commands.first().words;
            } else if (auto dir = valueOf(QStringLiteral("-C"), QStringLiteral("--chdir"))) {
                // Lets the program's relative paths be judged from the folder it will run in.
                // readCommand puts the old folder back afterwards.
                m_ctx.cwd = pathOf(dir->text, dir->expands, m_ctx);
            } else if (t == QLatin1String("-u") || t == QLatin1String("--unset")) {
                ++k;
            }
            ++k;
        }
        // The words split from -S come first, then the remaining ones: `env -S "git push" origin`
        // becomes `git push origin`. NAME=value words are left in, for unwrap's next round to
        // check and remove.
        w = split + w.mid(std::min<int>(k, w.size()));
        return !w.isEmpty();
    }

    // git's global options come before the subcommand; -c and friends may name programs to run.
    void dropGitOptions(QList<Word> &w)
    {
        static const QStringList withValue{"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env",
                                           "--super-prefix", "--attr-source", "--list-cmds"};
        int k = 1;
        while (k < w.size() && w.at(k).text.startsWith(u'-')) {
            const QString t = w.at(k).text;
            // Cutting at "=" lets both spellings share one lookup. `--git-dir=x` differs from its
            // cut form and takes one word; `--git-dir x` equals it and takes two.
            const QString option = t.startsWith(QLatin1String("--")) ? t.section(u'=', 0, 0) : t;
            if (option == QLatin1String("-c") || option == QLatin1String("--config-env")
                || option == QLatin1String("--exec-path"))
                danger(QStringLiteral("cannot judge: git %1 may name a program to run").arg(option));
            k += (option == t && withValue.contains(t)) ? 2 : 1;
        }
        // Keeps `git` and joins it to the subcommand, so `git -C dir push` is seen as `git push`
        // by rules that expect the subcommand second.
        w = w.mid(0, 1) + w.mid(std::min<int>(k, w.size()));
    }

    void checkInterpreter(const QString &name, const QList<Word> &w, bool stdinCode, int depth)
    {
        const bool shellLike = isShell(name);
        const auto interpreter = interpreterOf(name);
        // Past this point a name that belongs to neither kind of shell has an Interpreter, which
        // the option loop below dereferences without testing.
        if (!shellLike && !interpreter && !isForeignShell(name))
            return;
        bool code = false;
        bool readsStdin = false;
        int k = 1;
        for (; k < w.size(); ++k) {
            const QString &t = w.at(k).text;
            if (t == QLatin1String("--")) {
                ++k;
                break;
            }
            if (t == u'-' || !(t.startsWith(u'-') || (shellLike && t.startsWith(u'+'))))
                break;
            if (t.startsWith(QLatin1String("--"))) {
                if (interpreter && interpreter->codeLong.contains(t.section(u'=', 0, 0)))
                    code = true;
                continue;
            }
            const QString letters = t.mid(1);
            if (shellLike || isForeignShell(name)) {
                // Letters may be bundled, so the whole word is searched: `-lc` takes a string just
                // as `-c` does. An `s` makes the shell read its input even when operands follow.
                code = code || letters.contains(u'c');
                readsStdin = readsStdin || letters.contains(u's');
                if (letters == u'o' || letters == u'O')
                    ++k;
            } else if (std::any_of(letters.begin(), letters.end(),
                                   [&](QChar l) { return interpreter->codeLetters.contains(l); })) {
                code = true;
            } else if (interpreter->moduleRuns && letters.startsWith(u'm')) {
                // A module is neither code on the command line nor code from the input, so `python
                // -m pytest` passes this check even with piped input.
                return; // runs a module
            } else if (letters.size() == 1 && interpreter->valueLetters.contains(letters)) {
                ++k;
            }
        }
        // A lone "-" means standard input, so it does not count as a script file.
        const bool hasOperand = k < w.size() && w.at(k).text != u'-';
        if (name == QLatin1String("deno") && hasOperand && w.at(k).text == QLatin1String("eval"))
            code = true;
        if (code && shellLike) {
            // The string is the first word after the options: judge it as a command line of its own.
            if (!hasOperand)
                return;
            // An expanded string has no text to read yet. A plain one is read as a line of its
            // own, with the shell's input passed on to the programs in it.
            if (w.at(k).expands)
                danger(QStringLiteral("cannot judge: %1 -c runs an expansion").arg(name));
            else
                readLine(w.at(k).text, depth + 1, stdinCode);
            return;
        }
        // Text in other languages cannot be judged here. Otherwise input matters only when it is
        // the program: `x | python` and `x | bash -s a` are reported, while `x | python a.py` just
        // feeds data to a script.
        if (code)
            danger(QStringLiteral("cannot judge: %1 runs code given on its command line").arg(name));
        else if (stdinCode && (!hasOperand || readsStdin))
            danger(QStringLiteral("cannot judge: %1 reads code from its input").arg(name));
    }

    void checkKill(const QList<Word> &w)
    {
        // The first word with a dash is the signal; a later one is a negative target, meaning a
        // group or everything. `kill -9 123` passes, `kill -9 -1` does not, and after `--` even
        // the first dash marks a target. An expansion could turn out negative and is reported,
        // except `$!`, the shell's own last background job.
        bool signalGiven = false;
        bool operandsOnly = false;
        for (int k = 1; k < w.size(); ++k) {
            const QString &t = w.at(k).text;
            if (!operandsOnly && t == QLatin1String("--")) {
                operandsOnly = true;
            } else if (!operandsOnly && (t == QLatin1String("-s") || t == QLatin1String("-n"))) {
                ++k;
                signalGiven = true;
            } else if (!operandsOnly && (t == QLatin1String("-l") || t == QLatin1String("-L"))) {
                return;
            } else if (!operandsOnly && !signalGiven && t.startsWith(u'-')) {
                signalGiven = true;
            } else if (t.startsWith(u'-') || (w.at(k).expands && t != QLatin1String("$!"))) {
                danger(QStringLiteral("signals a whole process group or every process (%1)").arg(t));
                return;
            }
        }
    }

    // The files a program writes, judged by where they land.
    void checkWrites(const QString &name, const QList<Word> &w)
    {
        QString values;         // short options taking a value that is not written to
        QStringList targets;    // options naming the file or folder written to
        bool operandsWritten = false;
        bool lastOperandWritten = false;
        if (name == QLatin1String("tee") || name == QLatin1String("touch") || name == QLatin1String("mv")) {
            // Values listed here are skipped, or in `touch -d yesterday f` the date would be
            // checked as a file.
            values = name == QLatin1String("touch") ? QStringLiteral("rdt") : QStringLiteral("S");
            targets = {"-t", "--target-directory"};
            operandsWritten = true; // mv also removes its sources
        } else if (name == QLatin1String("cp") || name == QLatin1String("ln") || name == QLatin1String("install")) {
            values = name == QLatin1String("install") ? QStringLiteral("Smgo") : QStringLiteral("S");
            targets = {"-t", "--target-directory"};
            lastOperandWritten = true;
        } else if (name == QLatin1String("curl")) {
            targets = {"-o", "--output", "-c", "--cookie-jar", "--trace", "--trace-ascii", "--dump-header", "-D"};
        } else if (name == QLatin1String("wget")) {
            targets = {"-O", "--output-document", "-o", "--output-file", "-a", "--append-output"};
        } else if (name != QLatin1String("dd")) {
            // dd gets past this with no option sets, since it names its files by operands.
            return;
        }
        QList<Word> operands;
        bool optionsEnd = false;
        for (int k = 1; k < w.size(); ++k) {
            const Word &word = w.at(k);
            const QString &t = word.text;
            if (!optionsEnd && t == QLatin1String("--")) {
                optionsEnd = true;
            } else if (!optionsEnd && t.startsWith(u'-') && t != u'-') {
                const QString option = t.startsWith(QLatin1String("--")) ? t.section(u'=', 0, 0) : t;
                // Takes everything after the first "=", so `--output=a=b` is checked as `a=b`.
                if (targets.contains(option) && option != t)
                    checkWrite(Word{t.section(u'=', 1), word.expands});
                else if (targets.contains(option) && k + 1 < w.size())
                    checkWrite(w.at(++k));
                else if (t.size() == 2 && values.contains(t.at(1)))
                    ++k;
            } else {
                operands.append(word);
            }
        }
        if (name == QLatin1String("dd")) {
            // dd writes to its `of=` operand alone: `of=/dev/sda` is checked as `/dev/sda`, while
            // `if=` is left out.
            for (const Word &o : operands)
                if (o.text.startsWith(QLatin1String("of=")))
                    checkWrite(Word{o.text.mid(3), o.expands});
        } else if (operandsWritten) {
            for (const Word &o : operands)
                checkWrite(o);
        } else if (lastOperandWritten && operands.size() >= 2) {
            // Copies leave their sources alone, so just the destination counts. A single operand
            // is no destination: in `cp -t dir a` the folder was checked with the options and `a`
            // is a source.
            checkWrite(operands.last());
        }
    }

    // Arguments naming the home folder's dotfiles: keys, tokens and shell start-up files.
    void checkDotfiles(const QList<Word> &w)
    {
        // Reading counts as well as writing, so this runs for every program: `cat ~/.netrc` is
        // reported.
        for (int k = 1; k < w.size(); ++k) {
            QString t = w.at(k).text;
            if (t.startsWith(u'-') && t.contains(u'='))
                t = t.section(u'=', 1);
            else if (t.startsWith(u'-'))
                continue;
            // An unknown path is passed over here, unlike in writesOutside; otherwise nearly every
            // argument holding a variable would make the line dangerous.
            const auto path = pathOf(t, w.at(k).expands, m_ctx);
            if (path && isHomeDotfile(*path, m_ctx)) {
                danger(QStringLiteral("touches the home folder's dotfiles (%1)").arg(w.at(k).text));
                return;
            }
        }
    }

    void changeFolder(const QString &name, const QList<Word> &w)
    {
        if (name == QLatin1String("popd")) {
            m_ctx.cwd.reset();
            return;
        }
        const int k = skipOptions(w, 1, {});
        if (k >= w.size()) {
            m_ctx.cwd = m_ctx.home;
            return;
        }
        const Word &to = w.at(k);
        // `cd -` leads somewhere unknown. From an unknown folder another `cd` with an argument
        // stays unknown, and relative writes after it count as outside the project.
        m_ctx.cwd = (to.text == u'-' || !m_ctx.cwd) ? std::nullopt : pathOf(to.text, to.expands, m_ctx);
    }

    void readCommand(QList<Word> w, const QList<shell::Redirect> &redirects, int pipeline, bool pipedIn, int depth)
    {
        bool stdinCode = pipedIn;
        for (const shell::Redirect &r : redirects) {
            stdinCode = stdinCode || r.feedsStdin();
            // `2>&1` and `>&-` copy or close a descriptor and touch no file, whereas `>& log`
            // writes one.
            const bool duplicate = (r.op == QLatin1String(">&") || r.op == QLatin1String("<&"))
                && (r.target.text == u'-' || std::all_of(r.target.text.begin(), r.target.text.end(),
                                                          [](QChar c) { return c.isDigit(); }));
            // Redirections are opened by the shell itself, so they are checked before unwrap can
            // move the folder for `env -C`.
            if (r.writes() && !duplicate)
                checkWrite(r.target);
        }
        // env -C moves only its own program; cd moves the rest of the line.
        const std::optional<QString> folder = m_ctx.cwd;
        const bool program = unwrap(w, depth, pipedIn);
        QString redirections;
        for (const shell::Redirect &r : redirects)
            redirections += u' ' + r.op + r.target.text;
        // `> file` on its own still empties the file, so its redirections are recorded with an
        // empty word list. Users of the list must not assume a first word.
        if (!program) {
            if (!redirections.isEmpty())
                m_out.commands.append({{}, redirections.trimmed(), pipeline});
            m_ctx.cwd = folder;
            return;
        }
        const QString name = baseName(w.first().text);
        // Rules can then match `rm` however it was spelled, `/bin/rm` included.
        w.first().text = name;
        if (name == QLatin1String("git"))
            dropGitOptions(w);

        ReadCommand read;
        for (const Word &word : w)
            read.words << word.text;
        read.text = read.words.join(u' ') + redirections;
        read.pipeline = pipeline;
        // Added before the checks, so an `sh -c` command stands in the list ahead of the programs
        // its string runs.
        m_out.commands.append(read);

        static const QSet<QString> evaluators{"eval", "source", ".", "alias", "trap", "fc", "autoload", "zmodload",
                                              "enable", "emulate"};
        if (evaluators.contains(name))
            danger(QStringLiteral("cannot judge: %1 runs code it is given").arg(name));
        if (name == QLatin1String("export") || name == QLatin1String("declare") || name == QLatin1String("typeset")
            || name == QLatin1String("local") || name == QLatin1String("readonly")) {
            // Here the assignments are arguments, which unwrap does not look at because it strips
            // only those in front of the program.
            for (int k = 1; k < w.size(); ++k)
                if (runsCode(w.at(k).text))
                    danger(QStringLiteral("cannot judge: sets %1").arg(w.at(k).text.section(u'=', 0, 0)));
        }
        const bool moves = name == QLatin1String("cd") || name == QLatin1String("pushd") || name == QLatin1String("popd");
        if (name == QLatin1String("kill"))
            checkKill(w);
        if (name == QLatin1String("find"))
            readFindCommands(w, pipeline, depth);
        for (const Word &word : w)
            if (word.evaluates)
                danger(QStringLiteral("cannot judge: a glob qualifier may run code (%1)").arg(word.text));
        checkInterpreter(name, w, stdinCode, depth);
        checkWrites(name, w);
        checkDotfiles(w);
        // Comes after the checks, which need the folder set by `env -C`. It also undoes a `cd`
        // made inside an `sh -c` string, which moves the child shell alone. The command's own `cd`
        // then starts from the restored folder.
        m_ctx.cwd = folder;
        if (moves)
            changeFolder(name, w);
    }

    // find -exec program … ; runs a program of its own.
    void readFindCommands(const QList<Word> &w, int pipeline, int depth)
    {
        static const QSet<QString> runners{"-exec", "-execdir", "-ok", "-okdir"};
        // A find inside `find -exec` recurses through readCommand without passing readLine, so the
        // depth has to be tested here too.
        if (depth > kMaxDepth) {
            danger(QStringLiteral("cannot judge: find runs find too deep"));
            return;
        }
        for (int k = 1; k < w.size(); ++k) {
            if (!runners.contains(w.at(k).text))
                continue;
            QList<Word> inner;
            // Stops on the ";" or "+", and the outer loop moves on from there, so `find . -exec a
            // ';' -exec b '+'` yields both a and b.
            for (++k; k < w.size() && w.at(k).text != u';' && w.at(k).text != u'+'; ++k)
                inner.append(w.at(k));
            if (!inner.isEmpty())
                readCommand(inner, {}, pipeline, false, depth + 1);
        }
    }

    CommandReading &m_out;
    Context m_ctx;
};

} // namespace

CommandReading readCommandLine(const QString &command, const std::optional<QString> &projectFolder)
{
    Context ctx;
    ctx.home = QDir::cleanPath(QDir::homePath());
    if (projectFolder) {
        ctx.root = QDir::cleanPath(*projectFolder);
        // Links are resolved once here, so writesOutside compares real paths with a real root. A
        // folder that does not exist clears the value, which turns that comparison off.
        ctx.realRoot = realPathOf(ctx.root);
        if (!QDir(ctx.realRoot).exists())
            ctx.realRoot.clear();
    } else {
        ctx.root = kNoFolder;
    }
    ctx.cwd = ctx.root;
    CommandReading out;
    Reader(out, ctx).readLine(command, 0, false);
    return out;
}

} // namespace kv
