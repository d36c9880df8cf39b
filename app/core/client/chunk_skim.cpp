#include "core/client/chunk_skim.h"

#include <QAnyStringView>
#include <QVarLengthArray>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint hexValue(const char *p)
{
    uint v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        v = v * 16 + uint(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

void appendUtf8(QByteArray &out, uint cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The first byte from p on that ends a run of plain string bytes: a quote, a backslash or a control
// character (end when there is none). Sixteen bytes at a time: most of a chunk is string text.
const char *plainRunEnd(const char *p, const char *end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return p + __builtin_ctz(uint(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && uchar(*p) >= 0x20)
        ++p;
    return p;
}

// A validating reader over one JSON text; every method returns false on anything it does not take.
class Reader {
public:
    explicit Reader(QByteArrayView text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    void ws()
    {
        // Compact JSON, the common case, has no whitespace between tokens.
        if (m_p < m_end && uchar(*m_p) > ' ')
            return;
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    bool eat(char c)
    {
        ws();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    char peek()
    {
        ws();
        return m_p < m_end ? *m_p : '\0';
    }
    bool atEnd()
    {
        ws();
        return m_p == m_end;
    }

    // A string's raw bytes between its quotes; escaped tells whether it holds escapes.
    bool rawString(QByteArrayView &raw, bool &escaped)
    {
        if (peek() != '"')
            return false;
        const char *start = ++m_p;
        escaped = false;
        while (m_p < m_end) {
            m_p = plainRunEnd(m_p, m_end);
            if (m_p == m_end)
                break;
            const auto c = uchar(*m_p);
            if (c == '"') {
                raw = QByteArrayView(start, m_p - start);
                ++m_p;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                escaped = true;
                if (++m_p >= m_end)
                    return false;
                if (*m_p == 'u') {
                    // Surrogates only in pairs, as the full parser insists.
                    if (!hexEscape(m_p))
                        return false;
                    const uint cp = hexValue(m_p + 1);
                    m_p += 5;
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (m_end - m_p < 6 || m_p[0] != '\\' || !hexEscape(m_p + 1))
                            return false;
                        const uint low = hexValue(m_p + 2);
                        if (low < 0xDC00 || low > 0xDFFF)
                            return false;
                        m_p += 6;
                    }
                    continue;
                }
                if (*m_p == '\0' || !std::strchr("\"\\/bfnrt", *m_p))
                    return false;
            }
            ++m_p;
        }
        return false;
    }

    bool string(QString &out, const QString *known = nullptr)
    {
        QByteArrayView raw;
        bool escaped = false;
        if (!rawString(raw, escaped))
            return false;
        if (!escaped) {
            if (known && QAnyStringView::equal(QUtf8StringView(raw), *known))
                out = *known;
            else
                out = QString::fromUtf8(raw);
            return true;
        }
        out = unescape(raw);
        return true;
    }

    bool literal(const char *word)
    {
        const size_t n = std::strlen(word);
        ws();
        if (size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0)
            return false;
        m_p += n;
        return true;
    }

    bool number()
    {
        ws();
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p >= m_end)
            return false;
        if (*m_p == '0')
            ++m_p;
        else if (!digits())
            return false;
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (!digits())
                return false;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!digits())
                return false;
        }
        return true;
    }

    // Any one value, checked but not kept. Nesting is followed with a stack of its own, so deep
    // input cannot exhaust the call stack.
    bool skipValue()
    {
        QVarLengthArray<char, 32> open; // the closers still due
        for (;;) {
            // A value.
            const char c = peek();
            if (c == '{') {
                ++m_p;
                if (eat('}')) {
                    // empty object: a complete value
                } else {
                    open.append('}');
                    if (!key())
                        return false;
                    continue;
                }
            } else if (c == '[') {
                ++m_p;
                if (!eat(']')) {
                    open.append(']');
                    continue;
                }
            } else if (c == '"') {
                QByteArrayView raw;
                bool escaped = false;
                if (!rawString(raw, escaped))
                    return false;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null"))
                    return false;
            } else if (!number()) {
                return false;
            }
            // After a value: close what ends here, then go on with the next member or element.
            for (;;) {
                if (open.isEmpty())
                    return true;
                if (eat(',')) {
                    if (open.back() == '}' && !key())
                        return false;
                    break;
                }
                if (!eat(open.back()))
                    return false;
                open.pop_back();
            }
        }
    }

    // A member name and its colon, inside an object being skipped.
    bool key()
    {
        QByteArrayView raw;
        bool escaped = false;
        return rawString(raw, escaped) && eat(':');
    }

private:
    const char *m_p;
    const char *m_end;

    // "uXXXX" at p, within the text.
    bool hexEscape(const char *p) const
    {
        return m_end - p >= 5 && p[0] == 'u' && isHex(p[1]) && isHex(p[2]) && isHex(p[3]) && isHex(p[4]);
    }

    bool digits()
    {
        const char *start = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        return m_p > start;
    }

    // Decodes the escapes of a string rawString() has already checked.
    static QString unescape(QByteArrayView raw)
    {
        QByteArray utf8;
        utf8.reserve(raw.size());
        const char *p = raw.data();
        const char *end = p + raw.size();
        while (p < end) {
            const char *slash = static_cast<const char *>(std::memchr(p, '\\', size_t(end - p)));
            if (!slash) {
                utf8.append(p, end - p);
                break;
            }
            utf8.append(p, slash - p);
            const char e = slash[1];
            p = slash + 2;
            switch (e) {
            case 'b': utf8 += '\b'; break;
            case 'f': utf8 += '\f'; break;
            case 'n': utf8 += '\n'; break;
            case 'r': utf8 += '\r'; break;
            case 't': utf8 += '\t'; break;
            case 'u': {
                uint cp = hexValue(p);
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) { // a checked pair
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hexValue(p + 2) - 0xDC00);
                    p += 6;
                }
                appendUtf8(utf8, cp);
                break;
            }
            default: // '"', '\\' and '/' stand for themselves
                utf8 += e;
            }
        }
        return QString::fromUtf8(utf8);
    }
};

// The names that matter, as bits for the repeated-key check.
enum Seen : uint {
    seenModel = 1,
    seenChoices = 2,
    seenError = 4,
    seenUsage = 8,
    seenTimings = 16,
    seenDelta = 32,
    seenFinish = 64,
    seenContent = 128,
    seenReasoningContent = 256,
    seenReasoning = 512,
    seenThinking = 1024,
};

// Whether a member name is the given word; the length is known at compile time, so the compare is
// inlined instead of a strlen and a library call per name.
template<size_t N>
bool is(QByteArrayView key, const char (&word)[N])
{
    return key.size() == qsizetype(N - 1) && std::memcmp(key.data(), word, N - 1) == 0;
}

bool firstTime(uint &seen, uint bit)
{
    if (seen & bit)
        return false;
    seen |= bit;
    return true;
}

// Runs member(key) for each member of an object; an escaped name is not taken.
template<typename Member>
bool forEachMember(Reader &r, Member member)
{
    if (!r.eat('{'))
        return false;
    if (r.eat('}'))
        return true;
    do {
        QByteArrayView key;
        bool escaped = false;
        if (!r.rawString(key, escaped) || escaped || !r.eat(':'))
            return false;
        if (!member(key))
            return false;
    } while (r.eat(','));
    return r.eat('}');
}

bool optionalString(Reader &r, std::optional<QString> &out, const QString *known = nullptr)
{
    if (r.peek() == 'n')
        return r.literal("null");
    QString s;
    if (!r.string(s, known))
        return false;
    out = std::move(s);
    return true;
}

bool delta(Reader &r, SkimmedChunk &out)
{
    uint seen = 0;
    return forEachMember(r, [&](QByteArrayView key) {
        QString *field = nullptr;
        uint bit = 0;
        if (is(key, "content")) {
            field = &out.content;
            bit = seenContent;
        } else if (is(key, "reasoning_content")) {
            field = &out.reasoningContent;
            bit = seenReasoningContent;
        } else if (is(key, "reasoning")) {
            field = &out.reasoning;
            bit = seenReasoning;
        } else if (is(key, "thinking")) {
            field = &out.thinking;
            bit = seenThinking;
        } else if (is(key, "tool_calls")) {
            return r.peek() != '[' && r.skipValue();
        }
        if (!field)
            return r.skipValue();
        if (!firstTime(seen, bit))
            return false;
        // Only a string counts; other values are passed over.
        return r.peek() == '"' ? r.string(*field) : r.skipValue();
    });
}

bool choice(Reader &r, SkimmedChunk &out)
{
    uint seen = 0;
    return forEachMember(r, [&](QByteArrayView key) {
        if (is(key, "delta"))
            return firstTime(seen, seenDelta) && r.peek() == '{' && delta(r, out);
        if (is(key, "finish_reason"))
            return firstTime(seen, seenFinish) && optionalString(r, out.finishReason);
        if (is(key, "message"))
            return false;
        return r.skipValue();
    });
}

} // namespace

std::optional<SkimmedChunk> skimChunk(QByteArrayView json, const QString *knownModel)
{
    Reader r(json);
    SkimmedChunk out;
    uint seen = 0;
    const bool ok = forEachMember(r, [&](QByteArrayView key) {
        if (is(key, "model"))
            return firstTime(seen, seenModel) && optionalString(r, out.model, knownModel);
        if (is(key, "choices")) {
            if (!firstTime(seen, seenChoices) || !r.eat('['))
                return false;
            if (r.eat(']'))
                return true;
            out.hasChoice = true;
            if (r.peek() != '{' || !choice(r, out))
                return false;
            while (r.eat(',')) {
                if (!r.skipValue())
                    return false;
            }
            return r.eat(']');
        }
        // These are read by the full parser; null is the same as missing.
        uint bit = 0;
        if (is(key, "error"))
            bit = seenError;
        else if (is(key, "usage"))
            bit = seenUsage;
        else if (is(key, "timings"))
            bit = seenTimings;
        if (bit)
            return firstTime(seen, bit) && r.literal("null");
        return r.skipValue();
    });
    if (!ok || !r.atEnd())
        return std::nullopt;
    return out;
}

} // namespace kv
