#include "tools/loop_guard.h"

#include <QTest>

using namespace kv;

namespace {

// The id is the same for every call, and signatureText() expects no id in the signature, so two
// calls here differ by name and arguments alone.
ToolCall call(const QString &name, const QString &arguments)
{
    return ToolCall{QStringLiteral("id"), name, arguments};
}

QString verdictName(LoopVerdict v)
{
    // A value outside the three cases falls through to an empty string, which matches no expected
    // verdict.
    switch (v) {
    case LoopVerdict::fresh: return QStringLiteral("fresh");
    case LoopVerdict::repeat: return QStringLiteral("repeat");
    case LoopVerdict::stop: return QStringLiteral("stop");
    }
    return {};
}

} // namespace

class TestLoopGuard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row holds two argument strings and whether they must count as the same call. Key order
    // and blanks around string values don't matter, even when nested; array order and value types
    // do.
    void signature_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("key order and blanks") << "{\"b\":1,\"a\":\" x \"}" << "{\"a\":\"x\",\"b\":1}" << true;
        QTest::newRow("nested") << "{\"o\":{\"z\":[\" a\",{\"y\":2,\"x\":1}],\"k\":null}}"
                                << "{\"o\":{\"k\":null,\"z\":[\"a\",{\"x\":1,\"y\":2}]}}" << true;
        QTest::newRow("a number differs") << "{\"a\":1}" << "{\"a\":2}" << false;
        QTest::newRow("array order matters") << "{\"a\":[1,2]}" << "{\"a\":[2,1]}" << false;
        QTest::newRow("blank and empty arguments") << "  " << "{}" << true;
        QTest::newRow("bad JSON by trimmed text") << " {oops " << "{oops" << true;
        QTest::newRow("bad JSON differs from good") << "{oops" << "{}" << false;
        QTest::newRow("string vs number") << "{\"a\":\"1\"}" << "{\"a\":1}" << false;
        // The bytes c3 a9 are UTF-8 for é. By code unit the keys sort as B (66), a (97), é (233),
        // whichever order they arrive in.
        QTest::newRow("code-unit key order") << "{\"a\":1,\"B\":2,\"\xc3\xa9\":3}" << "{\"\xc3\xa9\":3,\"B\":2,\"a\":1}"
                                             << true;
    }
    void signature()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(LoopGuard::signature(call(QStringLiteral("read_file"), a))
                     == LoopGuard::signature(call(QStringLiteral("read_file"), b)),
                 same);
    }

    void signatureText()
    {
        QCOMPARE(LoopGuard::signature(call(QStringLiteral("t"), QStringLiteral("{\"b\":1,\"a\":\" x \",\"B\":0}"))),
                 QStringLiteral("t:{\"B\":0,\"a\":\"x\",\"b\":1}"));
        // Arguments that don't parse are trimmed and written as a quoted JSON string. An object's
        // signature has a brace after the colon, so the two kinds can't collide.
        QCOMPARE(LoopGuard::signature(call(QStringLiteral("t"), QStringLiteral(" {\"a\" "))),
                 QStringLiteral("t:\"{\\\"a\\\"\""));
    }

    void sameCallSequence()
    {
        LoopGuard guard;
        const ToolCall c = call(QStringLiteral("read_file"), QStringLiteral("{\"path\":\"a\"}"));
        ToolResult first;
        first.content = QStringLiteral("file body");
        first.sources = {QStringLiteral("s")};
        QStringList verdicts;
        for (int i = 0; i < 5; ++i) {
            // Follows the caller's protocol: only a fresh call is run and recorded, so the result
            // kept for later repeats is the first one.
            const LoopVerdict v = guard.check(c);
            verdicts << verdictName(v);
            if (v == LoopVerdict::fresh)
                guard.record(c, first);
        }
        QCOMPARE(verdicts, QStringList({"fresh", "repeat", "repeat", "stop", "stop"}));
        // Five checks leave the count at 2, because the two stop verdicts don't add to it. No tool
        // is capped either, since this stop came from repetition and not from the number of calls.
        QCOMPARE(guard.repeatCount(), 2);
        QVERIFY(!guard.cappedTool());
        QCOMPARE(guard.stopMessage(c),
                 QStringLiteral("Stopped: the model kept repeating the same read_file call without progress."));
        // The recorded result can still be replayed after a stop: a notice goes in front of the
        // old content, and the sources are carried over.
        const ToolResult r = guard.repeated(c);
        QCOMPARE(r.content,
                 QStringLiteral("[Repeated call: read_file was already called with exactly these arguments this turn, "
                                "so it was not run again. The earlier result is below. Do not repeat it; use what you "
                                "have or change approach.]\nfile body"));
        QVERIFY(!r.isError);
        QCOMPARE(r.sources, first.sources);
        QCOMPARE(r.meta, ToolMeta{});
    }

    void repeatOfAnErrorIsAnError()
    {
        LoopGuard guard;
        const ToolCall c = call(QStringLiteral("fetch_url"), QStringLiteral("{\"url\":\"x\"}"));
        QCOMPARE(guard.check(c), LoopVerdict::fresh);
        guard.record(c, ToolResult::error(QStringLiteral("Timed out")));
        QCOMPARE(guard.check(c), LoopVerdict::repeat);
        const ToolResult r = guard.repeated(c);
        // The error flag survives the replay, so the notice in front can't make a failed call look
        // like a success.
        QVERIFY(r.isError);
        QVERIFY(r.content.startsWith(QStringLiteral("[Repeated call: fetch_url ")));
        QVERIFY(r.content.endsWith(QStringLiteral("]\nError: Timed out")));
    }

    void repeatWithoutResultIsNotRun()
    {
        LoopGuard guard;
        const ToolCall c = call(QStringLiteral("list_files"), QStringLiteral("{}"));
        // Nothing was checked or recorded for this call, so there is no earlier result to show.
        // The answer is an error that wraps the text of stopMessage().
        const ToolResult r = guard.repeated(c);
        QVERIFY(r.isError);
        QCOMPARE(r.content, QStringLiteral("Error: Not run: Stopped: the model kept repeating the same list_files call "
                                           "without progress."));
    }

    void perToolCap()
    {
        LoopGuard guard;
        for (int i = 1; i <= 400; ++i) {
            // Each number gives a new signature, so repetition never triggers and only the
            // per-tool count grows. The count comes from check() alone, as nothing is recorded
            // here.
            const ToolCall c = call(QStringLiteral("search_files"), QStringLiteral("{\"q\":%1}").arg(i));
            QCOMPARE(guard.check(c), LoopVerdict::fresh);
        }
        const ToolCall last = call(QStringLiteral("search_files"), QStringLiteral("{\"q\":401}"));
        // The limit is inclusive: call 400 is still fresh and call 401 stops, although its
        // arguments are new.
        QCOMPARE(guard.check(last), LoopVerdict::stop);
        QCOMPARE(guard.cappedTool(), std::optional<QString>(QStringLiteral("search_files")));
        QCOMPARE(guard.stopMessage(last), QStringLiteral("Stopped: more than 400 search_files calls in one reply."));
        QCOMPARE(guard.repeated(last).content,
                 QStringLiteral("Error: Not run: Stopped: more than 400 search_files calls in one reply."));
        // Other tools are counted on their own.
        const ToolCall other = call(QStringLiteral("read_file"), QStringLiteral("{}"));
        QCOMPARE(guard.check(other), LoopVerdict::fresh);
        // The message depends on the tool of the call passed in, so the cap reached by
        // search_files doesn't leak into the text for read_file.
        QCOMPARE(guard.stopMessage(other),
                 QStringLiteral("Stopped: the model kept repeating the same read_file call without progress."));
    }
};

// Runs without a GUI application. The moc include has to follow because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestLoopGuard)
#include "tst_loop_guard.moc"
