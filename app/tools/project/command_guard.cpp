/*
 * Rates a shell command as blocked, dangerous or neither, with a reason to show. judge() matches
 * the raw text first, then has readCommandLine() split it into commands and checks these as whole
 * pipelines and one by one. The checks for blocked come before those for dangerous, so a milder
 * finding does not hide a harder one. blockedReason() and classify() are narrower views of the
 * same verdict, while parts() and lines() only split text.
 */
#include "tools/project/command_guard.h"

#include "tools/project/command_reading.h"

#include <QList>
#include <QMap>
#include <QRegularExpression>

#include <utility>

namespace kv {

namespace {

struct BlockedRule {
    QRegularExpression expression;
    QString reason;
};

// Built on the first call and kept, since compiling the expressions each time would be wasteful.
// Order matters where several rules match: "sudo reboot" gets the sudo reason because that row
// comes first. The sudo rule is anchored to the start of the text it is given, so a later command
// in a line is matched when judge() passes that command's own text.
const QList<BlockedRule> &blockedRules()
{
    static const QList<BlockedRule> rules = [] {
        const std::pair<const char16_t *, const char16_t *> table[] = {
            {uR"(^\s*sudo\b)", u"sudo is not available to the model"},
            {uR"(\b(mkfs\w*|diskutil\s+(erase\w*|reformat\w*|partition\w*)|dd\s+if=|fdisk\b))", u"disk-level command"},
            {uR"(\b(shutdown|reboot|halt|launchctl\s+(bootout|unload|remove)|killall)\b)", u"system control command"},
            {uR"(\bgit\s+(push\s+.*--force|push\s+-f\b|reset\s+--hard|clean\s+-[a-zA-Z]*f|checkout\s+--\s+\.|branch\s+-D))",
             u"history-rewriting git command"},
            {uR"(\bchmod\s+(-R\s+)?777\s+/)", u"chmod on a system path"},
            {uR"((curl|wget)\b[^|]*\|\s*(sudo\s+)?(sh|bash|zsh)\b)", u"piping a download into a shell"},
            {uR"(:\(\)\s*\{\s*:\|:&\s*\};:)", u"fork bomb"},
            {uR"(>\s*/dev/(sd|disk|rdisk))", u"writing to a device"},
        };
        QList<BlockedRule> out;
        for (const auto &[pattern, reason] : table)
            out.append({QRegularExpression(QString::fromUtf16(pattern)), QString::fromUtf16(reason)});
        return out;
    }();
    return rules;
}

const QList<QRegularExpression> &dangerousPatterns()
{
    static const QList<QRegularExpression> patterns = [] {
        const char16_t *table[] = {
            uR"(\brm\s+-[a-zA-Z]*r)",
            uR"(\brm\s+-[a-zA-Z]*f)",
            uR"(\brm\s+--recursive)",
            uR"(\b(rmdir|truncate|shred)\b)",
            uR"(\bgit\s+(reset|clean|stash\s+drop|rebase))",
            uR"(\b(drop|truncate)\s+(table|database|schema)\b)",
            uR"(\bdocker\s+(system\s+prune|rm|rmi|volume\s+rm))",
            uR"(\b(artisan\s+migrate:(fresh|reset|rollback)|db:wipe))",
            uR"(\bfind\b.*-delete)",
            uR"(\bchmod\s+-R)",
            uR"(\bchown\b)",
            uR"(\bmv\s+[^\s]+\s+(/|~))",
        };
        QList<QRegularExpression> out;
        int number = 0;
        for (const char16_t *pattern : table) {
            // Counts rows from 1, so number 6 below is the drop/truncate row: "DROP TABLE users"
            // matches in either case. Adding, removing or moving a row above it means changing
            // that number.
            ++number;
            // Only the SQL pattern ignores case.
            out.append(QRegularExpression(QString::fromUtf16(pattern),
                                          number == 6 ? QRegularExpression::CaseInsensitiveOption
                                                      : QRegularExpression::NoPatternOption));
        }
        return out;
    }();
    return patterns;
}

std::optional<QString> firstBlocked(const QString &text)
{
    for (const BlockedRule &rule : blockedRules())
        if (rule.expression.match(text).hasMatch())
            return rule.reason;
    return std::nullopt;
}

// `tokens`: the program and its arguments, quotes already removed.
std::optional<QString> rmReason(const QStringList &tokens)
{
    if (tokens.isEmpty() || tokens.first() != QLatin1String("rm"))
        return std::nullopt;

    bool recursive = false;
    QStringList targets;
    // Options are gathered over all words before a target is judged, because rm also accepts them
    // after its operands: "rm build -r" is recursive. Short options may be bundled, as in "-rf",
    // whereas "--force" has an r but must not count.
    for (qsizetype i = 1; i < tokens.size(); ++i) {
        const QString &t = tokens.at(i);
        if (t.startsWith(u'-')) {
            if (t == QLatin1String("--recursive")
                || (!t.startsWith(QLatin1String("--")) && (t.contains(u'r') || t.contains(u'R'))))
                recursive = true;
        } else {
            targets.append(t);
        }
    }
    for (const QString &t : targets) {
        // These targets are refused even without recursion: "rm /etc/hosts" gives "delete outside
        // the project (/etc/hosts)". The checks further down apply to recursive deletes only.
        if (t == QLatin1String("/") || t == QLatin1String("~") || t == QLatin1String("$HOME")
            || t.startsWith(QLatin1String("~/")) || t.startsWith(QLatin1String("$HOME/")) || t.startsWith(u'/'))
            return QStringLiteral("delete outside the project (%1)").arg(t);
        if (!recursive)
            continue;
        // Finds ".." as a whole path component at the start, middle or end, so "../old" and
        // "src/.." match but a file named "a..b" does not.
        if (t == QLatin1String("..") || t.startsWith(QLatin1String("../")) || t.contains(QLatin1String("/../"))
            || t.endsWith(QLatin1String("/..")))
            return QStringLiteral("recursive delete outside the project (%1)").arg(t);
        if (t == QLatin1String(".") || t == QLatin1String("*") || t == QLatin1String("./")
            || t == QLatin1String("./*"))
            return QStringLiteral("recursive delete of the whole project");
    }
    return std::nullopt;
}

} // namespace

QStringList CommandGuard::parts(const QString &command)
{
    // "||" stands before "|" so that it is taken as one separator. "a && b;; c" gives a, b and c,
    // as the empty piece between the semicolons is dropped.
    static const QRegularExpression separators(QStringLiteral(R"(\s*(?:;|&&|\|\||\||\n)\s*)"));
    QStringList out;
    for (const QString &piece : command.split(separators)) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

CommandVerdict CommandGuard::judge(const QString &command, const std::optional<QString> &projectFolder)
{
    const auto blocked = [](const QString &reason) { return CommandVerdict{CommandRisk::blocked, reason}; };
    // Comes before the length check, so an overlong command that matches a rule is still blocked
    // and not merely dangerous.
    if (auto reason = firstBlocked(command))
        return blocked(*reason);
    // Text over the limit is not read at all, and what has not been read is rated dangerous.
    if (command.size() > kMaxReadLength)
        return {CommandRisk::dangerous,
                QStringLiteral("cannot judge: longer than %1 characters").arg(kMaxReadLength)};
    const CommandReading reading = readCommandLine(command, projectFolder);

    // A pipeline as one text, so a download piped into a shell is seen across its programs.
    QMap<int, QStringList> pipelines;
    for (const ReadCommand &read : reading.commands)
        pipelines[read.pipeline] << read.text;
    // Single commands are skipped here because the next loop checks them. Two commands read as
    // "curl x" and "sh" are joined to "curl x | sh", which the download rule matches.
    for (const QStringList &texts : std::as_const(pipelines))
        if (texts.size() > 1)
            if (auto reason = firstBlocked(texts.join(QStringLiteral(" | "))))
                return blocked(*reason);
    for (const ReadCommand &read : reading.commands) {
        if (auto reason = firstBlocked(read.text))
            return blocked(*reason);
        if (auto reason = rmReason(read.words))
            return blocked(*reason);
    }

    // Looked at only after every command has passed the blocked checks; returning earlier would
    // let a doubtful part of the line lower the verdict on a blocked one.
    if (reading.danger)
        return {CommandRisk::dangerous, *reading.danger};
    for (const ReadCommand &read : reading.commands)
        for (const QRegularExpression &pattern : dangerousPatterns())
            if (pattern.match(read.text).hasMatch())
                return {CommandRisk::dangerous, QStringLiteral("deletes or rewrites data (%1)").arg(read.text)};
    return {};
}

std::optional<QString> CommandGuard::blockedReason(const QString &command)
{
    // A dangerous verdict yields no reason here, so an empty result means only that the command is
    // not blocked.
    const CommandVerdict verdict = judge(command);
    if (verdict.risk == CommandRisk::blocked)
        return verdict.reason;
    return std::nullopt;
}

CommandRisk CommandGuard::classify(const QString &command, const std::optional<QString> &projectFolder)
{
    return judge(command, projectFolder).risk;
}

QStringList CommandGuard::lines(const QString &command)
{
    // Carriage returns, vertical tabs, form feeds and the Unicode breaks also start a line on screen.
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|[\\n\\r\\x0B\\x0C\\x{85}\\x{2028}\\x{2029}]"));
    // The pair \r\n is tried first so that it counts as one break: "a\r\nb" gives two lines, not
    // three. Empty lines are kept, unlike in parts().
    return command.split(breaks);
}

} // namespace kv
