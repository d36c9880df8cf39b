/*
 * Tests code highlighting from language name to coloured ranges. Written names are resolved to the
 * highlighter's own, and the list of known names is compared with what the script registers when
 * run in a JavaScript engine. A Python sample then goes through highlighting and a palette for
 * each theme. Last comes the shared background highlighter, which is asked for a result, signals
 * when it is ready and serves it from its cache by key.
 */
#include "features/chat/transcript/code_palette.h"
#include "features/chat/transcript/syntax_highlighter.h"

#include <QFile>
#include <QJSEngine>
#include <QSignalSpy>
#include <QtTest>

using namespace kv;

class TstSyntaxHighlighter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resolveLanguage_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("expected"); // empty: none
        // Surrounding spaces and letter case must not matter.
        QTest::newRow("spaced mixed case") << " Py " << "python";
        QTest::newRow("c++") << "c++" << "cpp";
        QTest::newRow("text") << "text" << "plaintext";
        QTest::newRow("capital JSX") << "JSX" << "javascript";
        QTest::newRow("shell") << "console" << "bash";
        QTest::newRow("plist") << "plist" << "xml";
        QTest::newRow("unchanged known") << "haskell" << "haskell";
        QTest::newRow("unknown") << "klingon" << "";
        QTest::newRow("empty") << "   " << "";
    }
    void resolveLanguage()
    {
        QFETCH(QString, written);
        QFETCH(QString, expected);
        const auto got = kv::resolveLanguage(written);
        // No match becomes an empty string, which is how the table writes "none".
        QCOMPARE(got.value_or(QString()), expected);
    }

    // The names read from the script are the ones the running highlighter registers,
    // and every alias target is among them.
    void registryMatchesEngine()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("qt.qml.compiler.warning=false"));
        QJSEngine engine;
        engine.evaluate(QStringLiteral("var window = this; var console = {log(){}, warn(){}, error(){}};"));
        QFile f(highlighterScriptPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!engine.evaluate(QString::fromUtf8(f.readAll())).isError());
        const QJSValue list = engine.evaluate(QStringLiteral("hljs.listLanguages()"));
        QStringList fromEngine = list.toVariant().toStringList();
        QStringList fromScript = highlighterLanguages();
        // Sorted on both sides because the two sources may list the names in different orders.
        fromEngine.sort();
        fromScript.sort();
        QCOMPARE(fromScript, fromEngine);
        for (const char *name : {"javascript", "typescript", "python", "bash", "yaml", "cs", "cpp", "rust", "kotlin",
                                 "ruby", "go", "xml", "objectivec", "powershell", "markdown", "dockerfile", "plaintext"})
            QVERIFY2(fromEngine.contains(QLatin1String(name)), name);
    }

    void keywordColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<bool>("bold");
        QTest::newRow("dark") << true << QColor(QStringLiteral("#C678DD")) << false;
        QTest::newRow("light") << false << QColor(QStringLiteral("#333333")) << true;
    }
    void keywordColours()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, colour);
        QFETCH(bool, bold);
        // The tab must come back as four spaces, while the quotes, < and & must return as plain
        // characters and not as HTML entities.
        const HighlightResult r = highlightSpans(QStringLiteral("def f(x):\n\treturn 'a' < \"b\" & 1\n"), QStringLiteral("python"));
        QCOMPARE(r.text, QStringLiteral("def f(x):\n    return 'a' < \"b\" & 1\n"));
        // Range positions refer to r.text, not to the input: after the tab is expanded, later
        // offsets differ by 3.
        const auto ranges = formatRanges(r, codePalette(dark));
        // Without this flag an empty list of ranges would pass, since the checks sit inside the
        // loop.
        bool found = false;
        for (const auto &fr : ranges) {
            if (r.text.mid(fr.start, fr.length) == QLatin1String("def")) {
                QCOMPARE(fr.format.foreground().color(), colour);
                QCOMPARE(fr.format.fontWeight() == QFont::Bold, bold);
                found = true;
            }
        }
        QVERIFY(found);
    }

    void workerCachesByContent()
    {
        auto &h = SyntaxHighlighter::instance();
        const QString code = QStringLiteral("echo \"$HOME\" # hi");
        const quint64 key = SyntaxHighlighter::keyOf(code, QStringLiteral("bash"));
        // The instance is shared by the whole process, so this needs a snippet that nothing else
        // here has requested.
        QVERIFY(!h.cached(key));
        // Connected before the request, so the signal cannot be missed.
        QSignalSpy spy(&h, &SyntaxHighlighter::highlighted);
        h.request(code, QStringLiteral("bash"));
        h.request(code, QStringLiteral("bash")); // queued once
        // Runs the event loop until the signal arrives, for up to 10 seconds.
        QVERIFY(spy.wait(10000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toULongLong(), key);
        const auto r = h.cached(key);
        QVERIFY(r);
        QCOMPARE(r->text, code);
        // The snippet ends in "# hi", which must give at least one run classed as a comment.
        QVERIFY(std::any_of(r->runs.cbegin(), r->runs.cend(),
                            [](const HighlightRun &run) { return run.classes.contains(QLatin1String("comment")); }));
    }
};

QTEST_MAIN(TstSyntaxHighlighter)
#include "tst_syntax_highlighter.moc"
