#pragma once
#include "core/platform/method_channel.h"

#include <QString>
#include <QVariant>

namespace kv::host {

// The host's side of the "korvane/native" channel. Used through static members only.
class NativeBridge {
public:
    NativeBridge() = delete;

    // Installs the handler on the given channel. Called once at start-up.
    static void registerWith(MethodChannel &channel);

    // Answers one call. Every method but extractText answers without waiting on other threads.
    [[nodiscard]] static QCoro::Task<MethodReply> handle(QString method, QVariant arguments);
};

} // namespace kv::host
