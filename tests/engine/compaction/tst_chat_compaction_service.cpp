/*
 * Drives compaction, the folding of older chat rows into one summary written by the model, against
 * a fake model server. A test queues replies, runs a service coroutine to its end with waitTask,
 * then checks the request bodies the server recorded, the rows read back and the state that was
 * published. Replies are used in the order they were queued, so with tools on the notes pass must
 * be queued before the summary; with tools off there is no notes pass. Budgets, trimming of cut
 * text and the recent window are checked from tables and need no server.
 */
#include "compaction_fixture.h"
#include "core/client/connection_errors.h"
#include "engine/compaction/summary_request.h"
#include "temp_dir.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

using namespace kv;
using namespace kv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Persona = FakeModelServer::Persona;

// Lets the window column of budgets_data hold an optional, so that an unknown window can be a
// table row like the known sizes.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Compares JSON as text, which makes a failed QCOMPARE readable and is stricter than comparing
// values: 1842 and 1842.0 are equal numbers in nlohmann::json but dump differently. Key order
// counts too, because ordered_json keeps insertion order.
QString dump(const Json &value)
{
    return QString::fromStdString(value.dump());
}

// A message without content, such as one that only carries tool calls, reads as an empty string.
// Content that is present must be a string, since value() throws on another type.
QString textOf(const Json &message)
{
    return QString::fromStdString(message.value("content", std::string()));
}

// Keeps the order of the request, so callers can compare against an exact list. A body without
// tools gives an empty list.
QStringList toolNames(const Json &body)
{
    QStringList names;
    for (const Json &tool : body.value("tools", Json::array()))
        names.append(QString::fromStdString(tool["function"]["name"].get<std::string>()));
    return names;
}

int compactedCount(const QList<Message> &rows)
{
    int n = 0;
    for (const Message &m : rows)
        n += m.compacted ? 1 : 0;
    return n;
}

// Finds the summary in force. A summary that has itself been folded into a later one is flagged
// compacted and is passed over; with none left the result is empty.
std::optional<Message> summaryRow(const QList<Message> &rows)
{
    for (const Message &m : rows) {
        if (m.role == MessageRole::Summary && !m.compacted)
            return m;
    }
    return std::nullopt;
}

} // namespace

class TestChatCompaction : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void budgets_data()
    {
        QTest::addColumn<std::optional<qint64>>("window");
        QTest::addColumn<int>("words");
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<qint64>("kept");
        QTest::addColumn<int>("reply");
        // The columns fit together: reply is three times words (3 x 200 = 600), and kept is 35 %
        // of the window, rounded (2048 x 0.35 = 716.8, so 717). Words and chunk have a floor, seen
        // here as 200 and 2000.
        QTest::newRow("2048") << std::optional<qint64>(2048) << 200 << qint64(2000) << qint64(717) << 600;
        QTest::newRow("8192") << std::optional<qint64>(8192) << 614 << qint64(4506) << qint64(2867) << 1842;
        // An unknown window gets the same budget as one of 8192 tokens.
        QTest::newRow("unknown") << std::optional<qint64>() << 614 << qint64(4506) << qint64(2867) << 1842;
        // From here words and chunk sit at their ceilings of 1200 and 20000, so a larger window
        // only raises the kept part.
        QTest::newRow("65536") << std::optional<qint64>(65536) << 1200 << qint64(20000) << qint64(22938) << 3600;
        QTest::newRow("1M") << std::optional<qint64>(1'000'000) << 1200 << qint64(20000) << qint64(350000) << 3600;
    }

    void budgets()
    {
        QFETCH(std::optional<qint64>, window);
        QFETCH(int, words);
        QFETCH(qint64, chunk);
        QFETCH(qint64, kept);
        QFETCH(int, reply);
        const CompactionBudget b = CompactionBudget::forWindow(window);
        QCOMPARE(b.words, words);
        QCOMPARE(b.chunkTokens, chunk);
        QCOMPARE(b.keptTokens, kept);
        QCOMPARE(b.replyTokens, reply);
        // Three tokens a word would give 6000 here, so this pins the upper bound on the reply.
        QCOMPARE(summaryMaxTokens(2000), 4000);
    }

    void trimCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The last newline or sentence end wins, as long as it lies in the second half of the
        // text; what follows it counts as unfinished and is dropped.
        QTest::newRow("unfinished last line")
            << "First line of facts.\nSecond line of facts.\nThird line cut o" << "First line of facts.\nSecond line of facts.";
        // The newline comes too early to cut at, but the first sentence ends at character 43 of
        // 63, past the middle, so the cut falls there.
        QTest::newRow("sentence end in the second half")
            << "A heading\nOne sentence that is long enough. Another one that st"
            << "A heading\nOne sentence that is long enough.";
        QTest::newRow("question mark at the end") << "Short\nWhat is left to decide here?  " << "Short\nWhat is left to decide here?";
        // The only full stop is character 11 of 57. Cutting there would throw away most of the
        // summary, so the text stays whole, unfinished or not.
        QTest::newRow("nothing in the second half") << "Everything. is in one long clause without any stop at all"
                                                    << "Everything. is in one long clause without any stop at all";
        QTest::newRow("trailing space only") << "whole text \n\n" << "whole text";
        QTest::newRow("empty") << "" << "";
    }

    void trimCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(trimCutSummary(text), expected);
    }

    void summaryRequest()
    {
        CompactionFixture f(Persona::llamaCpp);
        // The scripted reply names its own model, test-model, while the request asks for qwen3-8b.
        // The two differ so that the checks below can tell which one ends up in the result.
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("A tidy summary.")));
        const OpenAiClient client(std::nullopt, f.server.baseUrl(), ServerType::llamaCpp);
        const SummaryResult result = waitTask(summariseWith(client, QStringLiteral("qwen3-8b"),
                                                            {ChatMessageInput{QStringLiteral("user"), QStringLiteral("x"), {}, {}, {}, {}}},
                                                            614));
        QCOMPARE(result.text, QStringLiteral("A tidy summary."));
        QCOMPARE(result.model, std::optional<QString>(QStringLiteral("test-model")));
        QVERIFY(result.usage);
        QCOMPARE(result.usage->promptTokens, 700);
        const Json body = f.chatBodies().value(0);
        QCOMPARE(dump(body["model"]), dump(Json("qwen3-8b")));
        QCOMPARE(dump(body["temperature"]), dump(Json(0.2)));
        // 614 words at three tokens each.
        QCOMPARE(dump(body["max_tokens"]), dump(Json(1842)));
        // A llama.cpp server is told to switch thinking off through the template arguments; the
        // reasoning_effort field must then stay out of the request.
        QCOMPARE(dump(body["chat_template_kwargs"]), dump(Json{{"enable_thinking", false}}));
        QVERIFY(!body.contains("tools"));
        QVERIFY(!body.contains("reasoning_effort"));
    }

    void reasoningOnlyReply_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("advice");
        // The enum travels through the table as an int and is cast back in the test. With auto or
        // openAi the advice is to correct the server type; with ollama the type is already
        // specific, so it suggests another model.
        QTest::newRow("auto") << int(ServerType::auto_) << "set the connection's server type to what it is";
        QTest::newRow("openAi") << int(ServerType::openAi) << "set the connection's server type to what it is";
        QTest::newRow("ollama") << int(ServerType::ollama) << "try another model for this chat";
    }

    void reasoningOnlyReply()
    {
        QFETCH(int, type);
        QFETCH(QString, advice);
        CompactionFixture f;
        // The stream holds reasoning only and ends with the reason "length", so the token limit
        // was reached before any answer text arrived. That must raise an error that explains
        // itself, not yield an empty summary.
        f.server.replyChat(FakeModelServer::stream({FakeModelServer::deltaChunk(Json{{"reasoning_content", "hmm"}}),
                                                    FakeModelServer::deltaChunk(Json::object(), "length")}));
        const OpenAiClient client(std::nullopt, f.server.baseUrl(), ServerType(type));
        try {
            (void)waitTask(summariseWith(client, std::nullopt, {}, 200));
            QFAIL("a reply of reasoning only must fail");
        } catch (const ConnectionException &e) {
            QVERIFY(e.message().startsWith(QStringLiteral("The model spent its whole answer thinking and wrote no summary. ")));
            QVERIFY2(e.message().contains(advice), qPrintable(e.message()));
        }
    }

    void cutReplyLosesItsLastLine()
    {
        CompactionFixture f;
        // The finish reason "length" marks the reply as cut off, which is what brings trimming
        // into play. "Open: the mig" stops in mid-word, so the result ends after "SQLite."
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("Goals: ship it.\nDecisions: SQLite.\nOpen: the mig"),
                                                           "length"));
        const OpenAiClient client(std::nullopt, f.server.baseUrl(), ServerType::openAi);
        QCOMPARE(waitTask(summariseWith(client, std::nullopt, {}, 200)).text,
                 QStringLiteral("Goals: ship it.\nDecisions: SQLite."));
    }

    void summaryTimeLimit()
    {
        CompactionFixture f;
        // One chunk arrives and then the stream stays open. The 300 ms limit must therefore cover
        // the whole reply, not just the wait for its first text.
        f.server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("slow"))).hold());
        const OpenAiClient client(std::nullopt, f.server.baseUrl(), ServerType::openAi);
        try {
            (void)waitTask(summariseWith(client, std::nullopt, {}, 200, {}, 300ms));
            QFAIL("must time out");
        } catch (const TimeoutException &e) {
            QCOMPARE(e.message(), kSummaryTimeoutMessage);
        }
    }

    void compactNowWritesSummary()
    {
        CompactionFixture f;
        // Four turns with two kept leave turns 0 and 1 to fold, which are the 4 rows counted
        // further down.
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("2"));
        f.addTurns(4);
        const QList<Message> before = f.messages();
        // Planted so the test can see that a new run clears an error left by an earlier one.
        f.state.compactionError = QStringLiteral("an older failure");
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("  The user builds a parser.  ")));

        const auto id = waitTask(f.compaction->compactNow(f.conversationId));
        QVERIFY(id);
        QCOMPARE(f.server.chatRequests().size(), 1); // tools off: no notes pass
        const Json body = f.chatBodies().first();
        QCOMPARE(dump(body["model"]), dump(Json("chat-model")));
        QCOMPARE(dump(body["max_tokens"]), dump(Json(1842)));
        // The instructions state the word budget, and max_tokens above is three times that number.
        QVERIFY(textOf(body["messages"][0]).endsWith(QStringLiteral("At most 614 words.")));
        QVERIFY(textOf(body["messages"][1]).contains(QStringLiteral("User: question 0 ")));
        // Question 2 opens the first kept turn. It stays in the chat word for word, so it has no
        // place in the text to be summarised.
        QVERIFY(!textOf(body["messages"][1]).contains(QStringLiteral("question 2")));

        const QList<Message> after = f.messages();
        const auto summary = summaryRow(after);
        QVERIFY(summary);
        QCOMPARE(summary->id, *id);
        // The summary takes its place at the end of the folded stretch, ahead of the turns that
        // were kept.
        QCOMPARE(summary->seq, qint64(4));
        // The spaces around the model's text are trimmed, and the fixed lead goes on a line of its
        // own before it.
        QCOMPARE(summary->content, Compactor::kSummaryLead + QStringLiteral("\nThe user builds a parser."));
        // The row records the model named in the reply, not the chat-model that was requested.
        QCOMPARE(summary->model, std::optional<QString>(QStringLiteral("test-model")));
        QCOMPARE(summary->promptTokens, std::optional<qint64>(700));
        QCOMPARE(compactedCount(after), 4);
        // Each folded row points at the summary that replaced it. Undo depends on knowing which
        // rows belong to which summary.
        for (const Message &m : after) {
            if (m.compacted)
                QCOMPARE(m.compactedInto, std::optional<QString>(*id));
        }

        // The state showed the compaction and cleared the old error; it ends idle.
        QVERIFY(!f.published.isEmpty());
        // The first published state already shows the chat as busy with the old error gone, so a
        // listener does not see the two together.
        QVERIFY(f.published.first().compacting.contains(f.conversationId));
        QCOMPARE(f.published.first().compactionError, std::nullopt);
        QVERIFY(f.state.compacting.isEmpty());
        QVERIFY(!f.compaction->isCompacting(f.conversationId));
        QVERIFY(f.conversation().updatedAt > rowTime(0));

        // Undo removes the summary row, hence the equal row count, and clears both the flag and
        // the link on the rows it had folded.
        waitTask(f.db()->undoCompaction(*id));
        const QList<Message> undone = f.messages();
        QCOMPARE(undone.size(), before.size());
        for (qsizetype i = 0; i < before.size(); ++i) {
            QCOMPARE(undone[i].id, before[i].id);
            QCOMPARE(undone[i].content, before[i].content);
            QCOMPARE(undone[i].compacted, false);
            QCOMPARE(undone[i].compactedInto, std::nullopt);
        }
    }

    // Neither the chat nor its profile names a model, and the server refuses requests without one.
    void unnamedModelTakesTheServersPick()
    {
        CompactionFixture f;
        ConversationPatch change;
        // Assigning an empty optional writes "no model" to the chat. If the field were left
        // untouched, the chat would keep the fixture's chat-model and nothing would have to be
        // picked.
        change.model = std::optional<QString>();
        f.edit(change);
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(2);
        // The status comes in two shapes, a plain string and an object with a value. The loaded
        // model is listed second and spelled with a capital, so neither list order nor case may
        // decide the pick.
        f.server.setModels(Json::array({{{"id", "idle-model"}, {"status", "unloaded"}},
                                        {{"id", "warm-model"}, {"status", {{"value", "Loaded"}}}}}));
        // The 400 makes a request without a model fail the whole compaction, so the QVERIFY on
        // compactNow below also proves that a name was sent.
        f.server.http().on(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions")).handle([](const RecordedRequest &r) {
            if (!r.json().contains("model"))
                return FakeReply::error(400, QStringLiteral("model is required"));
            return CompactionFixture::summaryReply(QStringLiteral("Picked."));
        });
        QVERIFY(waitTask(f.compaction->compactNow(f.conversationId)));
        QCOMPARE(dump(f.chatBodies().last()["model"]), dump(Json("warm-model")));
        QCOMPARE(summaryRow(f.messages())->model, std::optional<QString>(QStringLiteral("test-model")));
    }

    void failedSummaryLeavesTheChatIntact_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("from the dialog") << false << "Compaction failed: ";
        QTest::newRow("automatic") << true << "Automatic compaction failed: ";
    }

    void failedSummaryLeavesTheChatIntact()
    {
        QFETCH(bool, automatic);
        QFETCH(QString, prefix);
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        const QList<Message> before = f.messages();
        // With tools off the first request is the summary itself, so this error hits the
        // compaction and not a notes pass.
        f.server.replyChat(FakeReply::error(500, QStringLiteral("out of memory")));
        QCOMPARE(waitTask(f.compaction->compactNow(f.conversationId, automatic)), std::nullopt);
        // Whole rows are compared, so a stray flag, link or summary row left by the failed run
        // would show.
        QCOMPARE(f.messages(), before);
        QCOMPARE(f.state.compactionError,
                 std::optional<QString>(prefix + QStringLiteral("HTTP 500 from 127.0.0.1: out of memory")));
        QVERIFY(f.state.compacting.isEmpty());

        // Not left busy: the next attempt runs and succeeds.
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("ok")));
        QVERIFY(waitTask(f.compaction->compactNow(f.conversationId, automatic)));
        QCOMPARE(f.state.compactionError, std::nullopt);
    }

    void emptySummaryIsAnError()
    {
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        // Blank text counts as empty once trimmed. Accepting it would fold real turns into a
        // summary that says nothing.
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("   ")));
        QCOMPARE(waitTask(f.compaction->compactNow(f.conversationId)), std::nullopt);
        QCOMPARE(f.state.compactionError,
                 std::optional<QString>(QStringLiteral("Compaction failed: The model returned an empty summary.")));
        QCOMPARE(compactedCount(f.messages()), 0);
    }

    void nothingToCompact()
    {
        CompactionFixture f;
        // The keepTurns setting is left at its default, which covers these three turns, so no
        // older turn remains to fold.
        f.addTurns(3);
        f.state.compactionError = QStringLiteral("an older failure");
        QCOMPARE(waitTask(f.compaction->compactNow(f.conversationId)), std::nullopt);
        QVERIFY(f.server.chatRequests().isEmpty());
        // Even a run that finds no work clears the old error and, as checked below, moves the
        // chat's updatedAt forward.
        QCOMPARE(f.state.compactionError, std::nullopt);
        QVERIFY(f.state.compacting.isEmpty());
        QCOMPARE(compactedCount(f.messages()), 0);
        QVERIFY(f.conversation().updatedAt > rowTime(0));
    }

    void streamingChatIsLeftAlone()
    {
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        // An entry here marks the chat as having a reply in progress.
        f.state.streamingByConversation.insert(f.conversationId, QStringLiteral("reply-row"));
        QCOMPARE(waitTask(f.compaction->compactNow(f.conversationId)), std::nullopt);
        QVERIFY(f.server.chatRequests().isEmpty());
        // The refusal comes before any state change, so listeners never see the chat flash up as
        // compacting.
        QVERIFY(f.published.isEmpty());

        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("mid-reply")));
        // The last argument lets the call through although the chat is streaming. The reply loop
        // needs this, because it compacts in the middle of its own reply.
        QVERIFY(waitTask(f.compaction->compactNow(f.conversationId, true, true)));
    }

    void oneCompactionAtATime()
    {
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        // The server withholds even the response head until release() is called with this key,
        // which keeps the first compaction in flight for as long as the test needs.
        f.server.replyChat(FakeReply::stream().holdHead(QStringLiteral("summary")));
        // The outer optional tells whether the coroutine has finished, the inner one is
        // compactNow's own result. A plain optional could not tell "still running" from "finished
        // without a summary".
        std::optional<std::optional<QString>> first;
        // The coroutine reaches its captures through the lambda object, so the lambda has to be a
        // named local that outlives the run. Calling a temporary lambda would leave the captures
        // dangling after the first suspension.
        const auto run = [&]() -> QCoro::Task<> { first = co_await f.compaction->compactNow(f.conversationId); };
        auto task = run();
        QTRY_COMPARE(f.server.chatRequests().size(), 1);
        QVERIFY(f.compaction->isCompacting(f.conversationId));
        // The second call returns at once with no id. It neither waits for the first nor sends a
        // request, as the unchanged count shows.
        QCOMPARE(waitTask(f.compaction->compactNow(f.conversationId)), std::nullopt);
        QCOMPARE(f.server.chatRequests().size(), 1);
        f.server.http().release(QStringLiteral("summary"));
        // The released stream was given no text, so only the end of the run and the cleared busy
        // mark are checked, not its result.
        QTRY_VERIFY(first.has_value());
        QVERIFY(!f.compaction->isCompacting(f.conversationId));
    }

    // Stop ends the summary request at once; nothing is written and no error is shown.
    void stopEndsTheCompaction()
    {
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        const QList<Message> before = f.messages();
        f.server.replyChat(FakeReply::stream().event(FakeModelServer::contentChunk(QStringLiteral("part"))).hold());
        const auto stop = CancellationToken::create();
        std::optional<std::optional<QString>> result;
        const auto run = [&]() -> QCoro::Task<> {
            result = co_await f.compaction->compactNow(f.conversationId, true, true, stop);
        };
        auto task = run();
        // Cancelling only after the request has reached the server makes sure the token interrupts
        // a summary in progress, not a run that has yet to start one.
        QTRY_COMPARE(f.server.chatRequests().size(), 1);
        stop->cancel();
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, std::nullopt);
        // The connection must really close; otherwise the server would go on generating for
        // nobody.
        QVERIFY(f.server.http().waitForClientDisconnects(1));
        QCOMPARE(f.messages(), before);
        QCOMPARE(f.state.compactionError, std::nullopt);
        QVERIFY(f.state.compacting.isEmpty());
        QVERIFY(!f.compaction->isCompacting(f.conversationId));
    }

    void autoTrigger_data()
    {
        QTest::addColumn<QString>("threshold");
        QTest::addColumn<int>("tokens");
        QTest::addColumn<double>("atLeast");
        QTest::addColumn<bool>("compacts");
        // A window of 1000 tokens.
        QTest::newRow("0.85 before the first call") << "0.8" << 850 << 0.9 << false;
        // The higher of the setting and atLeast decides. A fill of 0.85 passes 0.8 when atLeast is
        // 0.0, but the row above demands 0.9 and so does not compact.
        QTest::newRow("0.85 between tool rounds") << "0.8" << 850 << 0.0 << true;
        QTest::newRow("0.5") << "0.8" << 500 << 0.0 << false;
        // Here the setting is the higher of the two: 0.92 passes 0.9 but not 0.95.
        QTest::newRow("0.92 under threshold 0.95") << "0.95" << 920 << 0.9 << false;
        QTest::newRow("0.96 over threshold 0.95") << "0.95" << 960 << 0.9 << true;
        // The rows alone fill 0.70 of the window. The 150 tokens of tool definitions added in the
        // test bring it to 0.85, over the 0.8 limit.
        QTest::newRow("tool definitions count") << "0.8" << 700 << 0.0 << true;
    }

    void autoTrigger()
    {
        QFETCH(QString, threshold);
        QFETCH(int, tokens);
        QFETCH(double, atLeast);
        QFETCH(bool, compacts);
        CompactionFixture f;
        f.setSetting(QStringLiteral("compaction.threshold"), threshold);
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        ConversationPatch change;
        change.contextLimit = std::optional<qint64>(1000);
        f.edit(change);
        // The row's name switches this on, so renaming it in the table means changing it here too;
        // otherwise the estimate stays at 700 tokens and nothing compacts.
        if (QByteArray(QTest::currentDataTag()) == "tool definitions count")
            f.toolTokens = 150;
        // Seven rows of 10 tokens, then one that brings the estimate to the wanted size.
        QList<Message> rows;
        for (int i = 0; i < 8; ++i) {
            // Estimates count four characters to a token. For 850 tokens the last row needs (850 -
            // 70) x 4 = 3120 characters, that is 780 tokens on top of the 70 before it.
            const int size = i < 7 ? 40 : (tokens - 70) * 4;
            rows.append(row(i % 2 == 0 ? MessageRole::User : MessageRole::Assistant, chars(size), i + 1));
        }
        f.add(rows);
        f.server.setChatReply(CompactionFixture::summaryReply(QStringLiteral("Folded.")));
        waitTask(f.compaction->maybeAutoCompact(f.conversationId, atLeast, true));
        QCOMPARE(!f.server.chatRequests().isEmpty(), compacts);
        QCOMPARE(summaryRow(f.messages()).has_value(), compacts);
    }

    void notesPassBeforeCompaction()
    {
        CompactionFixture f;
        TempDir project;
        ConversationPatch change;
        change.toolsEnabled = true;
        change.projectPath = std::optional<QString>(project.path());
        f.edit(change);
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        QList<Message> rows;
        rows.append(row(MessageRole::User, QStringLiteral("read the log"), 1));
        Message call = row(MessageRole::Assistant, QString(), 2);
        // The call id t1 has to match the toolCallId of the output row below, as that is what ties
        // a tool result to its call.
        call.toolCallsJson = QStringLiteral("[{\"id\":\"t1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{}\"}}]");
        rows.append(call);
        Message output = row(MessageRole::Tool, chars(2000), 3);
        output.toolCallId = QStringLiteral("t1");
        output.name = QStringLiteral("read_file");
        rows.append(output);
        rows.append(row(MessageRole::Assistant, QStringLiteral("The log says SQLite."), 4));
        // This last user row opens the one turn that is kept. It makes the log reading an older
        // turn, whose output may then be trimmed.
        rows.append(row(MessageRole::User, QStringLiteral("thanks"), 5));
        f.add(rows);

        // No scope is given, so the note goes to the project folder, because the chat has one.
        f.server.replyChat(CompactionFixture::toolCallReply(
            QStringLiteral("n1"), QStringLiteral("notes_write"),
            Json{{"topic", "decisions"}, {"content", "Store data in SQLite."}, {"mode", "append"}}));
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("Summary after notes.")));
        QVERIFY(waitTask(f.compaction->compactNow(f.conversationId)));

        const QList<Json> bodies = f.chatBodies();
        // The notes pass is a single request: its tool call is carried out, but the result is not
        // sent back for another round.
        QCOMPARE(bodies.size(), 2);
        const Json &notes = bodies[0];
        QCOMPARE(dump(notes["max_tokens"]), dump(Json(1500)));
        QCOMPARE(dump(notes["model"]), dump(Json("chat-model")));
        QVERIFY(!notes.contains("temperature"));
        // Only the three notes tools are offered, so the pass cannot touch files or run anything
        // else on the chat's behalf.
        QCOMPARE(toolNames(notes), (QStringList{QStringLiteral("notes_read"), QStringLiteral("notes_write"),
                                                QStringLiteral("notes_search")}));
        const Json &messages = notes["messages"];
        QCOMPARE(textOf(messages.back()), ChatCompaction::kNotesPrompt);
        QCOMPARE(dump(messages[0]["role"]), dump(Json("system")));
        // The older turn's tool output goes as a placeholder.
        bool placeholder = false;
        for (const Json &m : messages)
            placeholder = placeholder || textOf(m).startsWith(QStringLiteral("[read_file result from an earlier turn trimmed"));
        QVERIFY(placeholder);

        QFile note(project.path() + QStringLiteral("/.korvane/notes/decisions.md"));
        QVERIFY(note.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(note.readAll()).contains(QStringLiteral("Store data in SQLite.")));
        QCOMPARE(dump(bodies[1]["temperature"]), dump(Json(0.2)));
        QVERIFY(summaryRow(f.messages()));
    }

    void failedNotesPassIsIgnored()
    {
        CompactionFixture f;
        ConversationPatch change;
        change.toolsEnabled = true;
        f.edit(change);
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        f.addTurns(3);
        // The notes pass is a courtesy before rows are folded. Its failure is not retried and
        // leaves no error; the second request is already the summary.
        f.server.replyChat(FakeReply::error(503, QStringLiteral("busy")));
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("Still compacted.")));
        QVERIFY(waitTask(f.compaction->compactNow(f.conversationId)));
        QCOMPARE(f.server.chatRequests().size(), 2);
        QCOMPARE(f.state.compactionError, std::nullopt);
    }

    void recentWindow_data()
    {
        QTest::addColumn<QList<int>>("sizes"); // characters per row, oldest first; negative: a summary row
        QTest::addColumn<int>("taken");
        QTest::newRow("all fit") << QList<int>{400, 400, 400} << 3;
        // The walk goes from the newest row back. Two rows of 40,000 characters are already too
        // much, while two of 39,960 in a later row still fit, so the limit lies just under 80,000
        // characters.
        QTest::newRow("budget ends the walk") << QList<int>{40000, 40000, 40000} << 1;
        // The newest row is taken even when it alone breaks the budget, so the window is not empty
        // for a chat that has rows.
        QTest::newRow("first row always") << QList<int>{400, 100000} << 1;
        QTest::newRow("two of 39,960") << QList<int>{400, 39960, 39960} << 2;
        // The newest row is followed by a summary far over the budget. The summary is taken all
        // the same, since it stands for all that came before it, and the walk goes no further.
        QTest::newRow("summary taken over the budget") << QList<int>{400, 40000, -100000, 400} << 2;
        QTest::newRow("summary oldest") << QList<int>{-100000, 400} << 2;
    }

    void recentWindow()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, taken);
        QList<Message> rows;
        // A folded row at the front, small enough to fit any budget, shows that the flag and not
        // the size keeps it out.
        Message compacted = row(MessageRole::User, chars(10), 0);
        compacted.compacted = true;
        rows.append(compacted);
        // The sign only marks a summary; the length is the absolute value.
        for (int i = 0; i < sizes.size(); ++i)
            rows.append(row(sizes[i] < 0 ? MessageRole::Summary : MessageRole::User, chars(std::abs(sizes[i])), i + 1));
        const QList<Message> window = ChatCompaction::recentWindow(rows);
        QCOMPARE(window.size(), taken);
        QCOMPARE(window.last().id, rows.last().id);
        QVERIFY(!window.contains(compacted));
    }

    void wrapUpPrompt_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("project");
        QTest::addColumn<QString>("expected");
        // The title becomes lower case, each run of other characters turns into one hyphen, and
        // none is left at the end. A title without letters falls back to "chat".
        QTest::newRow("letters, project") << "Login Bug: Fix it!" << true
                                          << "notes_write topic \"summary-login-bug-fix-it\" (mode replace, scope project)";
        QTest::newRow("symbols only, global") << "!!! ???" << false
                                              << "notes_write topic \"summary-chat\" (mode replace, scope global)";
    }

    void wrapUpPrompt()
    {
        QFETCH(QString, title);
        QFETCH(bool, project);
        QFETCH(QString, expected);
        CompactionFixture f;
        TempDir folder;
        ConversationPatch change;
        change.title = title;
        if (project)
            change.projectPath = std::optional<QString>(folder.path());
        f.edit(change);
        f.addTurns(2);
        f.server.replyChat(CompactionFixture::summaryReply(QStringLiteral("saved")));
        // The reply calls no tool, so nothing is saved and the loop ends after one request.
        QCOMPARE(waitTask(f.compaction->wrapUp(f.conversationId)), QStringList());
        QCOMPARE(f.server.chatRequests().size(), 1);
        const Json body = f.chatBodies().first();
        const QString prompt = textOf(body["messages"].back());
        QVERIFY(prompt.startsWith(QStringLiteral("The user has finished this piece of work.")));
        QVERIFY2(prompt.contains(expected), qPrintable(prompt));
        QVERIFY(prompt.endsWith(QStringLiteral("Do not repeat the conversation; condense it.")));
        QCOMPARE(dump(body["max_tokens"]), dump(Json(3000)));
        // The notes tools are sent although tools are off for this chat, because wrapping up works
        // by writing notes.
        QCOMPARE(toolNames(body).size(), 3);
    }

    // A model that keeps calling tools gets four rounds; the fourth round's calls still run.
    void wrapUpStopsAfterFourRounds()
    {
        CompactionFixture f;
        f.addTurns(2);
        int round = 0;
        f.server.http().on(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions")).handle([&round](const RecordedRequest &) {
            ++round;
            // Round 2 sends a malformed topic and no content, so its call has to fail while the
            // other three succeed.
            const Json args = round == 2 ? Json{{"topic", "Bad Topic!"}, {"content", ""}}
                                         : Json{{"topic", "topic-" + std::to_string(round)}, {"content", "fact"}, {"mode", "append"},
                                                {"scope", "global"}};
            return CompactionFixture::toolCallReply(QStringLiteral("w%1").arg(round), QStringLiteral("notes_write"), args);
        });
        const QStringList saved = waitTask(f.compaction->wrapUp(f.conversationId));
        QCOMPARE(f.server.chatRequests().size(), 4);
        // Topics are listed in the order they were saved, without the failed call. The file check
        // below shows that the fourth call ran even though no fifth request reported it.
        QCOMPARE(saved, (QStringList{QStringLiteral("topic-1"), QStringLiteral("topic-3"), QStringLiteral("topic-4")}));
        QVERIFY(QFile::exists(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                              + QStringLiteral("/notes/topic-4.md")));

        // Each round carries the calls and results of the rounds before it.
        const Json last = f.chatBodies().last()["messages"];
        int toolMessages = 0;
        for (const Json &m : last) {
            if (m["role"] == "tool")
                ++toolMessages;
        }
        // The fourth request was sent before its own call existed, so it holds the results of
        // rounds 1 to 3.
        QCOMPARE(toolMessages, 3);
        // Counted from the end: the result of w3, the call w3, then the result of w2. That last
        // one carries the error, so the model is told about its bad call.
        QCOMPARE(dump(last[last.size() - 2]["tool_calls"][0]["id"]), dump(Json("w3")));
        QVERIFY(textOf(last[last.size() - 3]).startsWith(QStringLiteral("Error: ")));
    }

    void providers()
    {
        CompactionFixture f;
        f.server.setModels(Json::array({{{"id", "chat-model"}, {"context_length", 131072}}, {{"id", "other"}}}));
        QCOMPARE(contextLimitProvider(QStringLiteral("missing")).read(), (ContextLimit{std::nullopt, QStringLiteral("default")}));
        // The limit depends on the model list fetched from the server, so it has to be polled. The
        // model allows 131072 tokens, but the automatic cap halves that to 65536.
        QTRY_COMPARE(contextLimitProvider(f.conversationId).read(), (ContextLimit{65536, QStringLiteral("capped")}));
        // Wait for a value first, since the lines further down dereference the result.
        QTRY_VERIFY(contextUsageProvider(f.conversationId).read().has_value());
        QCOMPARE(contextUsageProvider(QStringLiteral("missing")).read(), std::nullopt);

        f.add({row(MessageRole::User, chars(400), 1)});
        // 400 characters at four to a token. No reply has reported real usage, hence the estimated
        // source.
        QTRY_COMPARE(contextUsageProvider(f.conversationId).read()->tokens, qint64(100));
        const ContextUsage usage = *contextUsageProvider(f.conversationId).read();
        QCOMPARE(usage.source, UsageSource::estimated);
        QCOMPARE(usage.limit, std::optional<qint64>(65536));
        QCOMPARE(usage.limitSource, std::optional<QString>(QStringLiteral("capped")));

        // Changing a setting must reach providers that were already read; with the cap off the
        // model's full size shows.
        f.setSetting(QStringLiteral("context.autoCap"), QStringLiteral("0"));
        QTRY_COMPARE(contextLimitProvider(f.conversationId).read(), (ContextLimit{131072, QStringLiteral("model")}));
        f.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("9"));
        QTRY_COMPARE(compactionSettingsProvider.read().keepTurns, 9);
    }

    void wrapUpWithoutConversation()
    {
        CompactionFixture f;
        QCOMPARE(waitTask(f.compaction->wrapUp(QStringLiteral("missing"))), QStringList());
        QVERIFY(f.server.chatRequests().isEmpty());
    }
};

// A QCoreApplication is enough, as the tests need an event loop but no windows. The moc include
// has to follow because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestChatCompaction)
#include "tst_chat_compaction_service.moc"
