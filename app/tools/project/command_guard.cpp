#include "tools/project/command_guard.h"

#include <QList>
#include <QRegularExpression>

#include <utility>

namespace kv {

namespace {

struct BlockedRule {
    QRegularExpression expression;
    QString reason;
};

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

std::optional<QString> rmReason(const QString &part)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*="));
    QStringList tokens = part.split(blanks, Qt::SkipEmptyParts);
    while (!tokens.isEmpty() && assignment.match(tokens.first()).hasMatch())
        tokens.removeFirst();
    if (tokens.isEmpty() || tokens.first() != QLatin1String("rm"))
        return std::nullopt;

    bool recursive = false;
    QStringList targets;
    for (qsizetype i = 1; i < tokens.size(); ++i) {
        const QString &t = tokens.at(i);
        if (t.startsWith(u'-')) {
            if (t == QLatin1String("--recursive")
                || (!t.startsWith(QLatin1String("--")) && (t.contains(u'r') || t.contains(u'R'))))
                recursive = true;
        } else {
            QString target = t;
            target.remove(u'"');
            target.remove(u'\'');
            targets.append(target);
        }
    }
    for (const QString &t : targets) {
        if (t == QLatin1String("/") || t == QLatin1String("~") || t == QLatin1String("$HOME")
            || t.startsWith(QLatin1String("~/")) || t.startsWith(QLatin1String("$HOME/")) || t.startsWith(u'/'))
            return QStringLiteral("delete outside the project (%1)").arg(t);
        if (!recursive)
            continue;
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
    static const QRegularExpression separators(QStringLiteral(R"(\s*(?:;|&&|\|\||\||\n)\s*)"));
    QStringList out;
    for (const QString &piece : command.split(separators)) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

std::optional<QString> CommandGuard::blockedReason(const QString &command)
{
    if (auto reason = firstBlocked(command))
        return reason;
    for (const QString &part : parts(command)) {
        if (auto reason = firstBlocked(part))
            return reason;
        if (auto reason = rmReason(part))
            return reason;
    }
    return std::nullopt;
}

CommandRisk CommandGuard::classify(const QString &command)
{
    if (blockedReason(command))
        return CommandRisk::blocked;
    for (const QString &part : parts(command))
        for (const QRegularExpression &pattern : dangerousPatterns())
            if (pattern.match(part).hasMatch())
                return CommandRisk::dangerous;
    return CommandRisk::normal;
}

} // namespace kv
