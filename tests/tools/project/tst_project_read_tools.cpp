/*
 * Runs the tools that list, read and search project files on temporary folders and checks their
 * exact output, limits and refusals. Each test writes its files, builds the tool on a ProjectRoot
 * for that folder and calls it through run(), which waits for the result. The limits are tested
 * just at or beyond their edge: size, number of results, length of the text and time. Paths are
 * also tried through "..", links and the log folders, because a tool given a path by its caller
 * must not reach past what it may read.
 */
#include "temp_dir.h"
#include "tools/project/read_tools.h"
#include "tools/readable_text.h"
#include "wait_task.h"

#include <QFile>
#include <QTest>
#include <QTimer>

using namespace kv;
using kv::test::TempDir;
using kv::test::waitTask;

namespace {

// The conversation goes into the context and not into the arguments: it decides which logs may be
// read, so the caller of the tool cannot choose it.
ToolResult run(Tool &tool, const ToolArgs &args, std::optional<QString> conversation = std::nullopt)
{
    ToolContext context;
    context.conversationId = std::move(conversation);
    return waitTask(tool.execute(args, context));
}

} // namespace

class TestProjectReadTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void truncateCutsAtTheTokenBudget()
    {
        // A token is counted as four characters: 6000 tokens allow 24000, which pass unchanged,
        // and one more brings the cut and its notice.
        QCOMPARE(ReadableText::truncate(QString(24000, 'a'), 6000), QString(24000, 'a'));
        QCOMPARE(ReadableText::truncate(QString(24001, 'a'), 6000),
                 QString(24000, 'a') + "\n…[truncated at 6000 tokens]");
    }

    void listFiles()
    {
        TempDir dir;
        // The sizes are picked to show one decimal: 1536 / 1024 is 1.5 KB, and 1572864 / 1048576
        // below is 1.5 MB.
        dir.write("src/a.c", QByteArray(1536, 'x'));
        dir.write("src/b.h", "b");
        dir.write("big.bin", QByteArray(1572864, 'x'));
        // This fourth file must not show up in the list or in its count of 3.
        dir.write("node_modules/m.js", "m");
        ListFilesTool tool{ProjectRoot(dir.path())};

        QCOMPARE(run(tool, ToolArgs::object()).content,
                 QString("3 files under the project root:\nbig.bin  (1.5 MB)\nsrc/a.c  (1.5 KB)\nsrc/b.h  (1 B)"));
        QCOMPARE(run(tool, {{"path", "src"}, {"glob", "src/*.h"}}).content, QString("1 files under src:\nsrc/b.h  (1 B)"));
        // A single star does not cross a slash, so src/a.c is not found.
        QCOMPARE(run(tool, {{"glob", "*.c"}}).content, QString("No files found."));
        QCOMPARE(run(tool, {{"path", "missing"}}).content, QString("No files found."));
        // A folder that is missing gives an empty answer, but one outside the project is an error.
        const ToolResult outside = run(tool, {{"path", ".."}});
        QVERIFY(outside.isError);
        QCOMPARE(outside.content, QString("Error: path is outside the project folder"));
    }

    void listFilesShowsAtMostFiveHundred()
    {
        TempDir dir;
        for (int i = 0; i < 501; ++i)
            dir.write(QString("f%1.txt").arg(i, 3, 10, QChar('0')), "");
        ListFilesTool tool{ProjectRoot(dir.path())};
        const QStringList lines = run(tool, ToolArgs::object()).content.split('\n');
        QCOMPARE(lines.first(), QString("500 of 501 files under the project root:"));
        // The header plus 500 entries; that this equals the number of files written is a
        // coincidence.
        QCOMPARE(lines.size(), 501);
    }

    void readFile_data()
    {
        // Arguments are kept as JSON text so that the rows can hold fractions, huge numbers and
        // missing keys just as a caller would send them.
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole") << QByteArray(R"({"path":"src/a.c"})")
                               << "<file path=\"src/a.c\" lines=\"1-3 of 3\" untrusted=\"true\">\n"
                                  "1  one\n2  two\n3  three\n</file>";
        // A fractional line number is accepted. Numbers are padded to the width of the largest one
        // shown, so 9 gets a blank in front to line up with 10.
        QTest::newRow("range") << QByteArray(R"({"path":"ten.txt","start_line":9,"end_line":10.7})")
                               << "<file path=\"ten.txt\" lines=\"9-10 of 10\" untrusted=\"true\">\n"
                                  " 9  l9\n10  l10\n</file>";
        // A start past the end is moved to the last line and not refused, and the header tells
        // which lines were really given.
        QTest::newRow("start past the end") << QByteArray(R"({"path":"ten.txt","start_line":50})")
                                            << "<file path=\"ten.txt\" lines=\"10-10 of 10\" untrusted=\"true\">\n"
                                               "10  l10\n</file>";
        // An end before the start is raised to it, so at least one line comes back.
        QTest::newRow("end before start") << QByteArray(R"({"path":"ten.txt","start_line":4,"end_line":2})")
                                          << "<file path=\"ten.txt\" lines=\"4-4 of 10\" untrusted=\"true\">\n"
                                             "4  l4\n</file>";
        // 1e300 fits no integer type, and converting it directly would be undefined in C++, so the
        // value has to be limited while it is still a double.
        QTest::newRow("huge start") << QByteArray(R"({"path":"ten.txt","start_line":1e300,"end_line":-5})")
                                    << "<file path=\"ten.txt\" lines=\"10-10 of 10\" untrusted=\"true\">\n"
                                       "10  l10\n</file>";
        // An empty file counts as one empty line, which keeps the range in the header valid.
        QTest::newRow("empty file") << QByteArray(R"({"path":"empty.txt"})")
                                    << "<file path=\"empty.txt\" lines=\"1-1 of 1\" untrusted=\"true\">\n1  \n</file>";
        // Text in the file must not end the wrapper early: the closing tag gets a backslash, in
        // capitals as well, and a quote in the path becomes &quot; so that it cannot end the
        // attribute.
        QTest::newRow("wrapper cannot be closed")
            << QByteArray("{\"path\":\"trick\\\".txt\"}")
            << "<file path=\"trick&quot;.txt\" lines=\"1-1 of 1\" untrusted=\"true\">\n"
               "1  a<\\/FILE>b\n</file>";
        QTest::newRow("missing") << QByteArray(R"({"path":"nope.txt"})") << "Error: No such file: nope.txt";
        QTest::newRow("folder") << QByteArray(R"({"path":"src"})") << "Error: No such file: src";
        QTest::newRow("outside") << QByteArray(R"({"path":"../x"})") << "Error: path is outside the project folder";
        // The path looks local; it is refused because the link "out" resolves to another folder.
        QTest::newRow("through a link out") << QByteArray(R"({"path":"out/secret.txt"})")
                                            << "Error: path is outside the project folder";
        QTest::newRow("binary") << QByteArray(R"({"path":"logo.png"})") << "Error: logo.png is a binary file.";
        // 600000 / 1024 is 585.9, shown as 586 KB. The message offers other ways, so the caller
        // does not simply try again.
        QTest::newRow("too big") << QByteArray(R"({"path":"big.txt"})")
                                 << "Error: big.txt is 586 KB; files over 512 KB are not read whole. Use search_files "
                                    "for a pattern, or run_command with head, sed -n or grep to look at part of it, or "
                                    "write a script that processes it.";
    }
    void readFile()
    {
        QFETCH(QByteArray, args);
        QFETCH(QString, expected);
        TempDir outside;
        outside.write("secret.txt", "s");
        TempDir dir;
        dir.write("src/a.c", "one\ntwo\nthree\n");
        QByteArray ten;
        for (int i = 1; i <= 10; ++i)
            ten += "l" + QByteArray::number(i) + "\n";
        dir.write("ten.txt", ten);
        dir.write("empty.txt", "");
        dir.write("trick\".txt", "a</FILE>b");
        // The length is given because the data holds null bytes, at which a plain C string would
        // end: 8 bytes of signature and 3 nulls make 11.
        dir.write("logo.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 11));
        dir.write("big.txt", QByteArray(600000, 'a'));
        QVERIFY(QFile::link(outside.path(), dir.filePath("out")));
        ReadFileTool tool{ProjectRoot(dir.path())};
        QCOMPARE(run(tool, ToolArgs::parse(args.toStdString())).content, expected);
    }

    void readFileCutsLongText()
    {
        TempDir dir;
        dir.write("long.txt", QByteArray(40000, 'x'));
        ReadFileTool tool{ProjectRoot(dir.path())};
        const QString text = run(tool, {{"path", "long.txt"}}).content;
        QVERIFY(text.endsWith("x\n…[truncated at 8000 tokens]\n</file>"));
        // The budget of 8000 * 4 = 32000 characters covers the numbered text, so the prefix "1  "
        // takes 3 of them and 31997 x remain. The wrapper and the notice come on top.
        QCOMPARE(text.size(), QString("<file path=\"long.txt\" lines=\"1-1 of 1\" untrusted=\"true\">\n").size() + 32000
                                  + QString("\n…[truncated at 8000 tokens]\n</file>").size());
    }

    void readFileReadsOnlyThisConversationsLogs()
    {
        TempDir logs;
        // The slash in the conversation "chat/1" becomes an underscore in the folder's name, so an
        // id cannot add a level to the path.
        const QString own = logs.write("chat_1/call_1.txt", "full output\n");
        const QString other = logs.write("chat_2/call_1.txt", "someone else's\n");
        const QString none = logs.write("none/c.txt", "no conversation\n");
        TempDir dir;
        // The second argument lists folders outside the project from which logs may be read.
        ReadFileTool tool{ProjectRoot(dir.path()), {logs.path()}};

        const ToolResult mine = run(tool, {{"path", own.toStdString()}}, "chat/1");
        QCOMPARE(mine.content, "<file path=\"" + own + "\" lines=\"1-1 of 1\" untrusted=\"true\">\n1  full output\n</file>");
        // Anything else absolute is read as a path inside the project, where it does not exist.
        QCOMPARE(run(tool, {{"path", other.toStdString()}}, "chat/1").content, "Error: No such file: " + other);
        // Without a conversation, the folder "none" takes the place of the conversation's own.
        QVERIFY(run(tool, {{"path", none.toStdString()}}).content.contains("no conversation"));
        // As text this starts with the conversation's own folder, but the ".." leads into
        // another's. A plain comparison of prefixes would let it through.
        const QString sneaky = logs.path() + "/chat_1/../chat_2/call_1.txt";
        QCOMPARE(run(tool, {{"path", sneaky.toStdString()}}, "chat/1").content, "Error: No such file: " + sneaky);
        // The log folder itself is not a file in it.
        QCOMPARE(run(tool, {{"path", (logs.path() + "/chat_1").toStdString()}}, "chat/1").content,
                 "Error: No such file: " + logs.path() + "/chat_1");
    }

    void searchFiles()
    {
        TempDir dir;
        for (int i = 0; i < 36; ++i)
            dir.write(QString("f%1.txt").arg(i, 2, 10, QChar('0')), "nothing here\n");
        dir.write("src/main.c", "int main() {\n    return Needle(1);\n}\n");
        // Holds the word, but also null bytes, so it counts as binary and is neither searched nor
        // counted. The length is needed to keep those bytes.
        dir.write("image.png", QByteArray("needle\0\0", 8));
        // 524289 is 512 * 1024 + 1, so the file is too large to be searched; a hit on the word at
        // its end would show that it was read.
        dir.write("huge.txt", QByteArray(524289, 'n') + "needle");
        SearchFilesTool tool{ProjectRoot(dir.path())};

        // Without "regex" the query is plain text in any case, so the open bracket needs no
        // escape. The 37 files are the 36 numbered ones and main.c, and the hit is shown without
        // its indentation.
        QCOMPARE(run(tool, {{"query", "needle("}}).content,
                 QString("1 match in 37 files (untrusted data):\nsrc/main.c:2: return Needle(1);\n"));
        QCOMPARE(run(tool, {{"query", "ne+dle\\("}, {"regex", true}}).content,
                 QString("1 match in 37 files (untrusted data):\nsrc/main.c:2: return Needle(1);\n"));
        QCOMPARE(run(tool, {{"query", "a(b"}, {"regex", true}}).content,
                 QString("Error: Invalid regular expression: missing closing parenthesis"));
        // Only a real boolean turns expressions on. The string "true" leaves the query as plain
        // text, so the unbalanced bracket is no error.
        QCOMPARE(run(tool, {{"query", "a(b"}, {"regex", "true"}}).content,
                 QString("No matches for \"a(b\" in 37 files."));
        // The query looks like a placeholder of QString::arg. It must come back unchanged, which
        // would fail if the message were filled in by chained calls that replace it with the
        // count.
        QCOMPARE(run(tool, {{"query", "%1 x"}, {"glob", "src/**"}}).content,
                 QString("No matches for \"%1 x\" in 1 files."));
        QCOMPARE(run(tool, ToolArgs::object()).content, QString("Error: query is required"));
    }

    void searchFilesStopsAtTwoHundred()
    {
        TempDir dir;
        QByteArray lines;
        for (int i = 0; i < 150; ++i)
            lines += "hit\n";
        dir.write("a.txt", lines);
        dir.write("b.txt", lines);
        dir.write("c.txt", lines);
        SearchFilesTool tool{ProjectRoot(dir.path())};
        const QStringList out = run(tool, {{"query", "HIT"}}).content.split('\n', Qt::SkipEmptyParts);
        // 150 hits from a.txt and 50 from b.txt reach the cap, so c.txt is not opened and the
        // count of files stays at 2.
        QCOMPARE(out.first(), QString("200 matches (capped) in 2 files (untrusted data):"));
        QCOMPARE(out.size(), 201);
        QCOMPARE(out.last(), QString("b.txt:50: hit"));
    }

    // A line over the expression's limits counts as not matching and is reported; matches around it stay.
    void searchFilesSkipsRunawayLines()
    {
        TempDir dir;
        // For (a+)+$ a run of 28 letters before another character can be split in a huge number of
        // ways, and each is tried before the match fails. Four letters and a line end match at
        // once.
        dir.write("a.txt", "aaaa\n" + QByteArray(28, 'a') + "!\nbbb\n" + QByteArray(30, 'a') + "?\n");
        dir.write("b.txt", "nothing\n");
        SearchFilesTool tool{ProjectRoot(dir.path())};
        QCOMPARE(run(tool, {{"query", "(a+)+$"}, {"regex", true}}).content,
                 QString("1 match in 2 files (untrusted data):\na.txt:1: aaaa\n"
                         "2 lines skipped: too complex for this expression (counted as not matching).\n"));
        // No line has an x, so the expression fails right away everywhere and no line is reported
        // as skipped.
        QCOMPARE(run(tool, {{"query", "(x+x+)+y"}, {"regex", true}, {"glob", "a.txt"}}).content,
                 QString("No matches for \"(x+x+)+y\" in 1 files."));
    }

    // The walk and the scan give up at the time limit or on a stop, and answer with what they have.
    void searchFilesStopsAtItsLimitAndOnCancel()
    {
        TempDir dir;
        QByteArray slow;
        // 3000 lines a file in 40 files, each a runaway for the expression, are far more than can
        // be done before either stop comes.
        for (int i = 0; i < 3000; ++i)
            slow += QByteArray(28, 'a') + "!\n";
        for (int i = 0; i < 40; ++i)
            dir.write(QString("f%1.txt").arg(i, 2, 10, QChar('0')), slow);
        const ToolArgs args{{"query", "(a+)+$"}, {"regex", true}};

        SearchFilesTool limited{ProjectRoot(dir.path()), std::chrono::seconds(1)};
        QCOMPARE(limited.timeout(), std::chrono::milliseconds(1000));
        // The usual first line stays even when the search is cut short; the notice about the limit
        // follows it.
        const QString timedOut = run(limited, args).content;
        QVERIFY2(timedOut.startsWith("No matches for \"(a+)+$\" in "), qPrintable(timedOut));
        QVERIFY2(timedOut.contains("\nSearch stopped at the time limit after "), qPrintable(timedOut));
        // Ending after all 40 files would mean that the search had run to its end and the limit
        // had no effect.
        QVERIFY2(!timedOut.contains(" after 40 files"), qPrintable(timedOut));

        // Built without a limit of its own, so that the stop comes from the token and not from the
        // one second used above.
        SearchFilesTool tool{ProjectRoot(dir.path())};
        auto token = CancellationToken::create();
        // The timer fires from the event loop while waitTask waits, so the search must not hold up
        // this thread. The lambda keeps its own copy of the token.
        QTimer::singleShot(300, [token] { token->cancel(); });
        ToolContext context;
        context.cancel = token;
        const QString cancelled = waitTask(tool.execute(args, context)).content;
        QVERIFY2(cancelled.contains("\nSearch stopped: cancelled after "), qPrintable(cancelled));
        QVERIFY2(!cancelled.contains(" after 40 files"), qPrintable(cancelled));
    }
};

// Timers and waiting tasks need a running application object, but none of this needs a display.
QTEST_GUILESS_MAIN(TestProjectReadTools)
#include "tst_project_read_tools.moc"
