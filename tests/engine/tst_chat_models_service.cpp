// Model choice and router loading before a reply, and reading ahead after it.
#include "chat_fixture.h"
#include "test_env.h"
#include "tools/tier.h"

#include <QFile>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

// Registers the enum with Qt's meta-type system, through which the persona column of
// prepareNextReadsAhead_data hands it to the test.
Q_DECLARE_METATYPE(kv::test::FakeModelServer::Persona)

namespace {

// Counts logged requests by method and path since the fixture's server started, so requests from
// every earlier step of the same test are included.
int hits(ChatFixture &chat, const char *method, const char *path)
{
    return int(chat.server.http().requests(QString::fromLatin1(method), QString::fromLatin1(path)).size());
}

// Gives the conversation a model of its own through a patch that sets no other field. It has to
// run before send, since the model is settled while the reply is being prepared.
void useModel(ChatFixture &chat, const QString &model)
{
    ConversationPatch change;
    change.model = std::optional<QString>(model);
    chat.editConversation(change);
}

} // namespace

// Each test scripts a fake server, sends through the controller, then compares the stored rows
// with the requests the server logged. The persona decides which server the controller believes it
// talks to: llamaCpp for the router tests, ostrel and openAi for reading ahead.
class TestChatModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // The router's state of the conversation's model, and what the reply does before its request.
    void routerLoadsBeforeTheRequest_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("routerStatus"); // "" when the router does not list it
        QTest::addColumn<int>("loads");
        QTest::addColumn<bool>("showsLoading");

        QTest::newRow("unloaded") << QStringLiteral("gemma-3-4b") << QStringLiteral("unloaded") << 1 << true;
        QTest::newRow("already loading") << QStringLiteral("gemma-3-4b") << QStringLiteral("loading") << 0 << true;
        // This row names the model that the test lists as loaded anyway, so its status adds no
        // second entry.
        QTest::newRow("loaded") << QStringLiteral("qwen3-8b") << QStringLiteral("loaded") << 0 << false;
        QTest::newRow("sleeping") << QStringLiteral("gemma-3-4b") << QStringLiteral("sleeping") << 0 << false;
        QTest::newRow("not listed") << QStringLiteral("other-model") << QString() << 0 << false;
    }

    void routerLoadsBeforeTheRequest()
    {
        QFETCH(QString, model);
        QFETCH(QString, routerStatus);
        QFETCH(int, loads);
        QFETCH(bool, showsLoading);
        ChatFixture chat(FakeModelServer::Persona::llamaCpp);
        Json entries = Json::array({{{"id", "qwen3-8b"}, {"status", {{"value", "loaded"}}}}});
        // Adds the row's model next to the loaded one. An empty status leaves it out, which is the
        // "not listed" case, and qwen3-8b is skipped because a second entry with the same id would
        // be ambiguous.
        if (!routerStatus.isEmpty() && model != QLatin1String("qwen3-8b"))
            entries.push_back({{"id", model.toStdString()}, {"status", {{"value", routerStatus.toStdString()}}}});
        chat.server.setRouterModels(entries);
        chat.server.setPollsUntilLoaded(3);
        useModel(chat, model);
        // The loading mark is gone again when send returns, so the watcher below latches it as
        // soon as one state change shows it.
        bool sawLoading = false;
        const auto watch = [&chat, &sawLoading] {
            if (chat.controller().state().modelLoading.contains(chat.conversationId))
                sawLoading = true;
        };
        // Connected before send; a later connection could miss a mark that is set and cleared
        // within the reply.
        connect(&chat.controller(), &ChatController::stateChanged, this, watch);
        if (routerStatus == QLatin1String("loading")) {
            // A load someone else asked for: this reply only waits for it, polling.
            auto polls = std::make_shared<int>(0);
            const auto listing = [polls, model](const RecordedRequest &) {
                // The count goes up before the comparison, so requests 1 to 3 answer "loading" and
                // request 4 onwards answers "loaded". The counter sits behind a shared pointer so
                // that copies of the handler share one count.
                const char *status = ++*polls > 3 ? "loaded" : "loading";
                return FakeReply::json(200, Json{{"data", {{{"id", model.toStdString()}, {"status", {{"value", status}}}}}}});
            };
            chat.server.http().on(QStringLiteral("GET"), QStringLiteral("/models")).handle(listing);
        }
        chat.send(QStringLiteral("hello"));

        // Only an unloaded model is asked for. One that is loading is waited for, and a sleeping
        // or unlisted one goes straight to the chat request.
        QCOMPARE(hits(chat, "POST", "/models/load"), loads);
        if (showsLoading)
            QVERIFY(hits(chat, "GET", "/models") >= 3); // the first look, then polls until loaded
        QCOMPARE(sawLoading, showsLoading);
        QVERIFY(!chat.controller().state().modelLoading.contains(chat.conversationId));
        const QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 1);
        // The chat request names the conversation's model in every row, even when the router does
        // not list it.
        QVERIFY(bodies[0]["model"] == Json(model.toStdString()));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
        // The load request must carry the model name and nothing else, since the whole JSON object
        // is compared.
        if (loads)
            QVERIFY(chat.server.http().requests(QStringLiteral("POST"), QStringLiteral("/models/load")).first().json()
                    == Json({{"model", model.toStdString()}}));
    }

    // The server refuses the load with a reason. The reply ends as an error row that names the
    // model and passes that reason on, without a chat request being sent.
    void loadFailureEndsTheReply()
    {
        ChatFixture chat(FakeModelServer::Persona::llamaCpp);
        chat.server.failLoads(QStringLiteral("not enough memory"));
        useModel(chat, QStringLiteral("gemma-3-4b"));
        chat.send(QStringLiteral("hello"));
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Error);
        const QString error = row.error.value_or(QString());
        QVERIFY2(error.startsWith(QStringLiteral("Could not load gemma-3-4b: ")) && error.contains(QStringLiteral("not enough memory")),
                 qPrintable(error));
        QCOMPARE(chat.server.chatRequests().size(), 0);
        // A mark left behind here would show the conversation as loading for good, so failure has
        // to clear it just as success does.
        QVERIFY(chat.controller().state().modelLoading.isEmpty());
    }

    void stopWhileARouterModelLoads()
    {
        ChatFixture chat(FakeModelServer::Persona::llamaCpp);
        // So many polls are needed that the load cannot finish during the test; only Stop can end
        // the wait.
        chat.server.setPollsUntilLoaded(1000000);
        useModel(chat, QStringLiteral("gemma-3-4b"));
        // The task is kept instead of awaited, because the test has to act while the reply is
        // still running.
        auto task = chat.controller().send(chat.conversationId, QStringLiteral("go"));
        // Stop must hit the load itself, so the test first waits for the loading mark.
        QTRY_VERIFY(chat.controller().state().modelLoading.contains(chat.conversationId));
        chat.controller().stop(chat.conversationId);
        waitTask(std::move(task));
        QCOMPARE(chat.messages().last().status, MessageStatus::Stopped);
        QVERIFY(chat.controller().state().modelLoading.isEmpty());
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
        // Stopping during the load also cancels what would have followed it: no chat request goes
        // out.
        QCOMPARE(chat.server.chatRequests().size(), 0);
    }

    // Without a model of its own or a profile default, the reply names the model the server has loaded.
    void serverModelPickedFromTheList()
    {
        ChatFixture chat;
        // The list mixes both shapes a status may take, a plain string and an object with a value,
        // and writes LOADED in capitals. The unloaded model comes first, so simply taking the
        // first entry would fail.
        chat.server.setModels(Json::array({{{"id", "cold"}, {"status", "unloaded"}},
                                           {{"id", "warm"}, {"status", {{"value", "LOADED"}}}}}));
        chat.send(QStringLiteral("hello"));
        QVERIFY(chat.chatBodies().first()["model"] == Json("warm"));
    }

    // After an answer whose tool output ages out of the verbatim window, the Ostrel engine is asked
    // to read the next request ahead; other servers and small changes are left alone.
    void prepareNextReadsAhead_data()
    {
        QTest::addColumn<FakeModelServer::Persona>("persona");
        QTest::addColumn<int>("answerLength");
        QTest::addColumn<bool>("prepared");
        // The first row is the only one that meets both conditions. Each of the others changes one
        // of them, the answer's length or the persona, and expects no request.
        QTest::newRow("ostrel, long") << FakeModelServer::Persona::ostrel << 7000 << true;
        QTest::newRow("ostrel, short") << FakeModelServer::Persona::ostrel << 100 << false;
        QTest::newRow("openAi, long") << FakeModelServer::Persona::openAi << 7000 << false;
    }

    void prepareNextReadsAhead()
    {
        QFETCH(FakeModelServer::Persona, persona);
        QFETCH(int, answerLength);
        QFETCH(bool, prepared);
        // Declared before the fixture and therefore destroyed after it, so the project folder
        // exists for as long as the chat may use it.
        QTemporaryDir project;
        QFile big(project.filePath(QStringLiteral("big.txt")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.write(QByteArray(2000, 'x') + '\n');
        // Closing flushes the 2001 bytes to disk before the read_file tool opens the file.
        big.close();
        ChatFixture chat(persona);
        // With a window of one turn, this turn's tool output is due to be trimmed as soon as
        // another user message follows.
        chat.setSetting(QStringLiteral("context.verbatimTurns"), QStringLiteral("1"));
        ConversationPatch change;
        change.projectPath = std::optional<QString>(project.path());
        chat.editConversation(change);
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_r"), QStringLiteral("read_file"),
                                            QStringLiteral("{\"path\":\"big.txt\"}")),
             ChatFixture::finish("tool_calls")}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QString(answerLength, QLatin1Char('y')))}));
        // Answers whatever comes after the two queued replies, which here is the read-ahead
        // request, if one is sent.
        chat.server.setChatReply(FakeModelServer::stream({ChatFixture::text(QStringLiteral("."))}));
        chat.send(QStringLiteral("read it"));
        QCOMPARE(chat.server.chatRequests().size(), 2);
        QVERIFY2(chat.messages()[2].content.size() > 400, "the tool output must be large enough to be trimmed later");

        if (!prepared) {
            // The read-ahead ends without sending: anything it sent is logged before the marker.
            QTRY_COMPARE(chat.controller().readAheadsRunning(), 0);
            QVERIFY(chat.server.http().settle());
            QCOMPARE(chat.server.chatRequests().size(), 2);
            return;
        }
        // The read-ahead starts on its own after send has returned, so the third request is waited
        // for instead of being expected at once.
        QTRY_COMPARE(chat.server.chatRequests().size(), 3);
        const Json body = chat.chatBodies().last();
        // One token is the least to ask for: the request is there to have the prompt processed,
        // and its output is not used.
        QVERIFY(body["max_tokens"] == Json(1));
        // A short user message closes the request in the place where the user's real next message
        // will stand.
        QVERIFY(body["messages"].back() == Json({{"role", "user"}, {"content", "ok"}}));
        QVERIFY(body.contains("tools"));
        // The answer is read ahead as the next request will send it; nothing is stored.
        QCOMPARE(chat.messages().size(), 4);
        // The count is taken again once no read-ahead is running and the server has settled, so a
        // second one would have been noticed.
        QTRY_COMPARE(chat.controller().readAheadsRunning(), 0);
        QVERIFY(chat.server.http().settle());
        QCOMPARE(chat.server.chatRequests().size(), 3); // once per answer
    }

    // A note written during the reply changes the next request's system prompt: that prompt is
    // the one read ahead, and the next request starts exactly as the read-ahead did.
    void prepareNextReadsTheNextPrompt()
    {
        ChatFixture chat(FakeModelServer::Persona::ostrel);
        // A global note is asked by default; the user allowed it in Settings here.
        chat.setSetting(ToolPermissionKeys::tier(QStringLiteral("notes_write"), QStringLiteral("global")),
                        tierName(Tier::allow));
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_w"), QStringLiteral("notes_write"),
                                            QStringLiteral("{\"scope\":\"global\",\"topic\":\"decisions\","
                                                           "\"content\":\"Keep the store in WAL mode\"}")),
             ChatFixture::finish("tool_calls")}));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QString(7000, QLatin1Char('y')))}));
        chat.server.setChatReply(FakeModelServer::stream({ChatFixture::text(QStringLiteral("."))}));
        chat.send(QStringLiteral("decide"));
        QCOMPARE(chat.messages()[2].status, MessageStatus::Complete); // the note was written
        QTRY_COMPARE(chat.server.chatRequests().size(), 3);

        // Reads the system prompt as the first message of a request body.
        const auto system = [](const Json &body) { return QString::fromStdString(body["messages"][0]["content"].get<std::string>()); };
        const Json ahead = chat.chatBodies()[2];
        QVERIFY(ahead["max_tokens"] == Json(1));
        // chatBodies()[1] is the request that followed the tool call. The note was already written
        // by then, yet the prompt is still the one the reply began with; only the read-ahead shows
        // the new one.
        QVERIFY2(!system(chat.chatBodies()[1]).contains(QStringLiteral("Keep the store in WAL mode")),
                 qPrintable(system(chat.chatBodies()[1])));
        QVERIFY2(system(ahead).contains(QStringLiteral("decisions (Keep the store in WAL mode)")), qPrintable(system(ahead)));

        // A real second turn, whose request is the fourth: two for the first reply, one
        // read-ahead, and this one.
        chat.send(QStringLiteral("next"));
        QCOMPARE(chat.server.chatRequests().size(), 4);
        // Both message lists lose their last entry, the only place where they may differ.
        // Everything before it has to match exactly, because a prompt read ahead is of use only as
        // far as the next request repeats it.
        Json read = ahead["messages"];
        Json next = chat.chatBodies()[3]["messages"];
        read.erase(read.end() - 1); // "ok"
        next.erase(next.end() - 1); // "next"
        // ordered_json keeps insertion order, so the dumps would also differ if only the order of
        // keys had changed.
        QCOMPARE(QString::fromStdString(read.dump()), QString::fromStdString(next.dump()));
    }

    // Uses the persona and the answer length of the row that does read ahead, but with
    // context.prepareNext set to 0. The single request logged at the end is the reply's own.
    void prepareNextSwitchedOff()
    {
        ChatFixture chat(FakeModelServer::Persona::ostrel);
        chat.setSetting(QStringLiteral("context.prepareNext"), QStringLiteral("0"));
        chat.setSetting(QStringLiteral("context.verbatimTurns"), QStringLiteral("1"));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QString(7000, QLatin1Char('y')))}));
        chat.send(QStringLiteral("hi"));
        QTRY_COMPARE(chat.controller().readAheadsRunning(), 0); // switched off: it ends unsent
        // The marker behind settle comes after anything already on its way, so the count below
        // cannot miss a late request.
        QVERIFY(chat.server.http().settle());
        QCOMPARE(chat.server.chatRequests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChatModels)
#include "tst_chat_models_service.moc"
