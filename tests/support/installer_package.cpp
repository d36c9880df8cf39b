/*
 * Builds a throwaway installer archive by writing scripts to a temporary folder and letting the
 * system's tar pack them. The signature text hashes the finished bytes, so it fits only the exact
 * array it was given.
 */
#include "installer_package.h"

#include "temp_dir.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

namespace kv::test {

namespace {

void executable(const TempDir &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir.write(name, script);
    // tar records these mode bits, so the scripts come out of the archive executable.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

} // namespace

QByteArray installerPackage(int exitCode, bool printCode, qsizetype filler)
{
    TempDir dir;
    QByteArray script = "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\necho 'note on stderr' >&2\n";
    if (printCode)
        script += "echo '  amber-bison-cedar-delta-ember-fjord  '\n";
    script += "exit " + QByteArray::number(exitCode) + "\n";
    executable(dir, QStringLiteral("mini/install.sh"), script);
    executable(dir, QStringLiteral("mini/korvaneServer"), "#!/bin/sh\n");
    if (filler > 0) {
        QByteArray bytes(filler, Qt::Uninitialized);
        // Random data keeps gzip from shrinking the archive. fillRange counts 32-bit words, so a
        // filler of 4096 takes 1024.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), filler / 4);
        dir.write(QStringLiteral("mini/filler.bin"), bytes);
    }
    QProcess tar;
    tar.setWorkingDirectory(dir.path());
    // "-" sends the archive to standard output, and the working directory makes its entries start
    // with mini/.
    tar.start(QStringLiteral("tar"), {QStringLiteral("czf"), QStringLiteral("-"), QStringLiteral("mini")});
    tar.waitForFinished(30000);
    return tar.readAllStandardOutput();
}

QByteArray installerSignature(const QByteArray &archive)
{
    return "{\"signature\":\"c2lnbmF0dXJl\",\"version\":\"0.9.9\",\"sha256\":\""
        + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "\"}";
}

} // namespace kv::test
