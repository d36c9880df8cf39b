/*
 * Turns git's raw text into the text the tool answers with. GitStatus::parse sorts the status
 * lines into lists that render prints under counted headings, capGitDiff shortens a long diff at
 * file borders, and renderGitBlame folds each blame record into one row. These functions work on
 * text alone and start no process. Status and blame lines that match no known prefix are skipped,
 * so extra headers from git do no harm.
 */
#include "tools/git/git_output.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kv {

namespace {

// Takes one letter of the two-letter state in a status entry. An unknown letter is passed through,
// so the entry still starts with something before its path.
QString changeWord(QChar code)
{
    switch (code.unicode()) {
    case 'M': return QStringLiteral("modified");
    case 'A': return QStringLiteral("added");
    case 'D': return QStringLiteral("deleted");
    case 'R': return QStringLiteral("renamed");
    case 'C': return QStringLiteral("copied");
    case 'T': return QStringLiteral("type-changed");
    default: return QString(code);
    }
}

// Leading blanks stay, since callers use them as indentation: "  a \n" becomes "  a". Text made of
// blanks alone becomes empty.
QString trimmedEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

// Fields from index `from` on, joined again: a path with blanks stays whole.
QString fieldsFrom(const QStringList &fields, qsizetype from)
{
    return fields.mid(from).join(QLatin1Char(' '));
}

} // namespace

// Each line is told by its prefix, so the order of the lines does not matter, and a field whose
// line is absent keeps its default.
GitStatus GitStatus::parse(const QString &text)
{
    // "# branch.ab +2 -1" gives ahead 2 and behind 1.
    static const QRegularExpression aheadBehind(QStringLiteral("\\+(\\d+) -(\\d+)"));
    GitStatus status;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("# branch.head "))) {
            status.branch = line.mid(14).trimmed();
            if (status.branch == QLatin1String("(detached)"))
                status.branch = QStringLiteral("HEAD (detached)");
        } else if (line.startsWith(QLatin1String("# branch.upstream "))) {
            status.upstream = line.mid(18).trimmed();
        } else if (line.startsWith(QLatin1String("# branch.ab "))) {
            const auto match = aheadBehind.match(line);
            if (match.hasMatch()) {
                status.ahead = match.captured(1).toInt();
                status.behind = match.captured(2).toInt();
            }
        } else if (line.startsWith(QLatin1String("1 ")) || line.startsWith(QLatin1String("2 "))) {
            const QStringList fields = line.split(QLatin1Char(' '));
            // The reads of at(0) and at(1) below rely on this check.
            if (fields.size() < 2 || fields.at(1).size() < 2)
                continue;
            const bool renamed = line.at(0) == QLatin1Char('2');
            // An ordinary entry has eight fields before its path, indexes 0 to 7. A renamed or
            // copied one has a ninth, the similarity score, such as R100.
            QString path = fieldsFrom(fields, renamed ? 9 : 8);
            if (renamed)
                path = path.section(QLatin1Char('\t'), 0, 0); // the new path; the old one follows the tab
            const QChar x = fields.at(1).at(0);
            const QChar y = fields.at(1).at(1);
            // The first letter is the index, the second the working tree, and a dot means
            // unchanged. "MM" puts the file in both lists, ".M" only in unstaged.
            if (x != QLatin1Char('.'))
                status.staged << changeWord(x) + QLatin1Char(' ') + path;
            if (y != QLatin1Char('.'))
                status.unstaged << changeWord(y) + QLatin1Char(' ') + path;
        } else if (line.startsWith(QLatin1String("u "))) {
            // An unmerged entry carries four modes and three hashes, so its path starts at index
            // 10.
            status.conflicted << fieldsFrom(line.split(QLatin1Char(' ')), 10);
        } else if (line.startsWith(QLatin1String("? "))) {
            status.untracked << line.mid(2);
        }
    }
    return status;
}

// Untracked files count as well: one new file is enough for checkout to ask for force. Being ahead
// or behind does not count.
bool GitStatus::isClean() const
{
    return staged.isEmpty() && unstaged.isEmpty() && untracked.isEmpty() && conflicted.isEmpty();
}

QString GitStatus::render() const
{
    QStringList lines;
    QString head = QStringLiteral("Branch: ") + branch;
    if (upstream)
        head += QStringLiteral(" (tracking %1, ahead %2, behind %3)").arg(*upstream).arg(ahead).arg(behind);
    lines << head;
    // An empty list still gets its heading, as in "Staged (0): none", so the reader can tell
    // nothing from not reported.
    const auto section = [&lines](const QString &title, const QStringList &entries) {
        QString heading = title + QStringLiteral(" (") + QString::number(entries.size()) + QStringLiteral("):");
        if (entries.isEmpty())
            heading += QStringLiteral(" none");
        lines << heading;
        for (const QString &entry : entries)
            lines << QStringLiteral("  ") + entry;
    };
    section(QStringLiteral("Staged"), staged);
    section(QStringLiteral("Unstaged"), unstaged);
    section(QStringLiteral("Untracked"), untracked);
    if (!conflicted.isEmpty())
        section(QStringLiteral("Conflicted"), conflicted);
    return trimmedEnd(lines.join(QLatin1Char('\n')));
}

QString capGitDiff(const QString &text, const QString &hint, int maxLines)
{
    const QStringList pieces = text.split(QLatin1Char('\n'));
    // Splitting gives one more piece than there are newlines: "a\nb\n" counts as three.
    if (pieces.size() <= maxLines)
        return trimmedEnd(text);

    // A range of pieces belonging to one file; size includes the "diff --git" line at first.
    struct Group {
        qsizetype first;
        qsizetype size;
    };
    // Lines before the first file, such as the commit text and the statistics of git show. They
    // are kept whole and count towards maxLines.
    qsizetype preamble = 0;
    std::vector<Group> groups;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (pieces.at(i).startsWith(QLatin1String("diff --git ")))
            groups.push_back({i, 1});
        else if (groups.empty())
            ++preamble;
        else
            ++groups.back().size;
    }

    QStringList out = pieces.mid(0, preamble);
    qsizetype count = preamble;
    int shown = 0;
    bool leftOut = false;
    QStringList notShown;
    for (const Group &group : groups) {
        // With maxLines 10 and files of 6, 8 and 2 lines, the first is shown, the second would
        // reach 14 and is left out, and the third is left out too although 8 would fit. The files
        // shown are therefore an unbroken run from the start.
        if (!leftOut && count + group.size <= maxLines) {
            out << pieces.mid(group.first, group.size);
            count += group.size;
            ++shown;
            continue;
        }
        leftOut = true;
        QString path = pieces.at(group.first);
        // "diff --git a/x.cpp b/x.cpp" loses its first 13 characters and is then cut before " b/",
        // which leaves "x.cpp".
        if (const qsizetype at = path.indexOf(QLatin1String("diff --git a/")); at >= 0)
            path.remove(at, 13);
        path = path.left(path.indexOf(QLatin1String(" b/")));
        int added = 0;
        int removed = 0;
        for (qsizetype i = group.first + 1; i < group.first + group.size; ++i) {
            const QString &line = pieces.at(i);
            // The "+++" and "---" lines name the two files and are not changes.
            if (line.startsWith(QLatin1Char('+')) && !line.startsWith(QLatin1String("+++")))
                ++added;
            else if (line.startsWith(QLatin1Char('-')) && !line.startsWith(QLatin1String("---")))
                ++removed;
        }
        notShown << QStringLiteral("  %1  +%2 -%3").arg(path).arg(added).arg(removed);
    }
    if (leftOut) {
        out << QString();
        // The bracket opened here is closed after the hint, so the list of files and the hint read
        // as one notice.
        out << QStringLiteral("[Diff truncated at %1 lines: %2 of %3 files shown. Not shown:")
                   .arg(maxLines)
                   .arg(shown)
                   .arg(groups.size());
        out << notShown;
        out << hint + QLatin1Char(']');
    }
    return trimmedEnd(out.join(QLatin1Char('\n')));
}

QString renderGitBlame(const QString &text)
{
    // Captures the full hash and the second number, which is the line's place in the final file;
    // the first is its place in the original commit.
    static const QRegularExpression header(QStringLiteral("^([0-9a-f]{40}) \\d+ (\\d+)"));
    QString number;
    QString hash;
    QString author;
    QString date;
    QStringList rows;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (const auto match = header.match(line); match.hasMatch()) {
            hash = match.captured(1).left(7);
            number = match.captured(2);
        } else if (line.startsWith(QLatin1String("author "))) {
            author = line.mid(7);
        } else if (line.startsWith(QLatin1String("author-time "))) {
            const qint64 seconds = line.mid(12).trimmed().toLongLong();
            date = QDateTime::fromSecsSinceEpoch(seconds).date().toString(QStringLiteral("yyyy-MM-dd"));
        } else if (line.startsWith(QLatin1Char('\t'))) {
            // The tab line closes a record, so the row is written here from the values gathered
            // above it. The author is padded or cut to 12 characters to keep the columns straight,
            // and only the tab is dropped, so the source keeps its indentation.
            rows << number.rightJustified(5, QLatin1Char(' ')) + QStringLiteral("  ") + hash + QStringLiteral("  ")
                    + author.leftJustified(12, QLatin1Char(' '), true) + QStringLiteral("  ") + date
                    + QStringLiteral("  ") + line.mid(1);
        }
    }
    return rows.isEmpty() ? QStringLiteral("No blame output.") : rows.join(QLatin1Char('\n'));
}

} // namespace kv
