#pragma once
#include <QTest>

namespace kv::test {

// The value of an asynchronous provider once it is no longer loading (ten seconds at most).
template<typename P>
auto settled(const P &provider)
{
    (void)QTest::qWaitFor([&provider] { return !provider.read().isLoading(); }, 10000);
    return provider.read();
}

} // namespace kv::test
