/*
 * Passes a method call to the handler installed on a named channel and awaits its reply. Channels
 * live in one static table that has no lock, so calls to named must not overlap across threads.
 */
#include "core/platform/method_channel.h"

#include <QHash>
#include <memory>

namespace kv {

MethodReply MethodReply::success(QVariant value)
{
    MethodReply r;
    r.kind = Kind::Success;
    r.value = std::move(value);
    return r;
}

MethodReply MethodReply::error(QString code, QString message)
{
    MethodReply r;
    r.kind = Kind::Error;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
}

MethodReply MethodReply::notImplemented()
{
    // A default reply already has the kind NotImplemented.
    return MethodReply{};
}

MethodChannel::MethodChannel(QString name)
    : m_name(std::move(name))
{
}

MethodChannel &MethodChannel::named(const QString &name)
{
    static QHash<QString, std::shared_ptr<MethodChannel>> channels;
    // The table may move its slots as it grows, but the channel behind the shared_ptr stays put,
    // so returned references remain valid.
    auto &slot = channels[name];
    if (!slot)
        slot = std::make_shared<MethodChannel>(name);
    return *slot;
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    m_handler = std::move(handler);
}

QCoro::Task<MethodReply> MethodChannel::invokeMethod(QString method, QVariant arguments)
{
    if (!m_handler)
        co_return MethodReply::notImplemented();
    // Copy the handler so that replacing it while a call waits cannot destroy the running one.
    Handler handler = m_handler;
    co_return co_await handler(std::move(method), std::move(arguments));
}

} // namespace kv
