#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>

namespace kv {

// One answer on a method channel: a value, an error (code and message, never details),
// or "not implemented".
struct KV_APP_EXPORT MethodReply {
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;

    [[nodiscard]] static MethodReply success(QVariant value = {});
    [[nodiscard]] static MethodReply error(QString code, QString message);
    [[nodiscard]] static MethodReply notImplemented();

    [[nodiscard]] bool isSuccess() const { return kind == Kind::Success; }
    [[nodiscard]] bool isError() const { return kind == Kind::Error; }
    [[nodiscard]] bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

// The in-process channel between the App and the host: a method name plus QVariant arguments in,
// one MethodReply out, awaited as a task. Channels are process-wide and found by name.
class KV_APP_EXPORT MethodChannel {
public:
    using Handler = std::function<QCoro::Task<MethodReply>(QString method, QVariant arguments)>;

    // The channel with this name; created on first use, lives until exit.
    [[nodiscard]] static MethodChannel &named(const QString &name);

    [[nodiscard]] QString name() const { return m_name; }

    // Installs (or, with an empty handler, removes) the answering side.
    void setMethodCallHandler(Handler handler);
    [[nodiscard]] bool hasHandler() const { return static_cast<bool>(m_handler); }

    // Calls a method. Without a handler the reply is "not implemented".
    [[nodiscard]] QCoro::Task<MethodReply> invokeMethod(QString method, QVariant arguments = {});

    explicit MethodChannel(QString name);

private:
    QString m_name;
    Handler m_handler;
};

inline constexpr const char *kNativeChannelName = "korvane/native";

} // namespace kv
