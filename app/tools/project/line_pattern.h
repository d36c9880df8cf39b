#pragma once
#include "kv_export.h"

#include <QString>
#include <QStringView>

#include <memory>

namespace kv {

// A case-insensitive expression matched one line at a time under PCRE2's match and depth limits.
// A pattern that backtracks without end ((a+)+$ against "aaaa…!") costs a bounded amount per line
// and that line counts as too complex, instead of holding its thread for minutes.
// One instance is used by one thread at a time (it owns its match data and stack).
class KV_APP_EXPORT LinePattern {
public:
    enum class Outcome { match, noMatch, tooComplex };

    // regex false: the text is searched for literally.
    LinePattern(const QString &text, bool regex);
    ~LinePattern();
    LinePattern(LinePattern &&) noexcept;
    LinePattern &operator=(LinePattern &&) noexcept;

    [[nodiscard]] bool isValid() const;
    // The parser's message for an invalid expression ("missing closing parenthesis").
    [[nodiscard]] QString errorString() const;

    [[nodiscard]] Outcome match(QStringView line);

    // Steps a line may cost: a base for short lines plus a share growing with its length, so long
    // minified lines still get an honest try.
    [[nodiscard]] static quint32 matchLimitFor(qsizetype length);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kv
