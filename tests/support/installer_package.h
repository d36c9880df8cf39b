#pragma once
#include <QByteArray>

namespace kv::test {

// A stand-in installer archive (tar.gz) holding mini/install.sh and mini/korvaneServer. The script
// prints each argument as "arg:<value>", a note on standard error, the pairing-code line
// "  amber-bison-cedar-delta-ember-fjord  " when printCode, then exits with exitCode.
// filler adds that many incompressible bytes.
[[nodiscard]] QByteArray installerPackage(int exitCode = 0, bool printCode = true, qsizetype filler = 0);

// Its signature file: a version, a signature and the archive's lower-case SHA-256.
[[nodiscard]] QByteArray installerSignature(const QByteArray &archive);

} // namespace kv::test
