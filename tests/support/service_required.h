#pragma once
#include <QByteArray>
#include <QtTest>

namespace kv::test {

// CI is set (to anything but "", "false" or "0").
[[nodiscard]] bool inCi();

// Why a service of scripts/test-env.sh is missing, with the end of its log
// ($KV_TEST_ROOT/logs/<service>.log) when there is one.
[[nodiscard]] QByteArray missingServiceReport(const char *service, const char *why);

} // namespace kv::test

// A test that needs a service of the test environment (xvfb, dbus, keyring, postgres, mariadb, sshd,
// docker): skipped where the service is missing, but failed with the service's log under CI, where a
// missing service is a broken setup that a skip would hide.
#define KV_REQUIRE_SERVICE(available, service, why)                                                                    \
    do {                                                                                                               \
        if (!(available)) {                                                                                            \
            if (kv::test::inCi())                                                                                      \
                QFAIL(kv::test::missingServiceReport(service, why).constData());                                       \
            QSKIP(why);                                                                                                \
        }                                                                                                              \
    } while (false)
