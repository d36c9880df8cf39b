/*
 * Reads typed values out of JSON and writes JSON as UTF-8 text. optText and nonEmptyString go
 * through member, which gives nullptr for anything but an object, so a wrong outer value looks
 * like a missing member. These lookups report a mismatch as none; wrongType serves callers that
 * want an exception instead.
 */
#include "core/client/wire_json.h"

namespace kv::wire {

QString text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The pointer leads into object itself, so it must not outlive it or be kept across changes to it.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> optText(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || v->is_null())
        return std::nullopt;
    return text(*v);
}

std::optional<QString> nonEmptyString(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || !v->is_string() || v->get_ref<const std::string &>().empty())
        return std::nullopt;
    return QString::fromStdString(v->get_ref<const std::string &>());
}

std::optional<qint64> integer(const Json &value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_unsigned())
        return qint64(std::min<quint64>(value.get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Only NaN differs from itself; it has no integer value.
        if (d != d)
            return std::nullopt;
        // The bound lies a little below 2^63, about 9.223e18, so what reaches the cast fits. The
        // price is that 9.21e18 already gives the maximum.
        if (d >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    return std::nullopt;
}

QStringList textList(const Json &value)
{
    QStringList out;
    if (value.is_array()) {
        // Elements are not filtered: [1,null,"a"] gives "1", "null" and "a".
        for (const Json &e : value)
            out.append(text(e));
    }
    return out;
}

QByteArray dump(const Json &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

void wrongType(const Json &value, const char *expected)
{
    throw FormatError(std::string("type must be ") + expected + ", but is " + value.type_name());
}

Json parse(const QByteArray &bytes)
{
    return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

} // namespace kv::wire
