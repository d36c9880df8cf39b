#pragma once
#include <QElapsedTimer>
#include <QTest>

namespace kv::test {

// The value of an asynchronous provider once it is no longer loading (ten seconds at most).
template<typename P>
auto settled(const P &provider)
{
    QElapsedTimer clock;
    clock.start();
    while (provider.read().isLoading() && clock.elapsed() < 10000)
        QTest::qWait(10);
    return provider.read();
}

} // namespace kv::test
