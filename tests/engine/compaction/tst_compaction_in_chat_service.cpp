// Compaction inside a running reply: the controller's loop with a real store against the fake server.
#include "chat_fixture.h"
#include "compaction_rows.h"
#include "engine/compaction/compactor.h"

#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

QString dump(const Json &value)
{
    return QString::fromStdString(value.dump());
}

// Tool call messages may carry null or no content at all, so anything but a string reads as empty
// here and does not throw.
QString textOf(const Json &message)
{
    return message.contains("content") && message["content"].is_string()
               ? QString::fromStdString(message["content"].get<std::string>())
               : QString();
}

// Searches the messages of one request for a piece of text. The body must have a messages array,
// since operator[] on a const object does not create a missing key.
bool mentions(const Json &body, const QString &text)
{
    for (const Json &m : body["messages"]) {
        if (textOf(m).contains(text))
            return true;
    }
    return false;
}

// A window of 20,000 tokens, automatic compaction from 0.8, one turn kept, and one earlier turn.
void prepare(ChatFixture &chat)
{
    // 0.8 of 20,000 puts the trigger at 16,000 tokens.
    chat.setSetting(QStringLiteral("compaction.threshold"), QStringLiteral("0.8"));
    chat.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
    ConversationPatch change;
    change.contextLimit = std::optional<qint64>(20000);
    chat.editConversation(change);
    // These two rows are the only ones old enough to fold once the test sends its own message,
    // because just one turn is kept.
    for (const Message &m : {row(MessageRole::User, QStringLiteral("earlier question"), 1, chat.conversationId),
                             row(MessageRole::Assistant, QStringLiteral("earlier answer"), 2, chat.conversationId)})
        waitTask(chat.db()->insertMessage(companionOf(m)));
}

// A tool round whose reported prompt fills 85 % of the window.
FakeReply bigToolRound()
{
    // The messages themselves are tiny, so only the usage reported here, 17,000 of 20,000 tokens,
    // can push the chat over its limit. The tool call makes the loop go on to another step, which
    // is where compaction fits in.
    return FakeModelServer::stream({FakeModelServer::toolCallChunk(0, QStringLiteral("call_1"), QStringLiteral("notes_read"),
                                                                   QStringLiteral("{\"scope\":\"global\"}")),
                                    ChatFixture::finish("tool_calls"), FakeModelServer::usageChunk(17000, 50)});
}

// The prompt size is a parameter because the controller acts on it: small values such as 10 keep a
// reply from setting off a compaction of its own.
FakeReply answer(const QString &text, int prompt)
{
    return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish(), FakeModelServer::usageChunk(prompt, 5)});
}

} // namespace

class TestCompactionInChat : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void compactsAfterTheToolRoundThatCrossesTheThreshold()
    {
        ChatFixture chat;
        prepare(chat);
        // The replies must be queued in the order of the requests: the tool round, the notes pass,
        // the summary, and the step that ends the reply.
        chat.server.replyChat(bigToolRound());
        chat.server.replyChat(answer(QStringLiteral("nothing to save"), 10));
        chat.server.replyChat(answer(QStringLiteral("Earlier: a question was answered."), 10));
        chat.server.replyChat(answer(QStringLiteral("Done."), 900));
        chat.send(QStringLiteral("please look"));

        const QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 4);
        // A small chat goes out whole before its first call.
        QVERIFY(bodies[0].contains("tools"));
        QVERIFY(mentions(bodies[0], QStringLiteral("earlier question")));
        // Then the notes pass and the summary, naming the model the reply uses.
        QCOMPARE(dump(bodies[1]["max_tokens"]), QStringLiteral("1500"));
        QCOMPARE(dump(bodies[2]["temperature"]), QStringLiteral("0.2"));
        QVERIFY(mentions(bodies[2], QStringLiteral("User: earlier question")));
        // The running turn is the one that is kept, so its question stays out of the text to be
        // summarised.
        QVERIFY(!mentions(bodies[2], QStringLiteral("please look")));
        QCOMPARE(dump(bodies[1]["model"]), dump(bodies[0]["model"]));
        QCOMPARE(dump(bodies[2]["model"]), dump(bodies[0]["model"]));
        // The next step carries the summary in place of the earlier turn.
        QVERIFY(!mentions(bodies[3], QStringLiteral("earlier question")));
        QVERIFY(mentions(bodies[3], QStringLiteral("please look")));
        // The summary is stored with its own role but goes to the model as a system message that
        // begins with the fixed lead.
        bool summarySent = false;
        for (const Json &m : bodies[3]["messages"])
            summarySent = summarySent || (m["role"] == "system" && textOf(m).startsWith(Compactor::kSummaryLead));
        QVERIFY(summarySent);

        const QList<Message> rows = chat.messages();
        int compacted = 0;
        std::optional<Message> summary;
        for (const Message &m : rows) {
            compacted += m.compacted ? 1 : 0;
            if (m.role == MessageRole::Summary)
                summary = m;
        }
        // Just the earlier question and answer are folded; the tool round belongs to the running
        // turn and stays as it is.
        QCOMPARE(compacted, 2);
        QVERIFY(summary);
        // The folded rows were numbered 1 and 2, so the summary stands where the last of them
        // stood, before the running turn.
        QCOMPARE(summary->seq, qint64(2));
        QCOMPARE(summary->content, Compactor::kSummaryLead + QStringLiteral("\nEarlier: a question was answered."));
        QCOMPARE(rows.last().content, QStringLiteral("Done."));
        QCOMPARE(rows.last().status, MessageStatus::Complete);
        QVERIFY(chat.controller().state().compacting.isEmpty());
        QCOMPARE(chat.controller().state().compactionError, std::nullopt);
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    void stopDuringCompactionEndsTheReply()
    {
        ChatFixture chat;
        prepare(chat);
        chat.server.replyChat(bigToolRound());
        chat.server.replyChat(answer(QStringLiteral("nothing to save"), 10));
        // The head is never released, so the summary request can end only through the stop.
        chat.server.replyChat(FakeReply::stream().holdHead(QStringLiteral("summary")));
        QCoro::Task<> reply = chat.controller().send(chat.conversationId, QStringLiteral("please look"));
        // The third request is the summary, after the tool round and the notes pass. Stopping
        // before it arrives would test a different step.
        QTRY_COMPARE(chat.server.chatRequests().size(), 3);
        QVERIFY(chat.controller().state().compacting.contains(chat.conversationId));

        chat.controller().stop(chat.conversationId);
        waitTask(std::move(reply));
        QVERIFY(chat.server.http().waitForClientDisconnects(1));
        // Still three: a stopped compaction must not let the loop go on to its next model call.
        QCOMPARE(chat.server.chatRequests().size(), 3);
        const QList<Message> rows = chat.messages();
        // Nothing may be half done: no row is flagged and no summary is written when the summary
        // never arrived.
        for (const Message &m : rows) {
            QVERIFY(!m.compacted);
            QVERIFY(m.role != MessageRole::Summary);
        }
        QCOMPARE(rows.last().role, MessageRole::Assistant);
        // The stop ends the whole reply, not only the compaction inside it, and it counts as the
        // user's choice, so no error is set.
        QCOMPARE(rows.last().status, MessageStatus::Stopped);
        QVERIFY(chat.controller().state().compacting.isEmpty());
        QCOMPARE(chat.controller().state().compactionError, std::nullopt);
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    void compactNowFromTheDialog()
    {
        ChatFixture chat;
        prepare(chat);
        // 100 tokens are far below the 16,000 limit, so this reply does not compact by itself and
        // leaves the earlier turn for the explicit call.
        chat.server.replyChat(answer(QStringLiteral("First."), 100));
        chat.send(QStringLiteral("hello"));
        chat.server.replyChat(answer(QStringLiteral("nothing to save"), 10));
        chat.server.replyChat(answer(QStringLiteral("A greeting was exchanged."), 10));
        const auto id = waitTask(chat.controller().compaction()->compactNow(chat.conversationId));
        QVERIFY(id);
        // One request for the reply, one for the notes pass and one for the summary.
        QCOMPARE(chat.server.chatRequests().size(), 3);
        waitTask(chat.db()->undoCompaction(*id));
        for (const Message &m : chat.messages())
            QVERIFY(!m.compacted);
    }
};

// Runs with a QCoreApplication, whose event loop the coroutines and the local server rely on.
QTEST_GUILESS_MAIN(TestCompactionInChat)
#include "tst_compaction_in_chat_service.moc"
