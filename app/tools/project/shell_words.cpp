/*
 * Splits shell text into simple commands with their words and redirections, without running or
 * expanding anything. parse() starts a Parser that moves one cursor, m_i, over the text; words and
 * redirections collect in m_cur until a separator makes endCommand() record them. Text inside
 * substitutions is queued and read by further Parsers one level deeper, which append to the same
 * Script and take pipeline numbers from the same counter. Text that cannot be followed to its end,
 * such as an open quote, clears Script::complete, while the commands found up to there stay in the
 * list.
 */
#include "tools/project/shell_words.h"

#include <QStringList>

namespace kv::shell {

bool Redirect::writes() const
{
    // Also true for "<>", which opens for reading and writing, and for ">&", whose target may be a
    // descriptor such as the 1 in 2>&1.
    return op.contains(u'>');
}

bool Redirect::feedsStdin() const
{
    // True for "<<", "<<-" and "<<<", where the input stands in the command text itself; a plain
    // "<" names a file and is not meant here.
    return op.startsWith(QLatin1String("<<"));
}

namespace {

// Substitutions inside substitutions deeper than this are not followed; the text counts as unfinished.
constexpr int kMaxDepth = 32;

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

bool isMeta(QChar c)
{
    return isBlank(c) || c == u'\n' || c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u')' || c == u'<'
        || c == u'>';
}

bool isNameStart(QChar c)
{
    // Limited to ASCII, so a "$" before an accented letter stays a plain dollar sign in
    // readDollar().
    return c == u'_' || (c.unicode() < 128 && c.isLetter());
}

bool isNameChar(QChar c)
{
    return isNameStart(c) || (c.unicode() < 128 && c.isDigit());
}

// Quotes and substitutions nested deeper than this are not followed (their scan recurses).
constexpr int kMaxNesting = 64;

int closeBacktick(const QString &s, int from);
int closeDouble(const QString &s, int from, int nesting);
int closeBrace(const QString &s, int from, int nesting = 0);

// The index of the ")" that closes the "(" just before `from`, or -1.
int closeParen(const QString &s, int from, int nesting = 0)
{
    // Too deep gives the same -1 as a missing bracket, so callers mark the script incomplete in
    // both cases.
    if (nesting > kMaxNesting)
        return -1;
    int depth = 1;
    bool wordStart = true;
    for (int j = from; j < s.size(); ++j) {
        const QChar c = s.at(j);
        // Keeps whether c begins a word before wordStart is set for the next character. A "#"
        // opens a comment only there; in "a#b)" it is an ordinary character and the bracket after
        // it still counts.
        const bool start = wordStart;
        wordStart = isMeta(c);
        if (c == u'\\') {
            ++j;
        } else if (c == u'\'') {
            j = s.indexOf(u'\'', j + 1);
        } else if (c == u'"') {
            j = closeDouble(s, j + 1, nesting + 1);
        } else if (c == u'`') {
            j = closeBacktick(s, j + 1);
        } else if (c == u'#' && start) {
            // A comment may hold a ")" of its own.
            j = s.indexOf(u'\n', j);
            if (j < 0)
                return -1;
            wordStart = true;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')' && --depth == 0) {
            return j;
        }
        // The helpers and indexOf() return -1 when nothing closes. Without this test the loop's
        // ++j would turn it into 0 and scan the text again from its beginning.
        if (j < 0)
            return -1;
    }
    return -1;
}

// The index of the closing double quote (text starts after the opening one), or -1.
int closeDouble(const QString &s, int from, int nesting)
{
    if (nesting > kMaxNesting)
        return -1;
    // A single quote has no meaning between double quotes and is passed over like other text.
    // Substitutions are skipped whole, since they may contain double quotes of their own, as in
    // "$(echo "a")".
    for (int j = from; j < s.size(); ++j) {
        const QChar c = s.at(j);
        if (c == u'\\')
            ++j;
        else if (c == u'"')
            return j;
        else if (c == u'`')
            j = closeBacktick(s, j + 1);
        else if (c == u'$' && j + 1 < s.size() && s.at(j + 1) == u'(')
            j = closeParen(s, j + 2, nesting + 1);
        else if (c == u'$' && j + 1 < s.size() && s.at(j + 1) == u'{')
            j = closeBrace(s, j + 2, nesting + 1);
        if (j < 0)
            return -1;
    }
    return -1;
}

// Finds the "}" matching a "${" whose content starts at from. Quoted text and substitutions are
// skipped whole, so a brace in them does not count: in x:-"}"} the quotes close at index 5 and the
// result is 6.
int closeBrace(const QString &s, int from, int nesting)
{
    if (nesting > kMaxNesting)
        return -1;
    int depth = 1;
    for (int j = from; j < s.size(); ++j) {
        const QChar c = s.at(j);
        if (c == u'\\')
            ++j;
        else if (c == u'\'')
            j = s.indexOf(u'\'', j + 1);
        else if (c == u'"')
            j = closeDouble(s, j + 1, nesting + 1);
        else if (c == u'`')
            j = closeBacktick(s, j + 1);
        else if (c == u'$' && j + 1 < s.size() && s.at(j + 1) == u'(')
            j = closeParen(s, j + 2, nesting + 1);
        else if (c == u'{')
            ++depth;
        else if (c == u'}' && --depth == 0)
            return j;
        if (j < 0)
            return -1;
    }
    return -1;
}

// Needs no nesting limit because it does not recurse: a backtick substitution within another has
// its backticks escaped, and the backslash rule steps over them.
int closeBacktick(const QString &s, int from)
{
    for (int j = from; j < s.size(); ++j) {
        if (s.at(j) == u'\\')
            ++j;
        else if (s.at(j) == u'`')
            return j;
    }
    return -1;
}

// Inside backticks a backslash escapes only "\", "`" and "$".
QString unescapeBackticks(const QString &text)
{
    // Removes one level of escaping, so an inner \`date\` becomes `date` and is recognised as a
    // substitution when the text is parsed at the next depth.
    QString out;
    for (int j = 0; j < text.size(); ++j) {
        if (text.at(j) == u'\\' && j + 1 < text.size()
            && (text.at(j + 1) == u'\\' || text.at(j + 1) == u'`' || text.at(j + 1) == u'$'))
            ++j;
        out += text.at(j);
    }
    return out;
}

// $'…': the escapes of ANSI C. `i` is at the opening quote; ends past the closing one, or -1.
QString decodeAnsiC(const QString &s, int &i)
{
    QString out;
    for (int j = i + 1; j < s.size(); ++j) {
        const QChar c = s.at(j);
        if (c == u'\'') {
            i = j + 1;
            return out;
        }
        if (c != u'\\' || j + 1 >= s.size()) {
            out += c;
            continue;
        }
        const QChar e = s.at(++j);
        // Reads up to maxDigits digits after j and leaves j on the last one used, so the outer
        // loop goes on behind the number. For \x72 the value is 7 * 16 + 2 = 114, the letter "r";
        // the word then holds the letter and not its escape.
        const auto number = [&](int base, int maxDigits) {
            int k = 0;
            uint value = 0;
            bool ok = false;
            while (k < maxDigits && j + 1 < s.size()) {
                const int digit = QString(s.at(j + 1)).toInt(&ok, base);
                if (!ok)
                    break;
                value = value * base + digit;
                ++j;
                ++k;
            }
            return value;
        };
        switch (e.unicode()) {
        case 'a': out += QChar(7); break;
        case 'b': out += QChar(8); break;
        case 'e':
        case 'E': out += QChar(27); break;
        case 'f': out += QChar(12); break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'v': out += QChar(11); break;
        case 'x': out += QChar(number(16, 2)); break;
        case 'u': out += QString::fromUcs4(std::array<char32_t, 1>{number(16, 4)}.data(), 1); break;
        case 'U': out += QString::fromUcs4(std::array<char32_t, 1>{number(16, 8)}.data(), 1); break;
        case 'c':
            // A control character keeps the low five bits: \cA is 0x41 & 0x1f = 1.
            if (j + 1 < s.size())
                out += QChar(s.at(++j).unicode() & 0x1f);
            break;
        default:
            if (e >= u'0' && e <= u'7') {
                // e is already the first octal digit, so j steps back to let number() read it
                // again: \101 gives ((1 * 8) + 0) * 8 + 1 = 65, the letter "A".
                --j;
                out += QChar(number(8, 3));
            } else {
                out += e; // \\ \' \" \? and the rest
            }
        }
    }
    // No closing quote was found. The text decoded so far is still returned, and the caller sees
    // the -1 and marks the script unfinished.
    i = -1;
    return out;
}

class Parser {
public:
    // Takes a new pipeline number straight away, so the commands of a substitution do not share
    // the number of the command that contains it.
    Parser(QString text, Script &out, int &pipelines, int depth)
        : m_s(std::move(text)), m_out(out), m_pipelines(pipelines), m_depth(depth), m_pipeline(++pipelines)
    {
    }

    // Each branch has to move m_i forward or the loop would not end. Their order matters: "&>" is
    // tested before the plain "&", and "<(" or ">(" falls through to readWord() because it begins
    // a word, not a redirection.
    void run()
    {
        while (m_i < m_s.size()) {
            const QChar c = m_s.at(m_i);
            const QChar next = m_i + 1 < m_s.size() ? m_s.at(m_i + 1) : QChar();
            if (isBlank(c)) {
                ++m_i;
            } else if (c == u'\\' && next == u'\n') {
                m_i += 2;
            } else if (c == u'\n') {
                ++m_i;
                endCommand(false);
                // Bodies of here-documents begin on the line after the command that names them, so
                // they are read once that command has been recorded.
                readHereDocuments();
            } else if (c == u'#') {
                // Only reached between words: a comment up to the line's end.
                const int end = m_s.indexOf(u'\n', m_i);
                m_i = end < 0 ? m_s.size() : end;
            } else if (c == u';') {
                endCommand(false);
                ++m_i;
                while (m_i < m_s.size() && (m_s.at(m_i) == u';' || m_s.at(m_i) == u'&' || m_s.at(m_i) == u'|'))
                    ++m_i; // ";;", ";&", ";|" of case
            } else if (c == u'&' && next == u'>') {
                readRedirect();
            } else if (c == u'&') {
                endCommand(false);
                // "&&", "&|" and "&!" are taken as one separator of two characters. None of them
                // feeds output to the next command, hence the false above.
                m_i += (next == u'&' || next == u'|' || next == u'!') ? 2 : 1;
            } else if (c == u'|') {
                // "||" separates two commands, while "|&" is still a pipe that carries the error
                // output as well.
                const bool pipe = next != u'|';
                endCommand(pipe);
                m_i += (next == u'|' || next == u'&') ? 2 : 1;
            } else if (c == u'(' || c == u')') {
                // Commands in a subshell are recorded in the same flat list as those around it;
                // the brackets act as plain separators.
                endCommand(false);
                ++m_i;
            } else if ((c == u'<' || c == u'>') && next != u'(') {
                readRedirect();
            } else {
                const int start = m_i;
                Word word = readWord();
                const QString typed = m_s.mid(start, m_i - start);
                // The typed text is tested, not the word's value: in "2">file the quotes make the
                // 2 an argument. A blank before the ">" has the same effect, because the cursor
                // then stands on the blank.
                const bool fdNumber = !typed.isEmpty()
                    && std::all_of(typed.begin(), typed.end(), [](QChar d) { return d.isDigit(); });
                if (fdNumber && m_i < m_s.size() && (m_s.at(m_i) == u'<' || m_s.at(m_i) == u'>'))
                    readRedirect(); // "2>file": the number names the descriptor
                else
                    m_cur.words.append(std::move(word));
            }
        }
        endCommand(false);
        // A here-document still waiting means the text ended on the line that announced it, as in
        // "cat <<EOF" with nothing after it.
        if (!m_documents.isEmpty())
            m_out.complete = false;
    }

private:
    // Filled by readRedirect() and kept until the next newline, where readHereDocuments() takes
    // the bodies in the order they were announced.
    struct HereDocument {
        QString delimiter;
        bool expands = true;
        bool stripTabs = false;
    };

    // Moving the cursor to the end makes the reading loops stop by themselves, so callers just
    // return what they have.
    void unfinished()
    {
        m_out.complete = false;
        m_i = m_s.size();
    }

    // Commands inside a substitution are parsed once the command holding them is recorded.
    void nested(const QString &text)
    {
        if (m_depth + 1 > kMaxDepth)
            m_out.complete = false;
        else
            m_nested.append(text);
    }

    void flushNested()
    {
        // The list is emptied as it is taken, so a substitution is parsed once although this is
        // called after each command and after here-document bodies.
        const QStringList texts = std::exchange(m_nested, {});
        for (const QString &text : texts)
            Parser(text, m_out, m_pipelines, m_depth + 1).run();
    }

    // Here-document bodies and ${…} are not commands, but substitutions in them run.
    void scanSubstitutions(const QString &text, int nesting = 0)
    {
        if (nesting > kMaxNesting) {
            m_out.complete = false;
            return;
        }
        // Quotes are not treated specially, because in a here-document body they are ordinary
        // text: '$(date)' there still runs date. Each branch sets end to the last character it
        // used, and -1 gives up on the rest.
        for (int k = 0; k < text.size(); ++k) {
            const QChar c = text.at(k);
            const QChar next = k + 1 < text.size() ? text.at(k + 1) : QChar();
            int end = k;
            if (c == u'\\') {
                ++end;
            } else if (c == u'`') {
                end = closeBacktick(text, k + 1);
                if (end >= 0)
                    nested(unescapeBackticks(text.mid(k + 1, end - k - 1)));
            } else if (c == u'$' && next == u'(' && k + 2 < text.size() && text.at(k + 2) == u'(') {
                // The search starts at the second "(", so both brackets must close. "$((1+$(f)))"
                // leaves "(1+$(f))", and scanning that finds f as a command, while the sum itself
                // is not taken for one.
                end = closeParen(text, k + 2);
                if (end >= 0)
                    scanSubstitutions(text.mid(k + 2, end - k - 2), nesting + 1); // arithmetic
            } else if (c == u'$' && next == u'(') {
                end = closeParen(text, k + 2);
                if (end >= 0)
                    nested(text.mid(k + 2, end - k - 2));
            } else if (c == u'$' && next == u'{') {
                end = closeBrace(text, k + 2);
                if (end >= 0)
                    scanSubstitutions(text.mid(k + 2, end - k - 2), nesting + 1);
            }
            if (end < 0) {
                m_out.complete = false;
                return;
            }
            k = end;
        }
    }

    void endCommand(bool pipe)
    {
        // Two separators in a row leave nothing to record, but a redirection without words is
        // kept, since ">file" alone already empties the file.
        if (!m_cur.words.isEmpty() || !m_cur.redirects.isEmpty()) {
            m_cur.pipeline = m_pipeline;
            m_cur.pipedIn = m_pipedIn;
            m_out.commands.append(std::move(m_cur));
        }
        m_cur = {};
        // Run after the append, so a command stands in the list before the commands inside its own
        // substitutions.
        flushNested();
        // For "a | b; c", a and b get pipeline 1 and b is marked as piped in; the ";" then draws
        // number 2 for c and clears the mark.
        m_pipedIn = pipe;
        if (!pipe)
            m_pipeline = ++m_pipelines;
    }

    void readHereDocuments()
    {
        for (const HereDocument &doc : std::exchange(m_documents, {})) {
            QString body;
            for (;;) {
                if (m_i >= m_s.size()) {
                    m_out.complete = false;
                    break;
                }
                const int end = m_s.indexOf(u'\n', m_i);
                QString line = m_s.mid(m_i, end < 0 ? -1 : end - m_i);
                m_i = end < 0 ? m_s.size() : end + 1;
                // "<<-" removes leading tabs, not spaces, and does so before the comparison, so
                // the closing delimiter may be indented with tabs.
                if (doc.stripTabs)
                    while (line.startsWith(u'\t'))
                        line.remove(0, 1);
                if (line == doc.delimiter)
                    break;
                body += line + u'\n';
            }
            if (doc.expands)
                scanSubstitutions(body);
        }
        // The command holding these documents has been recorded already, so its substitutions are
        // parsed now and come before the commands of later lines.
        flushNested();
    }

    void readRedirect()
    {
        // Longer operators stand before their own beginnings, as the first match wins: with "<" in
        // front, "<<EOF" would be read as "<" followed by another redirection.
        static const char *const ops[] = {"&>>", "&>", "<<<", "<<-", "<<", "<>", "<&", ">>", ">&", ">|", ">!", "<", ">"};
        QString op;
        for (const char *candidate : ops) {
            if (QStringView(m_s).mid(m_i).startsWith(QLatin1String(candidate))) {
                op = QLatin1String(candidate);
                break;
            }
        }
        m_i += op.size();
        while (m_i < m_s.size() && isBlank(m_s.at(m_i)))
            ++m_i;
        Redirect redirect{op, {}};
        const int start = m_i;
        // A target may begin with "<" or ">" when a "(" follows: in "sort < <(ls)" the file is a
        // process substitution.
        if (m_i < m_s.size() && (!isMeta(m_s.at(m_i)) || (m_i + 1 < m_s.size() && m_s.at(m_i + 1) == u'(')))
            redirect.target = readWord();
        else
            m_out.complete = false; // a redirection without its file is a syntax error
        if (op == QLatin1String("<<") || op == QLatin1String("<<-")) {
            // Any quoting in the typed delimiter, as in <<'EOF', turns expansion off for the body.
            // The word's text has lost its quotes by then, so the source text has to be examined.
            const QString typed = m_s.mid(start, m_i - start);
            const bool quoted = typed.contains(u'\'') || typed.contains(u'"') || typed.contains(u'\\');
            m_documents.append({redirect.target.text, !quoted, op == QLatin1String("<<-")});
        }
        m_cur.redirects.append(std::move(redirect));
    }

    // `m_i` is at "$".
    void readDollar(Word &w, bool inDouble)
    {
        const QChar next = m_i + 1 < m_s.size() ? m_s.at(m_i + 1) : QChar();
        if (next == u'(' || next == u'{') {
            const bool arithmetic = next == u'(' && m_i + 2 < m_s.size() && m_s.at(m_i + 2) == u'(';
            const int end = next == u'(' ? closeParen(m_s, m_i + 2) : closeBrace(m_s, m_i + 2);
            if (end < 0) {
                w.text += m_s.mid(m_i);
                w.expands = true;
                unfinished();
                return;
            }
            const QString inner = m_s.mid(m_i + 2, end - m_i - 2);
            if (next == u'(' && !arithmetic)
                nested(inner);
            else
                scanSubstitutions(inner);
            // The substitution stays in the word as typed, since its result is unknown. The
            // expands flag tells it apart from a literal dollar sign: '$x' in single quotes gives
            // the same text as $x, but without the flag.
            w.text += m_s.mid(m_i, end - m_i + 1);
            w.expands = true;
            m_i = end + 1;
        } else if (next == u'\'' && !inDouble) {
            int at = m_i + 1;
            w.text += decodeAnsiC(m_s, at);
            if (at < 0)
                unfinished();
            else
                m_i = at;
        } else if (next == u'"' && !inDouble) {
            ++m_i; // $"…" reads as "…"
        } else if (isNameStart(next)) {
            int end = m_i + 1;
            while (end < m_s.size() && isNameChar(m_s.at(end)))
                ++end;
            w.text += m_s.mid(m_i, end - m_i);
            w.expands = true;
            m_i = end;
        } else if (next.isDigit() || QStringLiteral("@*#?$!-").contains(next)) {
            // These parameters are one character long: "$10" is "$1" followed by a literal 0.
            w.text += m_s.mid(m_i, 2);
            w.expands = true;
            m_i += 2;
        } else {
            w.text += u'$';
            ++m_i;
        }
    }

    // `m_i` is at "`".
    void readBackticks(Word &w)
    {
        const int end = closeBacktick(m_s, m_i + 1);
        w.expands = true;
        if (end < 0) {
            w.text += m_s.mid(m_i);
            unfinished();
            return;
        }
        nested(unescapeBackticks(m_s.mid(m_i + 1, end - m_i - 1)));
        w.text += m_s.mid(m_i, end - m_i + 1);
        m_i = end + 1;
    }

    // `m_i` is just past the opening quote.
    void readDoubleQuoted(Word &w)
    {
        while (m_i < m_s.size()) {
            const QChar c = m_s.at(m_i);
            const QChar next = m_i + 1 < m_s.size() ? m_s.at(m_i + 1) : QChar();
            if (c == u'"') {
                ++m_i;
                return;
            }
            if (c == u'\\' && next == u'\n') {
                m_i += 2;
            } else if (c == u'\\' && (next == u'$' || next == u'`' || next == u'"' || next == u'\\')) {
                // A backslash disappears before these four characters only. Before others it
                // stays, so "a\nb" in double quotes keeps both the backslash and the n.
                w.text += next;
                m_i += 2;
            } else if (c == u'$') {
                readDollar(w, true);
            } else if (c == u'`') {
                readBackticks(w);
            } else {
                w.text += c;
                ++m_i;
            }
        }
        unfinished();
    }

    Word readWord()
    {
        Word w;
        // Process substitution: <(…), >(…), and zsh's =(…).
        if (m_i + 1 < m_s.size() && QStringLiteral("<>=").contains(m_s.at(m_i)) && m_s.at(m_i + 1) == u'(') {
            const int end = closeParen(m_s, m_i + 2);
            w.expands = true;
            if (end < 0) {
                w.text = m_s.mid(m_i);
                unfinished();
                return w;
            }
            nested(m_s.mid(m_i + 2, end - m_i - 2));
            w.text = m_s.mid(m_i, end - m_i + 1);
            m_i = end + 1;
        }
        bool braceOpen = false;
        while (m_i < m_s.size()) {
            const QChar c = m_s.at(m_i);
            const QChar next = m_i + 1 < m_s.size() ? m_s.at(m_i + 1) : QChar();
            // A "(" directly followed by ")" is left alone, so "name()" ends the word before the
            // brackets, as a function definition needs.
            if (c == u'(' && !w.text.isEmpty() && next != u')') {
                // zsh: a glob group or qualifier such as *(e:…:), or an array assignment a=(…).
                const int end = closeParen(m_s, m_i + 1);
                if (end < 0) {
                    w.text += m_s.mid(m_i);
                    unfinished();
                    break;
                }
                const QString inner = m_s.mid(m_i + 1, end - m_i - 1);
                if (w.text.endsWith(u'=')) {
                    scanSubstitutions(inner);
                    w.expands = w.expands || inner.contains(u'$') || inner.contains(u'`');
                } else {
                    w.globs = true;
                    // In zsh the qualifiers e and + run code for each file name. The letters are
                    // looked for anywhere between the brackets, so a group such as (one|two) sets
                    // the flag too.
                    w.evaluates = w.evaluates || inner.contains(u'e') || inner.contains(u'+');
                }
                w.text += m_s.mid(m_i, end - m_i + 1);
                m_i = end + 1;
                continue;
            }
            if (isMeta(c))
                break;
            if (c == u'\\') {
                // An escaped newline joins two lines and leaves nothing in the word. A lone
                // backslash at the very end moves m_i one past the size, which is why loops
                // compare with < and not !=.
                if (next != u'\n' && m_i + 1 < m_s.size())
                    w.text += next;
                m_i += 2;
            } else if (c == u'\'') {
                const int end = m_s.indexOf(u'\'', m_i + 1);
                if (end < 0) {
                    w.text += m_s.mid(m_i + 1);
                    unfinished();
                    break;
                }
                w.text += m_s.mid(m_i + 1, end - m_i - 1);
                m_i = end + 1;
            } else if (c == u'"') {
                ++m_i;
                readDoubleQuoted(w);
            } else if (c == u'$') {
                readDollar(w, false);
            } else if (c == u'`') {
                readBackticks(w);
            } else {
                // Quoted and escaped characters are handled by the branches above, so '*' or \*
                // does not mark the word as a pattern.
                if (c == u'*' || c == u'?' || c == u'[')
                    w.globs = true;
                if (c == u'{')
                    braceOpen = true;
                else if (braceOpen && (c == u',' || (c == u'.' && next == u'.')))
                    w.globs = true; // brace expansion: {a,b} or {1..9}
                w.text += c;
                ++m_i;
            }
        }
        return w;
    }

    const QString m_s;
    Script &m_out;
    // One counter for all Parsers of a parse, held by parse(), which keeps the numbers unique
    // across substitutions.
    int &m_pipelines;
    const int m_depth;
    int m_i = 0;
    int m_pipeline;
    bool m_pipedIn = false;
    SimpleCommand m_cur;
    QStringList m_nested;
    QList<HereDocument> m_documents;
};

} // namespace

Script parse(const QString &text)
{
    // Parsers clear script.complete but do not set it again, so one unfinished piece at any depth
    // marks the whole result.
    Script script;
    int pipelines = 0;
    Parser(text, script, pipelines, 0).run();
    return script;
}

} // namespace kv::shell
