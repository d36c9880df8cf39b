/*
 * Turns typed requests into method channel calls and checks the replies before handing them on as
 * C++ values. Requests go through call, which makes an unanswered one an empty optional and an
 * error reply a NativeException. A reply of the wrong type raises NativeTypeError, so callers can
 * tell a missing host, a failed request and a malformed answer apart. The updater's map is the
 * exception: its fields are read leniently and fall back to defaults.
 */
#include "core/platform/native_bridge.h"

#include <QMetaType>

#include <cmath>

namespace kv {

// The base class is initialised before the members, so what() has its UTF-8 copy before message is
// moved away.
NativeException::NativeException(QString code, QString message)
    : std::runtime_error(message.toStdString())
    , m_code(std::move(code))
    , m_message(std::move(message))
{
}

NativeTypeError::NativeTypeError(const QString &what)
    : std::runtime_error(what.toStdString())
{
}

namespace {

// The reply's value, or nothing when no host answered it.
QCoro::Task<std::optional<QVariant>> call(MethodChannel *channel, QString method, QVariant arguments)
{
    // The channel is used through a plain pointer and must outlive the wait.
    const MethodReply reply = co_await channel->invokeMethod(std::move(method), std::move(arguments));
    if (reply.isNotImplemented())
        co_return std::nullopt;
    if (reply.isError())
        throw NativeException(reply.code, reply.message);
    co_return reply.value;
}

bool isNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// The stored type, not what it could convert to. QVariant would turn the number 5 into "5" without
// complaint, and the checks here are meant to catch that.
int typeOf(const QVariant &v)
{
    return v.metaType().id();
}

// Builds messages such as "extractText: expected a string, got int". Being noreturn, it lets
// callers go on as if the check had passed.
[[noreturn]] void wrongType(const QString &method, const QString &expected, const QVariant &got)
{
    throw NativeTypeError(QStringLiteral("%1: expected %2, got %3")
                              .arg(method, expected, QString::fromLatin1(got.metaType().name())));
}

// Null means "no value" and is accepted; any other type than a string throws.
std::optional<QString> optionalString(const QString &method, const QVariant &v)
{
    if (isNull(v))
        return std::nullopt;
    if (typeOf(v) != QMetaType::QString)
        wrongType(method, QStringLiteral("a string"), v);
    return v.toString();
}

bool isMap(const QVariant &v)
{
    return typeOf(v) == QMetaType::QVariantMap || typeOf(v) == QMetaType::QVariantHash;
}

bool isNumber(const QVariant &v)
{
    switch (typeOf(v)) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Accepts a ready string list or a generic list whose items are all strings. One item of another
// type rejects the whole list, so no partial result is returned.
QStringList stringList(const QString &method, const QVariant &v)
{
    if (typeOf(v) == QMetaType::QStringList)
        return v.toStringList();
    if (typeOf(v) != QMetaType::QVariantList)
        wrongType(method, QStringLiteral("a list of paths"), v);
    QStringList out;
    for (const QVariant &item : v.toList()) {
        if (typeOf(item) != QMetaType::QString)
            wrongType(method, QStringLiteral("a path"), item);
        out << item.toString();
    }
    return out;
}

QVariantMap pathArg(const QString &path)
{
    return {{QStringLiteral("path"), path}};
}

} // namespace

// The channel is borrowed, not owned: it must outlive the bridge and its pending calls.
NativeBridge::NativeBridge(MethodChannel &channel)
    : m_channel(&channel)
{
}

QCoro::Task<std::optional<QString>> NativeBridge::extractText(QString path)
{
    const QString method = QStringLiteral("extractText");
    const auto reply = co_await call(m_channel, method, pathArg(path));
    // Empty both when no host answered and when the host answered with null; the caller cannot
    // tell these apart.
    co_return reply ? optionalString(method, *reply) : std::nullopt;
}

QCoro::Task<PasteboardContent> NativeBridge::readPasteboard()
{
    const QString method = QStringLiteral("readPasteboard");
    const auto reply = co_await call(m_channel, method, QVariant());
    // No host and a null reply both read as an empty pasteboard.
    if (!reply || isNull(*reply))
        co_return PasteboardContent{};
    if (!isMap(*reply))
        wrongType(method, QStringLiteral("a map"), *reply);
    const QVariantMap map = reply->toMap();
    PasteboardContent content;
    // The two entries are independent: a missing or null one leaves its field at the default,
    // while one of the wrong type fails the whole read.
    const QVariant files = map.value(QStringLiteral("files"));
    if (!isNull(files))
        content.files = stringList(method, files);
    const QVariant image = map.value(QStringLiteral("image"));
    if (!isNull(image)) {
        if (typeOf(image) != QMetaType::QByteArray)
            wrongType(method, QStringLiteral("image bytes"), image);
        content.image = image.toByteArray();
    }
    co_return content;
}

QCoro::Task<std::optional<QString>> NativeBridge::createBookmark(QString path)
{
    const QString method = QStringLiteral("createBookmark");
    const auto reply = co_await call(m_channel, method, pathArg(path));
    co_return reply ? optionalString(method, *reply) : std::nullopt;
}

QCoro::Task<std::optional<QString>> NativeBridge::resolveBookmark(QString bookmark)
{
    const QString method = QStringLiteral("resolveBookmark");
    const QVariantMap args{{QStringLiteral("bookmark"), bookmark}};
    const auto reply = co_await call(m_channel, method, args);
    if (!reply || isNull(*reply))
        co_return std::nullopt;
    if (!isMap(*reply))
        wrongType(method, QStringLiteral("a map"), *reply);
    // A map without "path", or with a null one, gives an empty result; a path that is not a string
    // throws.
    co_return optionalString(method, reply->toMap().value(QStringLiteral("path")));
}

QCoro::Task<bool> NativeBridge::downloadUbiquitousItem(QString path)
{
    const QString method = QStringLiteral("downloadUbiquitousItem");
    const auto reply = co_await call(m_channel, method, pathArg(path));
    // No answer counts as false, the same as a host that replies false.
    if (!reply || isNull(*reply))
        co_return false;
    if (typeOf(*reply) != QMetaType::Bool)
        wrongType(method, QStringLiteral("a flag"), *reply);
    co_return reply->toBool();
}

QCoro::Task<std::optional<UpdaterState>> NativeBridge::updaterState()
{
    const QString method = QStringLiteral("updates.state");
    const auto reply = co_await call(m_channel, method, QVariant());
    if (!reply || isNull(*reply))
        co_return std::nullopt;
    if (!isMap(*reply))
        wrongType(method, QStringLiteral("a map"), *reply);
    co_return updaterStateFromMap(reply->toMap());
}

// Reads the map without throwing, so one odd field does not lose the rest of the state.
UpdaterState NativeBridge::updaterStateFromMap(const QVariantMap &map)
{
    const auto flag = [&map](const char *key) {
        const QVariant v = map.value(QLatin1String(key));
        // Only a real boolean counts: the number 1 or the text "true" reads as false.
        return typeOf(v) == QMetaType::Bool && v.toBool();
    };
    const auto text = [&map](const char *key) {
        const QVariant v = map.value(QLatin1String(key));
        // Unlike the flags, text is converted, so a build sent as the number 42 becomes "42".
        return isNull(v) ? QString() : v.toString();
    };
    UpdaterState state;
    state.automatic = flag("automatic");
    state.asked = flag("asked");
    state.canCheck = flag("canCheck");
    state.version = text("version");
    state.build = text("build");
    state.feedHost = text("feedHost");
    const QVariant last = map.value(QStringLiteral("lastCheck"));
    if (isNumber(last)) {
        // The value is in seconds since the epoch, possibly fractional: 1.25 becomes 1250 ms.
        const double ms = std::round(last.toDouble() * 1000.0);
        // NaN and infinity have no integer value and converting them is undefined, so lastCheck
        // stays unset.
        if (std::isfinite(ms))
            state.lastCheck = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::LocalTime);
    }
    return state;
}

QCoro::Task<void> NativeBridge::checkForUpdates()
{
    // The reply's value is dropped. Without a host this does nothing, but an error reply still
    // throws; the other requests without a result behave the same.
    co_await call(m_channel, QStringLiteral("updates.check"), QVariant());
}

QCoro::Task<void> NativeBridge::setAutomaticUpdateChecks(bool enabled)
{
    const QVariantMap args{{QStringLiteral("enabled"), enabled}};
    co_await call(m_channel, QStringLiteral("updates.setAutomatic"), args);
}

QCoro::Task<void> NativeBridge::setLightDockIcon(bool light)
{
    const QVariantMap args{{QStringLiteral("light"), light}};
    co_await call(m_channel, QStringLiteral("appIcon.setLight"), args);
}

QCoro::Task<void> NativeBridge::openPath(QString path)
{
    co_await call(m_channel, QStringLiteral("openPath"), pathArg(path));
}

QCoro::Task<void> NativeBridge::revealInFinder(QString path)
{
    co_await call(m_channel, QStringLiteral("revealInFinder"), pathArg(path));
}

// The bridge is built without arguments, so it talks over its default channel.
const Provider<std::shared_ptr<NativeBridge>> nativeBridgeProvider{
    [](Ref) { return std::make_shared<NativeBridge>(); }, QStringLiteral("nativeBridgeProvider")};

} // namespace kv
