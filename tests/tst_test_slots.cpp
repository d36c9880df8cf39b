// Qt Test runs only the private slots of a test class: a test function declared in any other section
// (after a `private:` that ends the slots, say) compiles and never runs. Every test class of tests/ keeps
// its test functions in its private slots.
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

// The source with comments and the insides of string and character literals blanked out, so that
// braces and colons in them count for nothing. Line breaks stay where they were.
QString codeOnly(const QString &source)
{
    // Blanking replaces characters one for one, so every offset and line number in the result also
    // holds for the source.
    QString out = source;
    const qsizetype n = source.size();
    // Covers from up to but not including to. The bound n matters because a backslash at the very
    // end of the text can carry the caller's position past it.
    auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to && i < n; ++i)
            if (out[i] != QLatin1Char('\n'))
                out[i] = QLatin1Char(' ');
    };
    qsizetype i = 0;
    while (i < n) {
        const QChar c = source[i];
        const QChar next = i + 1 < n ? source[i + 1] : QChar();
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            const qsizetype end = source.indexOf(QLatin1Char('\n'), i);
            const qsizetype stop = end < 0 ? n : end;
            blank(i, stop);
            i = stop;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype stop = end < 0 ? n : end + 2;
            blank(i, stop);
            // The R must stand alone: if a letter, digit or underscore comes before it, it is the
            // end of a longer name and the quote is handled as an ordinary one.
            i = stop;
        } else if (c == QLatin1Char('R') && next == QLatin1Char('"')
                   && (i == 0 || !(source[i - 1].isLetterOrNumber() || source[i - 1] == QLatin1Char('_')))) {
            const qsizetype open = source.indexOf(QLatin1Char('('), i + 2);
            if (open < 0)
                return out;
            // The closing mark repeats the delimiter between quote and bracket. For R"x(}};)x" the
            // delimiter is x, so the search is for )x" and the braces inside end nothing.
            const QString close = QLatin1Char(')') + source.mid(i + 2, open - i - 2) + QLatin1Char('"');
            const qsizetype end = source.indexOf(close, open);
            const qsizetype stop = end < 0 ? n : end + close.size();
            blank(i + 2, stop - 1);
            i = stop;
        } else if (c == QLatin1Char('"') || (c == QLatin1Char('\'') && !(i > 0 && source[i - 1].isDigit()))) {
            qsizetype j = i + 1;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal. A line break does, which keeps a stray quote from blanking the lines after
            // it.
            while (j < n && source[j] != c && source[j] != QLatin1Char('\n'))
                j += source[j] == QLatin1Char('\\') ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Each test function of the file's test class (the one its QTEST_*MAIN names) declared outside the
// class's private slots, as "Class::name() on line N".
QStringList unreachableTests(const QString &source)
{
    // All matching runs on the blanked text. The rows below hold whole classes and QTEST lines
    // inside strings, which would otherwise be found before the real ones. A file with no such
    // main line has nothing to check and gives an empty list.
    const QString code = codeOnly(source);
    static const QRegularExpression mainLine(QStringLiteral("QTEST_(?:GUILESS_|APPLESS_)?MAIN\\((\\w+)\\)"));
    const QRegularExpressionMatch main = mainLine.match(code);
    if (!main.hasMatch())
        return {};
    const QString name = main.captured(1);
    // No semicolon may come between the name and the brace, so a forward declaration such as
    // "class T;" is not taken for the class, while a list of bases may stand there.
    const QRegularExpression head(QStringLiteral("\\b(class|struct)\\s+%1\\b[^;{]*\\{").arg(name));
    const QRegularExpressionMatch classHead = head.match(code);
    // Reported as a problem, so that a class that cannot be found does not pass as one in order.
    if (!classHead.hasMatch())
        return {QStringLiteral("%1: no class body found").arg(name)};

    // The second group is empty for a plain section, which is how "private:" is told from "private
    // slots:". The colon must not be one half of a "::".
    static const QRegularExpression sectionLine(
        QStringLiteral("^\\s*(public|protected|private)\\s*(Q_SLOTS|slots)?\\s*:(?!:)"));
    // A member function without parameters returning nothing: what Qt Test would run as a test.
    static const QRegularExpression testLine(QStringLiteral("^\\s*void\\s+(\\w+)\\s*\\(\\s*\\)"));
    // Names with a fixed meaning to Qt Test. They are reported even ahead of the first slots
    // section, where any other function is taken for a helper.
    static const QRegularExpression fixedNames(
        QStringLiteral("^(initTestCase|cleanupTestCase|init|cleanup|initTestCase_data|\\w+_data)$"));

    QStringList problems;
    // Members before the first specifier of a class are private, not slots.
    bool inSlots = false;
    // Stays true once a private slots section has been met. From then on, any void function
    // without parameters that stands outside such a section is reported.
    bool slotsSeen = false;
    // The match has already consumed the class's opening brace, so the walk begins one level deep,
    // right behind it.
    int depth = 1;
    qsizetype lineStart = classHead.capturedEnd();
    int lineNumber = int(code.left(lineStart).count(QLatin1Char('\n'))) + 1;
    while (lineStart < code.size() && depth > 0) {
        qsizetype lineEnd = code.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = code.size();
        const QString line = code.mid(lineStart, lineEnd - lineStart);
        // The depth is the one at the start of the line. Only at 1 is the line a member of the
        // class; deeper lines belong to function bodies or nested types.
        if (depth == 1) {
            const QRegularExpressionMatch section = sectionLine.match(line);
            if (section.hasMatch()) {
                // Both parts are needed: public and protected slots are not run as tests, and a
                // plain private section holds no slots.
                inSlots = section.captured(1) == QLatin1String("private") && !section.captured(2).isEmpty();
                slotsSeen = slotsSeen || inSlots;
            } else if (!inSlots) {
                const QRegularExpressionMatch test = testLine.match(line);
                if (test.hasMatch() && (slotsSeen || fixedNames.match(test.captured(1)).hasMatch()))
                    problems << QStringLiteral("%1::%2() on line %3").arg(name, test.captured(1)).arg(lineNumber);
            }
        }
        // Braces are counted after the line has been judged, so a function whose body opens on its
        // own line is still seen at depth 1. At 0 the class has ended and the rest of the line no
        // longer counts.
        for (const QChar c : line) {
            if (c == QLatin1Char('{'))
                ++depth;
            else if (c == QLatin1Char('}') && --depth == 0)
                break;
        }
        lineStart = lineEnd + 1;
        ++lineNumber;
    }
    return problems;
}

} // namespace

class TestTestSlots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sections_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("expected");
        // Without this line unreachableTests() finds no test class and returns an empty list,
        // whatever the row holds.
        const QString tail = QStringLiteral("QTEST_GUILESS_MAIN(T)\n");
        // helper() comes before any slots section and has no fixed name, so it passes. The line of
        // works() goes down to depth 3 and back to 1.
        QTest::newRow("all in the slots")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\n    void helper() {}\n"
                              "private Q_SLOTS:\n    void init() {}\n    void works() { if (x) { y(); } }\n};\n")
                   + tail
            << QStringList{};
        // lost() stands on the seventh line, counted from the class line as 1. This row also uses
        // the lower-case spelling of the slots keyword.
        QTest::newRow("a test after private:")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\nprivate slots:\n    void runs() {}\n"
                              "private:\n    int m_x = 0;\n    void lost()\n    {\n    }\n};\n")
                   + tail
            << QStringList{QStringLiteral("T::lost() on line 7")};
        QTest::newRow("public slots do not run")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\nprivate Q_SLOTS:\n    void runs() {}\n"
                              "public Q_SLOTS:\n    void lost() {}\n};\n")
                   + tail
            << QStringList{QStringLiteral("T::lost() on line 6")};
        QTest::newRow("cleanup before the slots")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\n    void cleanup() {}\n"
                              "private Q_SLOTS:\n    void runs() {}\n};\n")
                   + tail
            << QStringList{QStringLiteral("T::cleanup() on line 3")};
        // With the literals and comments blanked, only the braces of a()'s own body are left on
        // its line, and the depth is back at 1 for the next.
        QTest::newRow("braces and colons in strings and comments")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\nprivate Q_SLOTS:\n"
                              "    void a() { f(\"}\"); g('}'); h(R\"x(}};)x\"); } // }\n"
                              "    /* private: } */\n    void b() {}\n};\n")
                   + tail
            << QStringList{};
        // The main line names T, so the walk starts at T's brace and Helper's public go() is never
        // looked at.
        QTest::newRow("other classes of the file do not count")
            << QStringLiteral("class Helper : public QObject {\npublic:\n    void go() {}\n};\n"
                              "class T : public QObject {\n    Q_OBJECT\nprivate Q_SLOTS:\n    void runs() {}\n};\n")
                   + tail
            << QStringList{};
        // wait() has a parameter and done() returns a value; the pattern asks for void and empty
        // brackets.
        QTest::newRow("helpers with parameters after the slots")
            << QStringLiteral("class T : public QObject {\n    Q_OBJECT\nprivate Q_SLOTS:\n    void runs() {}\n"
                              "private:\n    void wait(int ms) {}\n    bool done() { return true; }\n};\n")
                   + tail
            << QStringList{};
    }

    void sections()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, expected);
        QCOMPARE(unreachableTests(source), expected);
    }

    void everyTestOfTheTreeRuns()
    {
        const QString root = QDir::cleanPath(kv::test::dataPath(QStringLiteral("..")));
        QDirIterator files(root, {QStringLiteral("tst_*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        int read = 0;
        QStringList problems;
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            // A file that cannot be read fails the test, since passing over it would hide whatever
            // it contains.
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            ++read;
            for (const QString &problem : unreachableTests(QString::fromUtf8(file.readAll())))
                problems << QDir(root).relativeFilePath(path) + QStringLiteral(": ") + problem;
        }
        // A wrong root would yield few files or none, and so no problems. More than one must have
        // been read for the empty list to count.
        QVERIFY2(read > 1, qPrintable(root));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestTestSlots)
#include "tst_test_slots.moc"
