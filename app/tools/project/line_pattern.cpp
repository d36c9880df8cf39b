/*
 * Compiles one pattern with PCRE2 and matches single lines under limits on steps, depth and
 * memory. The constructor prepares the compiled code, match data, context and, where the JIT
 * works, its stack. Each match sets the step limit for its line and folds PCRE2's return codes
 * into three outcomes. A pattern that does not compile leaves the code null, and matching then
 * reports noMatch.
 */
#include "tools/project/line_pattern.h"

#include <QRegularExpression>

// Must stand before the include: it selects PCRE2's 16-bit functions, which take QString's UTF-16
// text without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>

namespace kv {

namespace {

constexpr quint32 kBaseMatchLimit = 100000;
constexpr quint32 kMatchStepsPerChar = 64;
constexpr quint32 kMaxMatchLimit = 10000000;
constexpr quint32 kDepthLimit = 10000;        // the interpreter's backtracking depth
constexpr quint32 kHeapLimitKiB = 20000;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 1024 * 1024; // the JIT's counterpart of the depth limit

// These codes mean that a resource ran out before an answer was found, which must not be reported
// as "no match".
bool isLimit(int rc)
{
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT
        || rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

} // namespace

struct LinePattern::Impl {
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jitStack = nullptr;
    QString error;

    // PCRE2's free functions accept null, so this also works after a failed compile or without a
    // JIT stack.
    ~Impl()
    {
        pcre2_jit_stack_free(jitStack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

LinePattern::LinePattern(const QString &text, bool regex) : m_impl(std::make_unique<Impl>())
{
    // Escaping lets literal text use the same compile and match path, so it is caseless as well.
    const QString pattern = regex ? text : QRegularExpression::escape(text);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()), PCRE2_SIZE(pattern.size()),
                                 PCRE2_UTF | PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
    if (!m_impl->code) {
        PCRE2_UCHAR message[256];
        const int n = pcre2_get_error_message(errorCode, message, sizeof message / sizeof *message);
        m_impl->error = n > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t *>(message), n)
                              : QStringLiteral("error %1").arg(errorCode);
        return;
    }
    m_impl->data = pcre2_match_data_create_from_pattern(m_impl->code, nullptr);
    m_impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_depth_limit(m_impl->context, kDepthLimit);
    pcre2_set_heap_limit(m_impl->context, kHeapLimitKiB);
    // The JIT honours the match limit (not the depth limit) and stops at the end of its own stack.
    if (pcre2_jit_compile(m_impl->code, PCRE2_JIT_COMPLETE) == 0) {
        // Without a stack of its own, JIT code makes do with 32 KiB of the machine stack. Impl
        // owns this one because the context merely points to it.
        m_impl->jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (m_impl->jitStack)
            pcre2_jit_stack_assign(m_impl->context, nullptr, m_impl->jitStack);
    }
}

// Defaulted here, where Impl is complete: unique_ptr needs the full type to destroy it.
LinePattern::~LinePattern() = default;
LinePattern::LinePattern(LinePattern &&) noexcept = default;
LinePattern &LinePattern::operator=(LinePattern &&) noexcept = default;

bool LinePattern::isValid() const
{
    // m_impl is null in a moved-from object.
    return m_impl && m_impl->code != nullptr;
}

QString LinePattern::errorString() const
{
    return m_impl ? m_impl->error : QString();
}

quint32 LinePattern::matchLimitFor(qsizetype length)
{
    // Summed in 64 bits so that a huge length cannot wrap before the cap. 1000 characters give
    // 100000 + 64000 = 164000 steps; from 154688 characters on the cap of 10000000 holds.
    const quint64 limit = quint64(kBaseMatchLimit) + quint64(kMatchStepsPerChar) * quint64(std::max<qsizetype>(length, 0));
    return quint32(std::min<quint64>(limit, kMaxMatchLimit));
}

LinePattern::Outcome LinePattern::match(QStringView line)
{
    if (!isValid())
        return Outcome::noMatch;
    // An empty view may hold a null pointer; a real address with length 0 still lets "^$" match.
    static const char16_t empty[1] = {0};
    const auto *subject = line.isEmpty() ? empty : line.utf16();
    pcre2_set_match_limit(m_impl->context, matchLimitFor(line.size()));
    const int rc = pcre2_match(m_impl->code, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_SIZE(line.size()), 0, 0,
                               m_impl->data, m_impl->context);
    if (rc >= 0)
        return Outcome::match;
    if (isLimit(rc))
        return Outcome::tooComplex;
    return Outcome::noMatch; // no match, or text PCRE2 will not take as UTF-16
}

} // namespace kv
