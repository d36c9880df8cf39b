/*
 * Turns JSON values into text, integers and booleans without trusting their type. argString and
 * argInt look the member up, then pass it to jsonText or jsonInteger, which also work on a bare
 * value; argBool converts on its own. Arguments that are not an object give the fallback, as if
 * the member were missing.
 */
#include "core/client/tool_args.h"

#include <cmath>
#include <limits>

namespace kv {

std::string dumpJson(const ToolArgs &value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString jsonText(const ToolArgs &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return {};
    return QString::fromStdString(dumpJson(value));
}

QString argString(const ToolArgs &args, const char *key, const QString &fallback)
{
    if (!args.is_object())
        return fallback;
    const auto it = args.find(key);
    // An empty string is not missing: it is returned as it is, not replaced by the fallback.
    if (it == args.end() || it->is_null())
        return fallback;
    return jsonText(*it);
}

namespace {

std::optional<qint64> truncateDouble(double d)
{
    // NaN compares false with both bounds below, so it would reach the cast, which is undefined
    // for it.
    if (std::isnan(d))
        return std::nullopt;
    // Clamp as a double first: casting 1e300 to an integer is undefined.
    constexpr double lo = static_cast<double>(std::numeric_limits<qint64>::min());
    // The largest double that fits. The integer maximum itself would round up to 2^63 as a double,
    // one past the range.
    constexpr double hi = 9.2233720368547748e18; // just below 2^63
    if (d <= lo)
        return std::numeric_limits<qint64>::min();
    if (d >= hi)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(std::trunc(d));
}

} // namespace

std::optional<qint64> jsonInteger(const ToolArgs &value)
{
    if (value.is_number_integer()) {
        // is_number_integer holds for unsigned values too. Read as signed, 18446744073709551615
        // would turn into -1; here it is clamped to 9223372036854775807.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                ? std::numeric_limits<qint64>::max()
                : static_cast<qint64>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float())
        return truncateDouble(value.get<double>());
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        bool ok = false;
        // Whole numbers go first because a double loses digits above 2^53: "9007199254740993"
        // stays exact. "2.9" fails here and becomes 2 through the double.
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            return n;
        const double d = text.toDouble(&ok);
        if (ok)
            return truncateDouble(d);
    }
    return std::nullopt;
}

qint64 argInt(const ToolArgs &args, const char *key, qint64 fallback)
{
    if (!args.is_object())
        return fallback;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return fallback;
    return jsonInteger(*it).value_or(fallback);
}

std::optional<QString> controlCharacterRefusal(const ToolArgs &args, const QStringList &keys)
{
    for (const QString &key : keys) {
        const QString text = argString(args, key.toUtf8().constData());
        for (const QChar c : text) {
            // The first hit ends the search. A newline is 10, so "a" in base 16, reported as
            // U+000A.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return key + QStringLiteral(" must not contain control characters (found U+")
                    + QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0') + u')';
        }
    }
    return std::nullopt;
}

bool argBool(const ToolArgs &args, const char *key, bool fallback)
{
    if (!args.is_object())
        return fallback;
    const auto it = args.find(key);
    if (it == args.end())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    // The match is exact: "True", 1 and null give the fallback.
    if (it->is_string()) {
        const auto s = it->get<std::string>();
        if (s == "true")
            return true;
        if (s == "false")
            return false;
    }
    return fallback;
}

} // namespace kv
