#pragma once
#include "core/providers/providers.h"

namespace kv {

// The data of an asynchronous provider, read from outside any build (so nothing starts watching
// it): waits while it loads, throws its error.
template <class P>
QCoro::Task<typename P::Data> awaitProvider(P provider)
{
    for (;;) {
        auto value = provider.read();
        if (!value.isLoading())
            co_return value.requireValue();
        co_await detail::NextChange(provider.node());
    }
}

} // namespace kv
