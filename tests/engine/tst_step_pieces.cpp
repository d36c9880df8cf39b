/*
 * Checks the parts behind one model step: joining streamed deltas, explaining an empty reply,
 * estimating how much of a prompt must be read anew, and passing a stop on to a child token.
 * Deltas enter a StepAccumulator in arrival order, each with its time, and toolCalls() or
 * outcome() then gives the joined result. The test methods share no state, so each can run alone,
 * and none needs a server, a database or a window.
 */
#include "engine/prepare_next.h"
#include "engine/run_step.h"
#include "engine/step_accumulator.h"

#include <QTest>

using namespace kv;

namespace {

ChatDelta pieces(QList<ToolCallDelta> calls)
{
    ChatDelta d;
    d.toolCalls = std::move(calls);
    return d;
}

ChatMessageInput text(const QString &role, const QString &content)
{
    ChatMessageInput m;
    m.role = role;
    m.content = content;
    return m;
}

} // namespace

class TestStepPieces : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void assemblesToolCalls()
    {
        const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1000);
        StepAccumulator acc(t0);
        // The piece for index 1 arrives before the one for index 0, yet the result is ordered by
        // index. Pieces with the same index are joined in arrival order: "read_" and "file" give
        // "read_file", and the two argument halves give {"p":1}.
        acc.add(pieces({ToolCallDelta{1, QStringLiteral("b-id"), QStringLiteral("read_"), QStringLiteral("{\"p\":")}}),
                t0.addMSecs(5));
        acc.add(pieces({ToolCallDelta{0, std::nullopt, QStringLiteral("list_files"), QStringLiteral("{}")}}), t0.addMSecs(9));
        acc.add(pieces({ToolCallDelta{1, QString(), QStringLiteral("file"), QStringLiteral("1}")}}), t0.addMSecs(12));
        const auto calls = acc.toolCalls(QStringLiteral("abcdef0123456789"));
        QCOMPARE(calls.size(), 2);
        // Index 0 came without an id, so one is built from the text passed to toolCalls():
        // "call_", its first eight characters "abcdef01", then "_" and the index 0.
        QCOMPARE(calls[0].id, QStringLiteral("call_abcdef01_0"));
        QCOMPARE(calls[0].name, QStringLiteral("list_files"));
        QCOMPARE(calls[1].id, QStringLiteral("b-id")); // a later empty id does not erase it
        QCOMPARE(calls[1].name, QStringLiteral("read_file"));
        QCOMPARE(calls[1].arguments, QStringLiteral("{\"p\":1}"));
        // A tool call piece counts as a token, so the time is that of the first delta added, 5 ms
        // after the start, though it belongs to the later call in the list.
        QCOMPARE(acc.firstTokenAt(), t0.addMSecs(5));
    }

    void keepsLatestValues()
    {
        StepAccumulator acc(QDateTime::fromMSecsSinceEpoch(0));
        ChatDelta usage;
        usage.usage = ChatUsage{10, 5, std::nullopt};
        usage.model = QStringLiteral("m1");
        acc.add(usage, QDateTime::fromMSecsSinceEpoch(1));
        QVERIFY(!acc.firstTokenAt()); // usage alone is no token
        ChatDelta text;
        text.content = QStringLiteral("Hi");
        acc.add(text, QDateTime::fromMSecsSinceEpoch(2));
        // The model name and usage came with the first delta and the text with the second. The
        // outcome holds all three, so a delta that lacks a field must leave the earlier value in
        // place.
        const StepOutcome out = acc.outcome(QStringLiteral("x"), QDateTime::fromMSecsSinceEpoch(3));
        QCOMPARE(out.usage->promptTokens, 10);
        QCOMPARE(out.model, QStringLiteral("m1"));
        QCOMPARE(out.content, QStringLiteral("Hi"));
        QVERIFY(out.toolCalls.isEmpty());

        // With no delta added and an invalid end time, outcome() still has to return a usable,
        // empty result.
        const StepOutcome empty = StepAccumulator(QDateTime::fromMSecsSinceEpoch(0)).outcome(QStringLiteral("x"), {});
        QVERIFY(empty.content.isEmpty() && !empty.firstTokenAt && empty.toolCalls.isEmpty());
    }

    // An empty expected text stands for "no reason given". The "answer" row has content, so finish
    // "length" is ignored; "plain empty" ended normally without thinking, so there is nothing to
    // explain. In "length bare" the reasoning is a single space, which counts as no thinking.
    void emptyReplyReasons_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("finish");
        QTest::addColumn<QString>("reasoning");
        QTest::addColumn<bool>("withUsage");
        QTest::addColumn<QString>("expected");
        QTest::newRow("answer") << "ok" << "length" << "" << true << "";
        QTest::newRow("plain empty") << "  " << "stop" << "" << false << "";
        QTest::newRow("length thinking")
            << "" << "length" << "hmm" << true
            << "The model ran out of room while it was still thinking, so it wrote no answer. The request took 12,345 "
               "tokens and the reply 678. Its thinking is kept above. Lower Thinking, compact or shorten the chat, or "
               "use a server with a larger context.";
        QTest::newRow("length bare") << "" << "length" << " " << false
                                     << "The model ran out of room before it wrote anything. Compact or shorten the "
                                        "chat, or use a server with a larger context.";
        QTest::newRow("thought only") << "" << "stop" << "hmm" << false
                                      << "The model stopped after thinking and wrote no answer. Its thinking is kept "
                                         "above. Try again, or lower Thinking.";
    }
    void emptyReplyReasons()
    {
        QFETCH(QString, content);
        QFETCH(QString, finish);
        QFETCH(QString, reasoning);
        QFETCH(bool, withUsage);
        QFETCH(QString, expected);
        const auto usage = withUsage ? std::optional<ChatUsage>(ChatUsage{12345, 678, std::nullopt}) : std::nullopt;
        // value_or() turns a missing reason into an empty string, so this comparison does not tell
        // a missing reason from an empty one.
        QCOMPARE(emptyReplyReason(content, finish, reasoning, usage).value_or(QString()), expected);
    }

    void thousandsGroups()
    {
        QCOMPARE(thousands(1234567), QStringLiteral("1,234,567"));
        // 999 and 1000 lie on either side of the first separator.
        QCOMPARE(thousands(999), QStringLiteral("999"));
        QCOMPARE(thousands(1000), QStringLiteral("1,000"));
        QCOMPARE(thousands(0), QStringLiteral("0"));
    }

    void unreadTokens()
    {
        const QList<ChatMessageInput> sent{text("system", "s"), text("user", "a"), text("assistant", "b")};
        QList<ChatMessageInput> next = sent;
        next << text("user", "c");
        QCOMPARE(PrepareNext::commonPrefix(sent, next), 3);
        QCOMPARE(PrepareNext::unreadTokens(sent, next), 0); // everything read is still the start

        QList<ChatMessageInput> trimmed = next;
        // Changing message 1 breaks the shared start there: only the system message still matches,
        // and everything from index 1 on must be read again, including the unchanged assistant
        // message behind it.
        trimmed[1] = text("user", QString(5990, QLatin1Char('x')));
        QCOMPARE(PrepareNext::commonPrefix(sent, trimmed), 1);
        // The estimate is one token per four characters of each message's JSON, rounded up per
        // message: 5 characters give (5 + 3) / 4 = 2. The 5990 x's alone come to 1498, which
        // carries the sum past kMinUnreadTokens.
        int expected = 0;
        for (int i = 1; i < trimmed.size(); ++i)
            expected += (QString::fromStdString(trimmed[i].toJson().dump()).size() + 3) / 4;
        QCOMPARE(PrepareNext::unreadTokens(sent, trimmed), expected);
        QVERIFY(expected >= PrepareNext::kMinUnreadTokens);
    }

    // A run's stop token reaches the token of the stream or tool call in progress; the run's other
    // listeners follow in order, and a second cancel changes nothing.
    void childTokenFollowsTheRun()
    {
        auto run = CancellationToken::create();
        QStringList calls;
        // The child attaches to the run when it is built, ahead of the two listeners below. That
        // is why "step" comes first in the expected order.
        auto stream = std::make_unique<ChildToken>(run);
        const CancellationTokenPtr streamToken = stream->token();
        streamToken->onCancel([&] { calls << QStringLiteral("step"); });
        run->onCancel([&] {
            calls << QStringLiteral("first");
            // A listener added while cancelling runs at once.
            run->onCancel([&] { calls << QStringLiteral("late"); });
        });
        run->onCancel([&] { calls << QStringLiteral("second"); });
        {
            const ChildToken gone(run); // a finished call's token no longer hears the run
            QVERIFY(!gone.token()->cancelled());
        }
        run->cancel();
        QVERIFY(run->cancelled());
        QVERIFY(streamToken->cancelled());
        // "late" is registered while "first" is running and runs on the spot, so it lands before
        // "second", which was registered earlier.
        QCOMPARE(calls, QStringList({"step", "first", "late", "second"}));
        run->cancel(); // twice is harmless
        QCOMPARE(calls.size(), 4);
        const ChildToken after(run); // a stream opened after the stop is stopped from the start
        QVERIFY(after.token()->cancelled());

        // Cancelling the child alone leaves the run going.
        auto other = CancellationToken::create();
        const ChildToken call(other);
        call.token()->cancel();
        QVERIFY(!other->cancelled());
    }
};

// The guiless main starts a QCoreApplication, enough for code without windows. The moc include
// after it is needed because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestStepPieces)
#include "tst_step_pieces.moc"
