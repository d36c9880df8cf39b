#pragma once
#include "kv_export.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace kv {

// A small .gitignore matcher: the last rule that applies wins, "!" re-includes, a trailing "/" means
// folders only, a leading "/" (or any inner "/") anchors the rule at the top.
class KV_APP_EXPORT GitIgnore {
public:
    explicit GitIgnore(const QStringList &lines);

    // The patterns every walk applies before the project's own.
    [[nodiscard]] static const QStringList &builtInPatterns();

    [[nodiscard]] bool isIgnored(const QString &relativePath, bool isDirectory) const;
    [[nodiscard]] bool isEmpty() const { return m_rules.isEmpty(); }

private:
    struct Rule {
        QRegularExpression expression;
        bool negated = false;
        bool dirOnly = false;
    };
    QList<Rule> m_rules;
};

} // namespace kv
