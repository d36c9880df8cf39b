/*
 * Loads modules at run time and reads /proc/self/maps to see which shared libraries they bring
 * into the process. The first test has to stay first, because the mappings belong to the whole
 * process and a library loaded by a later test would make it fail. Two tests then check that a
 * missing module or entry gives a null address and an error that names it, and the data-driven
 * test loads real modules and looks for the library of each.
 */
#include "core/formats/zip_module.h"
#include "core/platform/module_loader.h"
#include "features/chat/transcript/highlight_script.h"
#include "pdf_text.h"
#include "tools/db/db_connection.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace kv;

namespace {

// The libraries only a module brings: none of them may come with the program's own libraries.
const QStringList kHeavyLibraries{QStringLiteral("/libpq.so"), QStringLiteral("/libmariadb.so"),
                                  QStringLiteral("/libpoppler"), QStringLiteral("/libnss3.so"),
                                  QStringLiteral("/libQt6Qml.so"), QStringLiteral("/libzip.so"),
                                  QStringLiteral("/libcrypto.so")};

// An unreadable maps file is reported as a list entry, so the check for an empty list fails
// instead of passing without having looked. Names are matched as substrings of the whole text:
// "/libpq.so" also finds "/libpq.so.5", and "/libpoppler" finds a file with any ending after it.
QStringList mappedHeavyLibraries()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read /proc/self/maps")};
    const QString text = QString::fromLatin1(maps.readAll());
    QStringList found;
    for (const QString &library : kHeavyLibraries)
        if (text.contains(library))
            found << library;
    return found;
}

} // namespace

class TestModuleLoader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs first: this program links every library of the application (and the host), as the
    // korvane program does, and nothing has asked for a module yet.
    void programLibrariesBringNoModuleLibrary()
    {
        const QStringList mapped = mappedHeavyLibraries();
        QVERIFY2(mapped.isEmpty(), qPrintable(mapped.join(QLatin1Char(' '))));
    }

    void folderHoldsTheLibraries()
    {
        QVERIFY(QFileInfo(moduleFolder() + QStringLiteral("/libkorvane-app.so")).isFile());
    }

    void missingModuleIsAnError()
    {
        const ModuleEntry entry = loadModuleEntry("korvane-no-such-module", "kv_entry");
        QCOMPARE(entry.address, nullptr);
        // The caller gives the bare module name, but the error has to show the file name built
        // from it, with "lib" in front and ".so" behind.
        QVERIFY2(entry.error.contains(QLatin1String("libkorvane-no-such-module.so")), qPrintable(entry.error));
    }

    void missingEntryIsAnError()
    {
        const ModuleEntry entry = loadModuleEntry(kPostgresModule, "kv_no_such_entry");
        QCOMPARE(entry.address, nullptr);
        QVERIFY2(entry.error.contains(QLatin1String("kv_no_such_entry")), qPrintable(entry.error));
    }

    void modulesLoadWithTheirLibraries_data()
    {
        QTest::addColumn<QByteArray>("module");
        QTest::addColumn<QByteArray>("entry");
        // Each value must repeat an entry of kHeavyLibraries letter for letter:
        // mappedHeavyLibraries returns those entries, not the mapped file names, and the test
        // looks for an equal string.
        QTest::addColumn<QString>("library");
        QTest::newRow("postgres") << QByteArray(kPostgresModule) << QByteArray(kPostgresOpenEntry)
                                  << QStringLiteral("/libpq.so");
        QTest::newRow("mysql") << QByteArray(kMySqlModule) << QByteArray(kMySqlOpenEntry)
                               << QStringLiteral("/libmariadb.so");
        QTest::newRow("pdf") << QByteArray(host::kPdfTextModule) << QByteArray(host::kPdfTextEntry)
                             << QStringLiteral("/libpoppler");
        QTest::newRow("highlight") << QByteArray(kHighlightScriptModule) << QByteArray(kHighlightScriptEntry)
                                   << QStringLiteral("/libQt6Qml.so");
        QTest::newRow("zip") << QByteArray(kZipModule) << QByteArray(kZipEntry) << QStringLiteral("/libzip.so");
    }

    void modulesLoadWithTheirLibraries()
    {
        QFETCH(QByteArray, module);
        QFETCH(QByteArray, entry);
        QFETCH(QString, library);
        const ModuleEntry first = loadModuleEntry(module.constData(), entry.constData());
        QVERIFY2(first.address, qPrintable(first.error));
        QVERIFY(mappedHeavyLibraries().contains(library));
        // Loaded once: asking again finds the same entry.
        QCOMPARE(loadModuleEntry(module.constData(), entry.constData()).address, first.address);
    }
};

QTEST_GUILESS_MAIN(TestModuleLoader)
#include "tst_module_loader.moc"
