/*
 * Turns JSON answers of the control API into plain value records. The anonymous helpers each fix
 * one rule for an entry of the wrong type: take a default, skip it, or throw through wrong(). Each
 * fromJson picks the helper that suits its entry, and nested records are read by passing their own
 * fromJson to record, recordList or recordMap. A read cast to void keeps no value, yet where its
 * helper throws on a wrong type it still fails the whole record. Nothing is shared between calls,
 * so a failed read leaves no partial state behind.
 */
#include "companion/control_records.h"

#include "core/client/wire_json.h"

#include <cmath>
#include <limits>

namespace kv {

namespace {

using Json = ControlJson;

// The entry, or nullptr when it is absent or null.
const Json *entry(const Json &object, const char *key)
{
    // A list or a plain value in place of an object reads as an object without entries, so the
    // callers fall back to their defaults instead of failing.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into the caller's JSON: valid only while that object lives unchanged.
    return &*it;
}

// Being noreturn lets optionalInteger end on this call without a return value.
[[noreturn]] void wrong(const char *key, const char *expected)
{
    throw FormatError(std::string("\"") + key + "\" is not " + expected);
}

// text: a string as it is, a number or flag in its usual form.
QString text(const Json &object, const char *key, const QString &fallback)
{
    const Json *v = entry(object, key);
    return v ? wire::text(*v) : fallback;
}

// optional text: only a string or nothing.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *v = entry(object, key);
    if (!v)
        return std::nullopt;
    // Null has already been taken as absent, so {"model": null} gives nothing while {"model": 5}
    // throws.
    if (!v->is_string())
        wrong(key, "a string");
    return QString::fromStdString(v->get_ref<const std::string &>());
}

// integer: a number, any fraction dropped toward zero.
std::optional<qint64> optionalInteger(const Json &object, const char *key)
{
    const Json *v = entry(object, key);
    if (!v)
        return std::nullopt;
    // A number past what the value can hold is unknown, never a wrapped or clamped figure.
    if (v->is_number_unsigned())
        return v->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()) ? std::optional<qint64>(qint64(v->get<quint64>()))
                                                                              : std::nullopt;
    // This test is also true for unsigned numbers, so it must stay after the unsigned branch: 2^63
    // would otherwise turn into a negative figure.
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_float()) {
        // 3.9 becomes 3 and -3.9 becomes -3.
        const double d = std::trunc(v->get<double>());
        // 2^63 is the first double past the range.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        // Converting a double outside the range is undefined in C++, so the check has to come
        // first. -2^63 itself fits, hence the strict comparison at the lower end.
        return static_cast<qint64>(d);
    }
    // Strings and booleans end here too: "12" in quotes is not accepted as 12.
    wrong(key, "a number");
}

// The fallback also replaces a number outside the range, but an entry that is no number still
// throws.
qint64 integer(const Json &object, const char *key, qint64 fallback)
{
    return optionalInteger(object, key).value_or(fallback);
}

// flag: only the literal true.
bool flag(const Json &object, const char *key)
{
    // Never throws: 1, "true" and null all read as false.
    const Json *v = entry(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

QStringList textList(const Json &object, const char *key)
{
    const Json *v = entry(object, key);
    if (!v)
        return {};
    // Only the entry itself must be a list; its items may be of mixed types, since each is turned
    // into text.
    if (!v->is_array())
        wrong(key, "a list");
    QStringList out;
    for (const Json &item : *v)
        out << wire::text(item);
    return out;
}

// record: read only when the entry is an object.
template <class R, class Read>
std::optional<R> record(const Json &object, const char *key, Read read)
{
    // An entry of another type counts as absent here, unlike in objectOrEmpty. An error thrown
    // while reading the object itself still reaches the caller.
    const Json *v = entry(object, key);
    if (!v || !v->is_object())
        return std::nullopt;
    return read(*v);
}

// list of records: the items that are objects.
template <class R, class Read>
QList<R> recordList(const Json &object, const char *key, Read read)
{
    const Json *v = entry(object, key);
    if (!v)
        return {};
    if (!v->is_array())
        wrong(key, "a list");
    QList<R> out;
    // Other items are skipped without an error: [{...}, 5, null] gives one record.
    for (const Json &item : *v) {
        if (item.is_object())
            out << read(item);
    }
    return out;
}

// map of records: the members that are objects, each read with its key.
template <class Read>
void recordMap(const Json &object, const char *key, Read read)
{
    const Json *v = entry(object, key);
    if (!v || !v->is_object())
        return;
    // ControlJson is an ordered_json, so the members come in the order of the answer; a sorting
    // JSON type would lose it.
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_object())
            read(QString::fromStdString(it.key()), *it);
    }
}

// An object entry or an empty object; any other type fails.
Json objectOrEmpty(const Json &object, const char *key)
{
    const Json *v = entry(object, key);
    if (!v)
        return Json::object();
    if (!v->is_object())
        wrong(key, "an object");
    return *v;
}

} // namespace

ServerModelFile ServerModelFile::fromJson(const Json &json)
{
    ServerModelFile f;
    f.id = text(json, "id", QString());
    f.size = integer(json, "size", 0);
    (void)text(json, "path", QString());
    return f;
}

// The key is stored as received, so an engine unknown to this version still gets a record, with
// the key as its title if none is sent.
ServerEngineStatus ServerEngineStatus::fromJson(const QString &key, const Json &json)
{
    ServerEngineStatus e;
    e.key = key;
    e.title = text(json, "title", key);
    e.installed = flag(json, "installed");
    e.running = flag(json, "running");
    e.healthy = flag(json, "healthy");
    e.detail = text(json, "detail", QString());
    e.url = text(json, "url", QString());
    e.model = optionalText(json, "model");
    e.flags = textList(json, "flags");
    // The three reads that follow keep nothing but still check types: a "port" sent as a string
    // fails the status as a whole.
    e.models = recordList<ServerModelFile>(json, "models", &ServerModelFile::fromJson);
    (void)optionalInteger(json, "port");
    (void)optionalInteger(json, "pid");
    (void)optionalInteger(json, "contextSize");
    return e;
}

ServerTailscale ServerTailscale::fromJson(const Json &json)
{
    ServerTailscale t;
    t.online = flag(json, "online");
    t.ssh = flag(json, "ssh");
    (void)optionalText(json, "host");
    (void)optionalText(json, "ip");
    (void)optionalText(json, "user");
    return t;
}

PairedClient PairedClient::fromJson(const Json &json)
{
    PairedClient c;
    c.name = text(json, "name", QString());
    c.pairedAt = optionalText(json, "pairedAt");
    c.tailnetUser = optionalText(json, "tailnetUser");
    (void)optionalText(json, "lastSeen");
    return c;
}

ServerMemoryLimit ServerMemoryLimit::fromJson(const Json &json, bool restartAdvice)
{
    ServerMemoryLimit l;
    l.currentMb = integer(json, "currentMb", 0);
    l.effectiveMb = optionalInteger(json, "effectiveMb");
    l.automatic = flag(json, "automatic");
    l.recommendedMb = integer(json, "recommendedMb", 0);
    l.recommendedSharedMb = integer(json, "recommendedSharedMb", 0);
    l.minMb = integer(json, "minMb", 0);
    l.maxMb = integer(json, "maxMb", 0);
    l.lowBelowMb = optionalInteger(json, "lowBelowMb");
    l.highAboveMb = optionalInteger(json, "highAboveMb");
    l.highAboveSharedMb = optionalInteger(json, "highAboveSharedMb");
    const Json *canSet = entry(json, "canSet");
    // The reverse of flag(): only a literal false forbids setting. A missing entry, null or a
    // value of another type leaves it allowed.
    l.canSet = !(canSet && canSet->is_boolean() && !canSet->get<bool>());
    // A reason made only of white space counts as none.
    if (auto reason = optionalText(json, "cannotSetReason"); reason && !reason->trimmed().isEmpty())
        l.cannotSetReason = reason->trimmed();
    l.restartAdvised = restartAdvice || flag(json, "restartAdvised");
    return l;
}

// The limit is lowBelowMb, lowered to recommendedMb when that is smaller, so the recommended value
// is never called low. With lowBelowMb 8000 and recommendedMb 6000, 6000 is fine and 5999 is too
// low.
bool ServerMemoryLimit::tooLow(qint64 mb) const
{
    if (!lowBelowMb)
        return false;
    qint64 b = *lowBelowMb;
    // Zero is also what a missing figure reads as, so it can't be judged and never counts as low.
    if (b <= 0 || mb <= 0)
        return false;
    if (recommendedMb > 0 && recommendedMb < b)
        b = recommendedMb;
    return mb < b;
}

companion::ServerMemory companion::ServerMemory::fromJson(const Json &json)
{
    companion::ServerMemory m;
    m.total = integer(json, "total", 0);
    m.used = integer(json, "used", 0);
    m.wired = integer(json, "wired", 0);
    m.wiredLimitMb = optionalInteger(json, "wiredLimitMb");
    // The advice may stand beside the limit or inside it. ServerMemoryLimit::fromJson sees only
    // the inner object, so the outer flag is handed in and either one is enough.
    const bool advice = flag(json, "restartAdvised");
    m.limit = record<ServerMemoryLimit>(json, "limit", [advice](const Json &l) { return ServerMemoryLimit::fromJson(l, advice); });
    (void)optionalInteger(json, "free");
    return m;
}

ServerStatus ServerStatus::fromJson(const Json &json)
{
    ServerStatus s;
    s.version = text(json, "version", QString());
    s.keyVersion = integer(json, "keyVersion", 1);
    s.macos = optionalText(json, "macos");
    s.uptime = optionalInteger(json, "uptime");
    s.memory = record<companion::ServerMemory>(json, "memory", &companion::ServerMemory::fromJson);
    // Stricter than "memory" above: a "disk" of another type throws, while a missing one gives 0
    // free.
    const Json disk = objectOrEmpty(json, "disk");
    s.diskFree = integer(disk, "free", 0);
    (void)optionalInteger(disk, "total");
    s.tailscale = record<ServerTailscale>(json, "tailscale", &ServerTailscale::fromJson);
    s.paired = recordList<PairedClient>(json, "paired", &PairedClient::fromJson);
    recordMap(json, "engines", [&s](const QString &key, const Json &e) { s.engines << ServerEngineStatus::fromJson(key, e); });
    (void)optionalText(json, "host");
    (void)optionalInteger(json, "wiredLimitMb");
    (void)optionalText(json, "time");
    return s;
}

// Unknown never matches, because different unrecognised keys all map to it. The pointer leads into
// engines and is invalid once that list changes or the status is gone.
const ServerEngineStatus *ServerStatus::engine(ServerEngine engine) const
{
    for (const ServerEngineStatus &e : engines) {
        if (e.engine() == engine && engine != ServerEngine::Unknown)
            return &e;
    }
    return nullptr;
}

EngineBundle EngineBundle::fromJson(const QString &engineKey, const Json &json)
{
    EngineBundle e;
    e.title = text(json, "title", engineKey);
    e.enabled = flag(json, "enabled");
    e.url = text(json, "url", QString());
    e.key = optionalText(json, "key");
    e.model = optionalText(json, "model");
    (void)optionalInteger(json, "port");
    (void)textList(json, "flags");
    return e;
}

PairBundle PairBundle::fromJson(const Json &json)
{
    PairBundle b;
    // Without a "server" object the bundle is still read, with the name "Server", key version 1
    // and an empty host.
    const Json server = objectOrEmpty(json, "server");
    b.name = text(server, "name", QStringLiteral("Server"));
    b.host = text(server, "host", QString());
    b.user = optionalText(server, "user");
    b.version = text(server, "version", QString());
    b.keyVersion = integer(server, "keyVersion", 1);
    b.controlUrl = text(server, "controlUrl", QString());
    recordMap(json, "engines", [&b](const QString &key, const Json &e) { b.engines.append({key, EngineBundle::fromJson(key, e)}); });
    // Absence is no error here, as only pairing demands a token; pairWith checks for it.
    b.token = optionalText(json, "token");
    (void)textList(json, "rotated");
    return b;
}

// Same rule as ServerStatus::engine: the first match, never for Unknown, as a pointer into this
// bundle.
const EngineBundle *PairBundle::engine(ServerEngine engine) const
{
    for (const auto &[k, e] : engines) {
        if (engine != ServerEngine::Unknown && fromWord<ServerEngine>(k) == engine)
            return &e;
    }
    return nullptr;
}

PairingCode PairingCode::fromJson(const Json &json)
{
    PairingCode c;
    c.code = text(json, "code", QString());
    (void)optionalText(json, "expiresAt");
    (void)optionalInteger(json, "ttl");
    return c;
}

// Error is looked at first, then result, then line, so an event carrying both an error and a
// result counts as failed. A null entry is passed over.
ServerEvent ServerEvent::fromJson(const Json &json)
{
    if (const Json *error = entry(json, "error"))
        return ofError(wire::text(*error));
    if (const Json *result = entry(json, "result")) {
        ServerEvent e;
        // Keeps the result an object for its readers: a bare 5 becomes {"value": 5}.
        e.result = result->is_object() ? *result : Json{{"value", *result}};
        return e;
    }
    // An event with none of the three becomes an empty line, which doesn't end the stream.
    return ofLine(text(json, "line", QString()));
}

ServerEvent ServerEvent::ofLine(QString line)
{
    ServerEvent e;
    e.line = std::move(line);
    return e;
}

// Even an empty text makes ends() true, since only the presence of the error counts.
ServerEvent ServerEvent::ofError(QString error)
{
    ServerEvent e;
    e.error = std::move(error);
    return e;
}

} // namespace kv
