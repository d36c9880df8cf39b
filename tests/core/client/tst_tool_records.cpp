/*
 * Checks the records that describe a tool call and its outcome, and the small helpers around them.
 * ToolMeta and ToolCall are written to JSON and read back, with exact text compared where the key
 * order matters, and malformed input shows which errors are tolerated and which are thrown. The
 * argument readers convert loosely typed values and fall back to a default. The cancellation tests
 * cover when a listener is called and how long its remover stays usable. Everything runs in
 * memory, and no test depends on another.
 */
#include "core/async/cancellation_token.h"
#include "core/client/tool_records.h"

#include <QTest>

using namespace kv;

// QTest stores the columns of a data table by metatype, so the optional types used for exitCode
// and durationMs are declared here.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestToolRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows carry a number that picks the ToolMeta to build in the test body, together with the
    // exact JSON text it must give.
    void metaToJson_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("json");
        // "truncated" is written even when false, while the other fields are left out as long as
        // they are unset or false.
        QTest::newRow("default") << 0 << "{\"truncated\":false}";
        QTest::newRow("all, in order") << 1
                                       << "{\"exitCode\":-9,\"durationMs\":65012,\"truncated\":true,\"logPath\":\"/l/a.txt\",\"timedOut\":true,\"cancelled\":true}";
        // An exit code of 0 is a set value and must be written. Leaving it out as if it were false
        // would turn a successful run into an unknown one.
        QTest::newRow("false flags left out") << 2 << "{\"exitCode\":0,\"truncated\":false}";
    }
    void metaToJson()
    {
        QFETCH(int, which);
        QFETCH(QString, json);
        ToolMeta m;
        if (which == 1) {
            m.exitCode = -9;
            m.durationMs = 65012;
            m.truncated = true;
            m.logPath = QStringLiteral("/l/a.txt");
            m.timedOut = true;
            m.cancelled = true;
        } else if (which == 2) {
            m.exitCode = 0;
        }
        // The dumped text is compared, not the parsed value, so the order of the keys counts as
        // well.
        QCOMPARE(QString::fromStdString(m.toJson().dump()), json);
        // Reading the JSON back must restore the same record. Fields left out when writing
        // therefore have to return to their defaults.
        QCOMPARE(ToolMeta::fromJson(m.toJson()), m);
    }

    void metaFromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<std::optional<int>>("exitCode");
        QTest::addColumn<std::optional<qint64>>("durationMs");
        QTest::addColumn<bool>("flags");
        QTest::addColumn<QString>("logPath");
        QTest::newRow("real truncated") << "{\"exitCode\":1.9,\"durationMs\":12.7}" << std::optional<int>(1)
                                        << std::optional<qint64>(12) << false << QString();
        // Real numbers are cut towards zero: -2.5 gives -2, not -3.
        QTest::newRow("negative real") << "{\"exitCode\":-2.5}" << std::optional<int>(-2) << std::optional<qint64>()
                                       << false << QString();
        // 1e300 fits neither integer type, and converting such a value directly is undefined in
        // C++. It has to be limited to the ends of the range first.
        QTest::newRow("huge real is clamped") << "{\"exitCode\":1e300,\"durationMs\":-1e300}"
                                              << std::optional<int>(std::numeric_limits<int>::max())
                                              << std::optional<qint64>(std::numeric_limits<qint64>::min()) << false
                                              << QString();
        // A value of the wrong type counts as absent or false, and the rest of the record is still
        // read. The string "true", the number 1 and null all leave their flags false.
        QTest::newRow("non-numbers absent, never thrown")
            << "{\"exitCode\":\"3\",\"durationMs\":[1],\"truncated\":\"true\",\"timedOut\":1,\"cancelled\":null}"
            << std::optional<int>() << std::optional<qint64>() << false << QString();
        // The path is more lenient than the flags: the number 5 is taken as the text "5".
        QTest::newRow("only JSON true counts") << "{\"truncated\":true,\"timedOut\":true,\"cancelled\":true,\"logPath\":5}"
                                               << std::optional<int>() << std::optional<qint64>() << true
                                               << QStringLiteral("5");
        QTest::newRow("null exit code") << "{\"exitCode\":null,\"logPath\":\"/x\"}" << std::optional<int>()
                                        << std::optional<qint64>() << false << QStringLiteral("/x");
    }
    void metaFromJson()
    {
        QFETCH(QString, json);
        QFETCH(std::optional<int>, exitCode);
        QFETCH(std::optional<qint64>, durationMs);
        // One column serves all three flags, since the rows expect the same value for each of
        // them.
        QFETCH(bool, flags);
        QFETCH(QString, logPath);
        const auto m = ToolMeta::tryParse(json);
        QVERIFY(m);
        QCOMPARE(m->exitCode, exitCode);
        QCOMPARE(m->durationMs, durationMs);
        QCOMPARE(m->truncated, flags);
        QCOMPARE(m->timedOut, flags);
        QCOMPARE(m->cancelled, flags);
        // An absent path and an empty one look the same here, so rows without a path simply expect
        // an empty string.
        QCOMPARE(m->logPath.value_or(QString()), logPath);
    }

    // tryParse gives no record for missing text, empty text, broken JSON, and valid JSON that is
    // not an object. It reports this by an empty result, not by an exception.
    void metaTryParseRejects_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::newRow("absent") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("{exitCode"));
        QTest::newRow("array") << std::optional<QString>(QStringLiteral("[1]"));
        QTest::newRow("number") << std::optional<QString>(QStringLiteral("3"));
    }
    void metaTryParseRejects()
    {
        QFETCH(std::optional<QString>, text);
        QVERIFY(!ToolMeta::tryParse(text));
    }

    void metaCopyWithKeepsExitCodeAndTimeout()
    {
        ToolMeta m;
        m.exitCode = 2;
        m.timedOut = true;
        // The arguments are the duration, truncated, the log path and cancelled. Exit code and
        // timeout are not among them and must carry over from m.
        const ToolMeta c = m.copyWith(5, true, QStringLiteral("/p"), true);
        QCOMPARE(c.exitCode, std::optional<int>(2));
        QVERIFY(c.timedOut);
        QCOMPARE(c.durationMs, std::optional<qint64>(5));
        QVERIFY(c.truncated && c.cancelled);
        QCOMPARE(*c.logPath, QStringLiteral("/p"));
        // Called without arguments, copyWith keeps the path, so leaving it out does not clear it.
        QCOMPARE(c.copyWith().logPath, c.logPath);
    }

    void parsedArguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed"); // compact JSON, or "throws"
        // Blank text, empty text and valid JSON that is no object all give an empty object, so a
        // caller always gets an object to look up arguments in. Only text that cannot be parsed
        // throws, as in the last two rows.
        QTest::newRow("blanks") << " \n\t " << "{}";
        QTest::newRow("empty") << "" << "{}";
        QTest::newRow("array") << "[1,2]" << "{}";
        QTest::newRow("number") << "3" << "{}";
        QTest::newRow("string") << "\"x\"" << "{}";
        QTest::newRow("object keeps order") << "{\"b\":1,\"a\":\"x\"}" << "{\"b\":1,\"a\":\"x\"}";
        QTest::newRow("unbalanced") << "{" << "throws";
        QTest::newRow("trailing junk") << "{\"a\":1} x" << "throws";
    }
    void parsedArguments()
    {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        const ToolCall call{QStringLiteral("c1"), QStringLiteral("read_file"), text};
        if (parsed == QLatin1String("throws")) {
            QVERIFY_THROWS_EXCEPTION(std::exception, (void)call.parsedArguments());
            // There is no value to compare once the call has thrown.
            return;
        }
        QCOMPARE(QString::fromStdString(call.parsedArguments().dump()), parsed);
    }

    void callFromJson_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("full") << "{\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}}"
                              << "call_1" << "read_file" << "{\"path\":\"a\"}";
        // If "function" is not an object, name and arguments stay empty and nothing is thrown.
        QTest::newRow("function as string") << "{\"function\":\"read_file\"}" << "" << "" << "";
        // A numeric id becomes its text, "7", while a null name becomes an empty string and not
        // the word "null".
        QTest::newRow("number id, null name") << "{\"id\":7,\"function\":{\"name\":null}}" << "7" << "" << "";
        // Arguments sent as an object are written out as compact JSON text, so the field holds the
        // same kind of string as in the first row.
        QTest::newRow("arguments as object") << "{\"function\":{\"name\":\"x\",\"arguments\":{\"a\":1}}}" << "" << "x"
                                             << "{\"a\":1}";
        QTest::newRow("not an object") << "[]" << "" << "" << "";
    }
    void callFromJson()
    {
        QFETCH(QString, item);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        const ToolCall call = ToolCall::fromJson(ToolArgs::parse(item.toStdString()));
        QCOMPARE(call.id, id);
        QCOMPARE(call.name, name);
        QCOMPARE(call.arguments, arguments);
    }

    // In the JSON the arguments are a string that itself holds JSON, which is why their quotes
    // appear escaped in the dump. Reading back must undo that escaping exactly once.
    void callToJson()
    {
        const ToolCall call{QStringLiteral("c"), QStringLiteral("git"), QStringLiteral("{\"action\":\"push\"}")};
        QCOMPARE(QString::fromStdString(call.toJson().dump()),
                 QStringLiteral("{\"id\":\"c\",\"type\":\"function\",\"function\":{\"name\":\"git\",\"arguments\":\"{\\\"action\\\":\\\"push\\\"}\"}}"));
        const ToolCall back = ToolCall::fromJson(call.toJson());
        QCOMPARE(back.arguments, call.arguments);
    }

    // ToolResult::error puts "Error: " in front of the message, marks the result as failed and
    // keeps the given meta. The lists stay empty.
    void resultError()
    {
        ToolMeta meta;
        meta.timedOut = true;
        const ToolResult r = ToolResult::error(QStringLiteral("nope"), meta);
        QCOMPARE(r.content, QStringLiteral("Error: nope"));
        QVERIFY(r.isError);
        QVERIFY(r.meta.timedOut);
        QVERIFY(r.images.isEmpty() && r.sources.isEmpty() && r.files.isEmpty());
    }

    void tokenCallsListenersOnce()
    {
        auto token = CancellationToken::create();
        QStringList calls;
        token->onCancel([&] { calls << QStringLiteral("a"); });
        // Declared before the listener is added, because the lambda captures it by reference and
        // calls it later, when the assignment below has filled it.
        CancellationToken::Remover removeB;
        removeB = token->onCancel([&] {
            calls << QStringLiteral("b");
            removeB(); // removing itself while the token walks its list
        });
        const auto removeC = token->onCancel([&] { calls << QStringLiteral("c"); });
        // Removed before the cancel, so "c" must never be recorded.
        removeC();
        token->cancel();
        // The second cancel must call no listener again, so "a" and "b" each appear once.
        token->cancel();
        QCOMPARE(calls, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(token->cancelled());

        bool late = false;
        // The token is already cancelled, so the listener runs at once, inside onCancel. Otherwise
        // code that registers late would wait for a cancel that never comes.
        const auto remover = token->onCancel([&] { late = true; });
        QVERIFY(late);
        // The remover returned in this case has nothing left to remove but must still be callable.
        remover();
    }

    void removerOutlivesToken()
    {
        // Declared outside the inner block so that it is still there when the token pointer goes
        // out of scope.
        CancellationToken::Remover remover;
        {
            auto token = CancellationToken::create();
            remover = token->onCancel([] {});
        }
        remover(); // must not touch freed memory
    }

    void permissionTitle()
    {
        PermissionRequest r{QStringLiteral("git"), QStringLiteral("push"), QString(), QStringLiteral("none"), true};
        QCOMPARE(r.title(), QStringLiteral("git · push"));
        // Without an action the title is the tool name alone, with no separator left hanging after
        // it.
        r.action.clear();
        QCOMPARE(r.title(), QStringLiteral("git"));
    }

    // The readers accept loosely typed values. 1e300 is limited to the largest integer, the string
    // "12" is read as 12, and null counts as missing, so the default applies.
    void argumentReaders()
    {
        const ToolArgs args = ToolArgs::parse("{\"start_line\":1e300,\"n\":\"12\",\"s\":3,\"b\":\"true\",\"z\":null}");
        QCOMPARE(argInt(args, "start_line", 1), std::numeric_limits<qint64>::max());
        QCOMPARE(argInt(args, "n", 1), 12);
        QCOMPARE(argInt(args, "z", 4), 4);
        QCOMPARE(argString(args, "s"), QStringLiteral("3"));
        QCOMPARE(argString(args, "z", QStringLiteral("d")), QStringLiteral("d"));
        // Here the string "true" counts as true, unlike in ToolMeta, where only a JSON true sets a
        // flag.
        QVERIFY(argBool(args, "b", false));
    }
};

QTEST_GUILESS_MAIN(TestToolRecords)
#include "tst_tool_records.moc"
