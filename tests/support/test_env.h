#pragma once
#include <QString>

namespace kv::test {

// Points HOME and the XDG folders at a fresh temporary folder for this test process,
// so that tests running side by side never share a data folder or keyring settings file.
void isolateHome();

// npm started by this test process installs only from the cache scripts/install-deps.sh filled
// (.cache/npm of the source tree) and never asks a registry.
void offlineNpm();

// A committed test fixture, under tests/fixtures.
QString dataPath(const QString &relative);

} // namespace kv::test
