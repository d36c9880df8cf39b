/*
 * Checks the path of tool output from raw text to what is kept: OutputTrimmer cleans it and cuts
 * it to a cap, ToolLogStore writes text to a log file per call, and ToolSettings turns stored
 * strings into limits and choices. Cleaning is tested against fixed rows and against a slow
 * reference version on random text. Store tests run their coroutines through waitTask() and mostly
 * use a temporary root. initTestCase() has to come first, since the default log root depends on
 * the application name set there.
 */
#include "test_env.h"
#include "tools/output_trimmer.h"
#include "tools/tool_log_store.h"
#include "tools/tool_settings.h"
#include "wait_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

namespace {

QString readFile(const QString &path)
{
    // A file that can't be opened gives a visible marker, so a comparison fails with a clear value
    // instead of passing for an empty file.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// QCoro::waitFor never returns when the task throws: turn the failure into a value first.
QCoro::Task<QString> failureOf(ToolLogStore store)
{
    try {
        (void)co_await store.write(QStringLiteral("c"), QStringLiteral("i"), QStringLiteral("t"));
    } catch (const std::exception &e) {
        co_return QString::fromUtf8(e.what());
    }
    // An empty string means the write went through without throwing.
    co_return QString();
}

// The cleaning steps written the slow, literal way.
QString referenceClean(QString text)
{
    // Three forms are matched in turn: ESC [ up to a final byte, ESC ] up to a bell or ESC
    // backslash, and ESC plus one character. The last class leaves out [, so an unfinished ESC [
    // stays in the text, but it includes ], so an unfinished ESC ] loses just those two
    // characters.
    static const QRegularExpression escapes(QStringLiteral(
        "\\x1B(?:\\[[0-?]*[ -/]*[@-~]|\\][^\\x07\\x1B]*(?:\\x07|\\x1B\\\\)|[@-Z\\\\-_])"));
    text.remove(escapes);
    // Pairs must go before lone carriage returns, or each \r\n would turn into two line breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    // Trailing blanks go before runs are collapsed, so that lines holding only spaces count as
    // empty. For example "b\n \n  \n\nc" becomes "b\n\n\n\nc" here and "b\n\nc" after the next
    // step.
    for (QString &line : lines) {
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
    }
    text = lines.join(QLatin1Char('\n'));
    static const QRegularExpression runs(QStringLiteral("\n{3,}"));
    text.replace(runs, QStringLiteral("\n\n"));
    return text.trimmed();
}

ToolLogStore storeAt(const QString &root)
{
    // The lambda captures its own copy of the path, so the store doesn't depend on the caller's
    // string staying alive.
    return ToolLogStore([root]() -> QCoro::Task<QString> { co_return root; });
}

} // namespace

class TestOutputTrimmer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        kv::test::isolateHome();
        // Qt builds the application data path from the organization name, if set, and the
        // application name. The empty organization keeps that extra level out of the path that
        // appSupportRoot() expects.
        QCoreApplication::setApplicationName(QStringLiteral("korvane"));
        QCoreApplication::setOrganizationName(QString());
    }

    void clean_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("colour codes") << "\x1b[1;31mred\x1b[0m text" << "red text";
        QTest::newRow("OSC title with bell and with ST") << "\x1b]0;title\x07" "a\x1b]2;t\x1b\\b" << "ab";
        // ESC M and ESC _ are removed, but ESC 7 stays because 7 is outside the accepted range.
        // The literal is split before the 7, which would otherwise be read as part of the hex
        // escape.
        QTest::newRow("two-character escapes") << "a\x1b" "Mb\x1b" "_c\x1b" "7" << "abc\x1b" "7";
        QTest::newRow("progress with carriage returns") << "10%\r50%\r100%\r\ndone" << "10%\n50%\n100%\ndone";
        QTest::newRow("trailing blanks per line") << "a  \t\nb \n" << "a\nb";
        QTest::newRow("blank-line runs") << "a\n\n\n\nb\n \n  \n\nc" << "a\n\nb\n\nc";
        QTest::newRow("surrounding blanks") << "\n\n  x y  \n\n" << "x y";
        QTest::newRow("leading blanks of a line stay") << "a\n    b" << "a\n    b";
    }
    void clean()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(OutputTrimmer::clean(input), expected);
    }

    void cleanMatchesTheLiteralSteps()
    {
        // The alphabet is mostly characters that open, fill or end an escape, plus line breaks and
        // blanks, so short strings often hold broken or overlapping sequences. ESC is listed twice
        // to make it twice as likely.
        const QString alphabet = QStringLiteral("\x1b\x1b[]0;? m@A\\\x07\r\n\tx7/~_");
        // The fixed seed gives the same 5000 strings on each run, so a failure can be repeated.
        // Lengths run from 0 to 39.
        QRandomGenerator rng(42);
        for (int round = 0; round < 5000; ++round) {
            QString text;
            const int length = rng.bounded(40);
            for (int i = 0; i < length; ++i)
                text += alphabet.at(rng.bounded(alphabet.size()));
            QCOMPARE(OutputTrimmer::clean(text), referenceClean(text));
        }
    }

    void exactlyCapIsWhole()
    {
        // The raw text is 8006 characters, but the colour code and the two trailing blanks are
        // cleaned away. That leaves exactly 8000, which shows that the cap applies after cleaning
        // and that reaching it is not yet too long.
        const QString text = QString(7999, QLatin1Char('x')) + QStringLiteral("y\x1b[0m  ");
        const TrimResult r = OutputTrimmer(8000).trim(text);
        QVERIFY(!r.truncated);
        QCOMPARE(r.text.size(), 8000);
    }

    void singleLongLine()
    {
        QString text;
        for (int i = 0; i < 20000; ++i)
            text += QChar(QLatin1Char('a' + i % 26));
        const TrimResult r = OutputTrimmer(8000).trim(text);
        QVERIFY(r.truncated);
        // The head gets 60% of the cap, 4800. The tail gets the other 3200 less 60 set aside for
        // the marker, so 3140. Omitted: 20000 - 4800 - 3140 = 12060.
        const QString marker = QStringLiteral("\n[… 12060 chars omitted …]\n");
        QCOMPARE(r.text, text.left(4800) + marker + text.right(3140));
    }

    void manyLines()
    {
        QStringList lines;
        for (int i = 0; i < 10000; ++i)
            lines << QStringLiteral("line%1").arg(i, 5, 10, QLatin1Char('0')); // 9 characters
        const TrimResult r = OutputTrimmer(8000).trim(lines.join(QLatin1Char('\n')));
        QVERIFY(r.truncated);
        // With its line break each line takes 10 characters, so 480 lines fill the head's 4800 and
        // 314 fill the tail's 3140. Whole lines are kept and the marker counts lines: 10000 - 480
        // - 314 = 9206.
        const QString expected = lines.mid(0, 480).join(QLatin1Char('\n'))
            + QStringLiteral("\n[… 9206 lines omitted …]\n") + lines.mid(10000 - 314).join(QLatin1Char('\n'));
        QCOMPARE(r.text, expected);
    }

    void fewLongLinesCutByChars()
    {
        // Each line is longer than the head's 600 or the tail's 340, so no whole line fits and the
        // cut falls back to characters. The text is 9002 long with its two line breaks, and 9002 -
        // 600 - 340 = 8062.
        const QString text = QString(3000, QLatin1Char('a')) + QLatin1Char('\n') + QString(3000, QLatin1Char('b'))
            + QLatin1Char('\n') + QString(3000, QLatin1Char('c'));
        const TrimResult r = OutputTrimmer(1000).trim(text);
        QVERIFY(r.truncated);
        QCOMPARE(r.text, QString(600, QLatin1Char('a')) + QStringLiteral("\n[… 8062 chars omitted …]\n")
                     + QString(340, QLatin1Char('c')));
    }

    void logPathLayout()
    {
        QTemporaryDir dir;
        const ToolLogStore store = storeAt(dir.path());
        const QString path = waitTask(store.write(QStringLiteral("a/b"), QStringLiteral("call:1"),
                                                        QStringLiteral("full text ü")));
        // The conversation part becomes a directory and the call id a file name. The slash and the
        // colon each turn into an underscore, so a/b doesn't create a second directory level.
        QCOMPARE(path, dir.path() + QStringLiteral("/a_b/call_1.txt"));
        QCOMPARE(readFile(path), QStringLiteral("full text ü"));
        // Written again: replaced.
        (void)waitTask(store.write(QStringLiteral("a/b"), QStringLiteral("call:1"), QStringLiteral("second")));
        QCOMPARE(readFile(path), QStringLiteral("second"));
    }

    void callsWithoutIdsGetTheirOwnLogs()
    {
        QTemporaryDir dir;
        const ToolLogStore store = storeAt(dir.path());
        QSet<QString> paths;
        for (int i = 0; i < 5; ++i) {
            // Alternates between no id and an empty one. An empty name maps to a single underscore
            // in safeName(), so if that were used for these calls, each log would overwrite the
            // one before.
            const std::optional<QString> id = i % 2 ? std::optional<QString>(QString()) : std::nullopt;
            paths.insert(waitTask(store.write(QStringLiteral("c"), id, QString::number(i))));
        }
        // Both the returned paths and the files on disk are counted, which shows that no log
        // replaced another.
        QCOMPARE(paths.size(), 5);
        QCOMPARE(QDir(dir.path() + QStringLiteral("/c")).entryList(QDir::Files).size(), 5);
    }

    void namesCannotLeaveTheRoot_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // A bare "." or ".." would name a directory, so its dots are replaced and one more
        // underscore is added, giving two and three. In a longer name the dots stay, since without
        // slashes it is a single path component.
        QTest::newRow("dot dot") << ".." << "___";
        QTest::newRow("dot") << "." << "__";
        QTest::newRow("empty") << "" << "_";
        QTest::newRow("slashes") << "../../etc" << ".._.._etc";
        QTest::newRow("kept") << "Az09._-" << "Az09._-";
        // Replacement goes by character and not by UTF-8 byte: ü, the space and é give three
        // underscores.
        QTest::newRow("unicode") << "ü é" << "___";
    }
    void namesCannotLeaveTheRoot()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(ToolLogStore::safeName(name), safe);
    }

    void appSupportRoot()
    {
        const QString root = waitTask(ToolLogStore::appSupport().root());
        QCOMPARE(root, QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/korvane/tool-logs"));
        const QString path = waitTask(ToolLogStore::appSupport().write(QStringLiteral("none"),
                                                                             QStringLiteral("x"), QStringLiteral("y")));
        QCOMPARE(path, root + QStringLiteral("/none/x.txt"));
        QVERIFY(QFile::exists(path));
    }

    void unwritableRootThrows()
    {
        // Directories can't be created under /proc on Linux, even by root, so the write has to
        // fail whatever user runs the test.
        const ToolLogStore store = storeAt(QStringLiteral("/proc/no-such-place"));
        QVERIFY(!waitTask(failureOf(store)).isEmpty());
    }

    void settings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("maxSteps 0") << "tools.maxSteps" << "0" << "maxSteps" << "1";
        QTest::newRow("maxSteps abc") << "tools.maxSteps" << "abc" << "maxSteps" << "100";
        QTest::newRow("maxSteps 5000") << "tools.maxSteps" << "5000" << "maxSteps" << "1000";
        // Whole numbers out of range are pulled to the nearest limit, as with 0 and 5000, but a
        // value too large for an integer counts as unreadable and gives the default of 100, just
        // like abc and 2.5.
        QTest::newRow("maxSteps huge") << "tools.maxSteps" << "99999999999999999999" << "maxSteps" << "100";
        QTest::newRow("maxSteps -3") << "tools.maxSteps" << "-3" << "maxSteps" << "1";
        QTest::newRow("maxSteps 2.5") << "tools.maxSteps" << "2.5" << "maxSteps" << "100";
        QTest::newRow("trimCap 999999") << "tools.trimCap" << "999999" << "trimCap" << "100000";
        QTest::newRow("trimCap 10") << "tools.trimCap" << "10" << "trimCap" << "1000";
        QTest::newRow("trimCap absent") << "other" << "1" << "trimCap" << "8000";
        QTest::newRow("fetch 100") << "tools.fetchMaxTokens" << "100" << "fetchMaxTokens" << "500";
        QTest::newRow("fetch absent") << "other" << "1" << "fetchMaxTokens" << "6000";
        // The match is case-sensitive, and a value that isn't recognised falls back to manual, the
        // choice that doesn't approve by itself.
        QTest::newRow("approval Auto") << "tools.approval" << "Auto" << "approval" << "manual";
        QTest::newRow("approval auto") << "tools.approval" << "auto" << "approval" << "auto";
        QTest::newRow("approval absent") << "other" << "1" << "approval" << "manual";
        QTest::newRow("provider absent") << "other" << "1" << "searchProvider" << "searxng";
        // Provider and base URL are passed on as stored: the leading blank, the capital letter and
        // the trailing slash all survive.
        QTest::newRow("provider kept as stored") << "search.provider" << " Brave" << "searchProvider" << " Brave";
        QTest::newRow("base URL") << "search.searxng.baseUrl" << "http://s:8080/" << "searxngBaseUrl"
                                  << "http://s:8080/";
    }
    void settings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const ToolSettings s = ToolSettings::fromMap({{key, value}});
        // Maps field names to text so that one test body can serve every row. A mistyped field
        // name would yield an empty string and fail, as no row expects one.
        const QMap<QString, QString> fields = {
            {QStringLiteral("maxSteps"), QString::number(s.maxSteps)},
            {QStringLiteral("trimCap"), QString::number(s.trimCap)},
            {QStringLiteral("fetchMaxTokens"), QString::number(s.fetchMaxTokens)},
            {QStringLiteral("approval"), s.approval},
            {QStringLiteral("searchProvider"), s.searchProvider},
            {QStringLiteral("searxngBaseUrl"), s.searxngBaseUrl},
        };
        QCOMPARE(fields.value(field), expected);
    }
};

QTEST_GUILESS_MAIN(TestOutputTrimmer)
#include "tst_output_trimmer.moc"
