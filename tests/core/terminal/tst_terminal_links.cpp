/*
 * Checks linkAt, which finds the link under a given position of one line of terminal text, or
 * none. linkAtColumn_data lists lines, positions and expected links, and Qt Test runs linkAtColumn
 * once for each row. The rows pin down where a link starts and ends, which hosts count without a
 * scheme, and that positions are UTF-16 indexes.
 */
#include "core/terminal/terminal_links.h"

#include <QTest>

using namespace kv;

class TestTerminalLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with linkAtColumn by the _data suffix, so both must be renamed together.
    void linkAtColumn_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("link"); // empty: none

        // The first link covers 4 to 19 and the second 25 to 39. Position 21 falls on the word
        // between them, and the size, 40, is one past the last character.
        const QString two = QStringLiteral("see https://a.test/x and http://b.test/y");
        QTest::newRow("scheme link kept as printed") << two << 6 << QStringLiteral("https://a.test/x");
        QTest::newRow("second of two") << two << 30 << QStringLiteral("http://b.test/y");
        QTest::newRow("between links") << two << 21 << QString();
        QTest::newRow("column past the end") << two << int(two.size()) << QString();
        QTest::newRow("negative column") << two << -1 << QString();
        // The link covers 6 to 19 and the full stop is at 20. A trimmed character is not part of
        // the link, so the next row finds nothing there.
        QTest::newRow("full stop trimmed") << QStringLiteral("go to https://a.test.") << 8
                                           << QStringLiteral("https://a.test");
        QTest::newRow("on the trimmed full stop") << QStringLiteral("go to https://a.test.") << 20 << QString();
        QTest::newRow("closing parenthesis trimmed") << QStringLiteral("(http://a.test/x)") << 3
                                                     << QStringLiteral("http://a.test/x");
        QTest::newRow("trailing slash kept") << QStringLiteral("http://a.test/") << 0
                                             << QStringLiteral("http://a.test/");
        QTest::newRow("localhost with port and path") << QStringLiteral("Local: localhost:3000/docs") << 10
                                                      << QStringLiteral("http://localhost:3000/docs");
        // Without a port neither localhost nor a numeric address counts as a link.
        QTest::newRow("bare localhost") << QStringLiteral("run localhost now") << 6 << QString();
        QTest::newRow("loopback without port") << QStringLiteral("at 127.0.0.1 now") << 5 << QString();
        QTest::newRow("numeric address") << QStringLiteral("on 192.168.1.20:8080") << 4
                                         << QStringLiteral("http://192.168.1.20:8080");
        QTest::newRow("any address") << QStringLiteral("0.0.0.0:5173") << 0 << QStringLiteral("http://0.0.0.0:5173");
        // The digits stand at 10 to 15 and a port takes at most five of them. Position 14 is the 5
        // and still inside; position 15 is the 6 and outside.
        QTest::newRow("six-digit port, fifth digit") << QStringLiteral("localhost:123456") << 14
                                                     << QStringLiteral("http://localhost:12345");
        QTest::newRow("six-digit port, sixth digit") << QStringLiteral("localhost:123456") << 15 << QString();
        QTest::newRow("web host gets plain scheme") << QStringLiteral("visit www.a.test, now") << 8
                                                    << QStringLiteral("http://www.a.test");
        // Schemes are matched in lower case, so this row expects no link.
        QTest::newRow("upper-case scheme") << QStringLiteral("HTTPS://a.test") << 2 << QString();
        // A letter directly before the host keeps it from matching.
        QTest::newRow("not inside a word") << QStringLiteral("xlocalhost:80") << 3 << QString();
        QTest::newRow("quote ends a link") << QStringLiteral("\"http://a.test/q\"x") << 4
                                           << QStringLiteral("http://a.test/q");
        // White space a browser knows but PCRE2's \s does not.
        QTest::newRow("no-break space ends a link") << QStringLiteral("http://a.test\u00A0tail") << 2
                                                    << QStringLiteral("http://a.test");
        // The link covers 0 to 12 and the space is at 13, so 15 lies in the word after it.
        QTest::newRow("ideographic space ends a link") << QStringLiteral("http://a.test\u3000tail") << 15 << QString();
        // Indexes are UTF-16: a wide character and an emoji before the link on the same line.
        QTest::newRow("after wide character and emoji") << QStringLiteral("中😀 localhost:8080") << 4
                                                        << QStringLiteral("http://localhost:8080");
        // 中 is at 0, the emoji at 1 and 2, the space at 3. Position 2 is the emoji's second unit,
        // and the link of the row above starts at 4.
        QTest::newRow("on the emoji") << QStringLiteral("中😀 localhost:8080") << 2 << QString();
    }
    void linkAtColumn()
    {
        QFETCH(QString, line);
        QFETCH(int, column);
        QFETCH(QString, link);
        const std::optional<QString> found = linkAt(line, column);
        // No link becomes an empty string here, to match the empty cells of the table.
        QCOMPARE(found.value_or(QString()), link);
    }
};

QTEST_GUILESS_MAIN(TestTerminalLinks)
#include "tst_terminal_links.moc"
