// Tool calls inside a reply: real project tools on a temporary git project, stored rows, the step
// budget, the loop guard, and Stop while a question waits for an answer.
#include "chat_fixture.h"
#include "core/platform/method_channel.h"
#include "test_env.h"
#include "tools/loop_guard.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// A git project on branch main with two files.
QString makeProject(const QTemporaryDir &dir)
{
    const QString root = dir.path();
    for (const char *name : {"alpha.txt", "beta.txt"}) {
        QFile f(root + QLatin1Char('/') + QLatin1String(name));
        if (!f.open(QIODevice::WriteOnly))
            return {};
        // Both files get the same text, so a test that must tell their contents apart has to
        // rewrite one of them first.
        f.write("content\n");
    }
    QProcess git;
    git.setWorkingDirectory(root);
    // The branch is named explicitly because git's default depends on the user's configuration,
    // and the system prompt test expects "git main".
    git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
    // Blocks until git has exited, so the repository is in place before a chat looks at the
    // folder.
    git.waitForFinished();
    return root;
}

// Builds the stream of one step that asks for tools. A pair holds the call id and the tool name;
// an empty name falls back to the name parameter, and all calls of the step share the same
// arguments. Calls that need different arguments have to be put together by hand, as
// repeatedCallIdsStayApart does.
FakeReply callReply(const QList<std::pair<QString, QString>> &calls, const QString &name = QStringLiteral("list_files"),
                    const QString &arguments = QStringLiteral("{}"))
{
    QList<Json> chunks;
    for (qsizetype i = 0; i < calls.size(); ++i)
        chunks << FakeModelServer::toolCallChunk(int(i), calls[i].first, calls[i].second.isEmpty() ? name : calls[i].second,
                                                 arguments);
    // The finish chunk comes last and carries the reason "tool_calls", where a plain answer uses
    // the default reason of finish().
    chunks << ChatFixture::finish("tool_calls");
    return FakeModelServer::stream(chunks);
}

// A step without tool calls: one text chunk and the default finish, which ends the reply.
FakeReply answer(const QString &text) { return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish()}); }

// The host resolves every bookmark to this folder and counts how often it was asked.
QString g_bookmarkTarget;
// Kept at file level because the handler is a plain function with no object to hold state. The
// value survives from one data row to the next, so the test resets it before installing the
// handler.
int g_bookmarkQuestions = 0;

// Parameters are taken by value so that they live in the coroutine frame and do not depend on the
// caller's objects.
QCoro::Task<MethodReply> bookmarkHost(QString method, QVariant)
{
    // Other host calls are turned away before the counter, so the count covers bookmark questions
    // alone.
    if (method != QLatin1String("resolveBookmark"))
        co_return MethodReply::notImplemented();
    ++g_bookmarkQuestions;
    co_return MethodReply::success(QVariantMap{{QStringLiteral("path"), g_bookmarkTarget}, {QStringLiteral("stale"), false}});
}

// Reduces the rows to their role words, so that one comparison checks the number of rows and their
// order, and a failure shows readable text.
QStringList roles(const QList<Message> &rows)
{
    QStringList out;
    for (const Message &m : rows)
        out << wordOf(m.role);
    return out;
}

} // namespace

// The usual pattern is to script replies on the fake server in the order the steps will ask for
// them, send a message, and compare the stored rows and the recorded request bodies once the reply
// has ended. A step makes one chat request, so the request count tells how many steps a reply
// took.
class TestChatTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // Two identical calls in one step: one run, two rows in the model's order, then the next step
    // sends both results. The project's git branch is in the system prompt.
    void toolRoundStoresResultsAndGoesOn()
    {
        // Declared before the chat, so it is destroyed after it: the folder is deleted only when
        // the fixture that works in it is gone.
        QTemporaryDir project;
        const QString root = makeProject(project);
        ChatFixture chat;
        ConversationPatch change;
        change.projectPath = std::optional<QString>(root);
        chat.editConversation(change);
        // The empty tool names fall back to list_files with "{}" as arguments, so the two calls
        // differ in nothing but their ids.
        chat.server.replyChat(callReply({{QStringLiteral("call_a"), {}}, {QStringLiteral("call_b"), {}}}));
        chat.server.replyChat(answer(QStringLiteral("done")));
        chat.send(QStringLiteral("what is there?"));

        const QList<Message> rows = chat.messages();
        QCOMPARE(roles(rows), (QStringList{"user", "assistant", "tool", "tool", "assistant"}));
        QCOMPARE(rows[1].status, MessageStatus::Complete);
        // A missing value is read as an empty array, so the size check below fails cleanly where
        // reading an empty optional would not.
        const Json calls = Json::parse(rows[1].toolCallsJson.value_or(QStringLiteral("[]")).toStdString());
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(rows[2].toolCallId, std::optional<QString>(QStringLiteral("call_a")));
        QCOMPARE(rows[3].toolCallId, std::optional<QString>(QStringLiteral("call_b")));
        QCOMPARE(rows[2].name, std::optional<QString>(QStringLiteral("list_files")));
        QCOMPARE(rows[2].status, MessageStatus::Complete);
        QVERIFY2(rows[2].content.contains(QStringLiteral("alpha.txt")), qPrintable(rows[2].content));
        // The second row holds a copy of the first call's result; the call ran once but both ids
        // need an answer in the next request.
        QCOMPARE(rows[3].content, rows[2].content);
        QVERIFY(rows[2].toolMetaJson.has_value());
        QCOMPARE(rows[4].content, QStringLiteral("done"));
        QCOMPARE(rows[4].status, MessageStatus::Complete);

        const QList<Json> bodies = chat.chatBodies();
        // One request for the step with the calls, one for the step that answers.
        QCOMPARE(bodies.size(), 2);
        const Json &first = bodies[0]["messages"][0];
        QVERIFY(first["role"] == Json("system"));
        const QString prompt = QString::fromStdString(first["content"].get<std::string>());
        QVERIFY2(prompt.contains(QStringLiteral("Project folder for this chat: ") + root
                                 + QStringLiteral(" (git main). Read it with list_files")),
                 qPrintable(prompt));
        const Json &sent = bodies[1]["messages"];
        // Counted from the end, so the check does not depend on how many messages come before the
        // two results. They must stand in the order of the calls.
        QVERIFY(sent[sent.size() - 2]["tool_call_id"] == Json("call_a"));
        QVERIFY(sent[sent.size() - 1]["tool_call_id"] == Json("call_b"));
        QVERIFY(chat.controller().state().runningTools.isEmpty());
        // The counterpart is toolsOffSendsNoTools, where the same count is 0.
        QVERIFY(chat.controller().toolDefinitionTokens(chat.conversationId) > 0);
    }

    // With a budget of one step the second call is the closing one: no tools, the closing note,
    // and its answer marked "step-budget".
    void stepBudgetOfOneGivesTheClosingCall()
    {
        ChatFixture chat;
        // The budget is stored as text and has to be set before the send, so that this reply runs
        // under it.
        chat.setSetting(QStringLiteral("tools.maxSteps"), QStringLiteral("1"));
        // The tool name comes from the pair, so the fallback name is left empty; the third
        // argument is the JSON passed to notes_read.
        chat.server.replyChat(callReply({{QStringLiteral("call_1"), QStringLiteral("notes_read")}}, {},
                                        QStringLiteral("{\"scope\":\"global\",\"topic\":\"x\"}")));
        chat.server.replyChat(answer(QStringLiteral("here is where we are")));
        chat.send(QStringLiteral("work"));

        const QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 2);
        QVERIFY(bodies[0].contains("tools"));
        // The key itself is absent in the closing request, so the model is offered nothing to
        // call.
        QVERIFY(!bodies[1].contains("tools"));
        // The closing note travels as a final user message of the request. It is not stored:
        // closingCallWithToolsRunsNone finds a single user row after the same kind of reply.
        const Json &last = bodies[1]["messages"].back();
        QVERIFY(last["role"] == Json("user"));
        QVERIFY(QString::fromStdString(last["content"].get<std::string>())
                    .startsWith(QStringLiteral("You have used the tool step budget for this reply (1 steps).")));
        const Message row = chat.messages().last();
        QCOMPARE(row.role, MessageRole::Assistant);
        QCOMPARE(row.status, MessageStatus::Complete);
        // Here the error field carries a marker and not a failure, which is why the status is
        // still Complete. Code that reads the field has to look at the status as well.
        QCOMPARE(row.error, std::optional<QString>(QStringLiteral("step-budget")));
    }

    // A closing call that still asks for tools: stored, not run, and the reply ends.
    void closingCallWithToolsRunsNone()
    {
        ChatFixture chat;
        chat.setSetting(QStringLiteral("tools.maxSteps"), QStringLiteral("1"));
        // One standing reply serves both requests, so the closing call asks for notes_read again
        // although no tools were offered.
        chat.server.setChatReply(callReply({{QStringLiteral("call_1"), QStringLiteral("notes_read")}}, {},
                                           QStringLiteral("{\"scope\":\"global\",\"topic\":\"x\"}")));
        chat.send(QStringLiteral("work"));
        // One step within the budget plus the closing call; the calls in the closing reply do not
        // lead to a third request.
        QCOMPARE(chat.server.chatRequests().size(), 2);
        const QList<Message> rows = chat.messages();
        // The single tool row belongs to the first step. Nothing follows the last assistant row,
        // so its calls were kept but not run.
        QCOMPARE(roles(rows), (QStringList{"user", "assistant", "tool", "assistant"}));
        QVERIFY(rows.last().toolCallsJson.has_value());
        QCOMPARE(rows.last().error, std::optional<QString>(QStringLiteral("step-budget")));
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    // A model that asks for the same call again and again is stopped by the loop guard.
    void loopGuardStopsARepeatingModel()
    {
        ChatFixture chat;
        // The standing reply repeats the same tool and arguments at each step, and no step budget
        // is set here, so it is the guard that has to end the reply.
        chat.server.setChatReply(callReply({{QStringLiteral("call_1"), QStringLiteral("notes_read")}}, {},
                                           QStringLiteral("{\"scope\":\"global\",\"topic\":\"x\"}")));
        chat.send(QStringLiteral("loop"));
        const QList<Message> rows = chat.messages();
        const Message last = rows.last();
        QCOMPARE(last.role, MessageRole::Assistant);
        QCOMPARE(last.status, MessageStatus::Error);
        // Must match the scripted call in name and arguments, since the expected message is built
        // from it.
        const ToolCall call{QStringLiteral("call_1"), QStringLiteral("notes_read"),
                            QStringLiteral("{\"scope\":\"global\",\"topic\":\"x\"}")};
        // A fresh guard is fed the call four times, once for each request the reply makes, so the
        // expected text comes from the guard itself and follows any change of its wording.
        LoopGuard guard;
        for (int i = 0; i < 4; ++i)
            (void)guard.check(call);
        QCOMPARE(last.error, std::optional<QString>(guard.stopMessage(call)));
        QCOMPARE(chat.server.chatRequests().size(), 4);
        // One user row, four steps of an assistant row and a tool row, and the final error row: 1
        // + 8 + 1 = 10.
        QCOMPARE(rows.size(), 1 + 4 * 2 + 1);
        // The row before the error belongs to the fourth call and holds the guard's notice in
        // place of notes.
        QVERIFY(rows[rows.size() - 2].content.startsWith(QStringLiteral("[Repeated call: notes_read")));
    }

    // A command waits for a permission answer nobody can give yet; Stop declines it, stores the
    // tool row and ends the reply without another step.
    void stopWhileAQuestionWaits()
    {
        QTemporaryDir project;
        const QString root = makeProject(project);
        ChatFixture chat;
        ConversationPatch change;
        change.projectPath = std::optional<QString>(root);
        chat.editConversation(change);
        chat.server.replyChat(callReply({{QStringLiteral("call_cmd"), QStringLiteral("run_command")}}, {},
                                        QStringLiteral("{\"command\":\"ls\"}")));
        // Gives an unwanted second request something to receive, so that a wrong extra step would
        // show up in the rows and in the request count.
        chat.server.setChatReply(answer(QStringLiteral("must not be asked for")));
        // Started through the controller and kept as a task, because the test has to act while the
        // reply is still under way.
        auto task = chat.controller().send(chat.conversationId, QStringLiteral("run it"));
        // Runs the event loop until the command is listed as running. Stopping earlier would end
        // the reply before there is a question to decline.
        QTRY_VERIFY(chat.controller().state().runningTools.contains(QStringLiteral("call_cmd")));
        chat.controller().stop(chat.conversationId);
        // The stopped reply still has its tool row to store, so the rows are read after the task
        // has finished.
        waitTask(std::move(task));

        const QList<Message> rows = chat.messages();
        QCOMPARE(roles(rows), (QStringList{"user", "assistant", "tool"}));
        // The declined call gets an error row of its own, which keeps the stored call paired with
        // a result.
        QCOMPARE(rows[2].status, MessageStatus::Error);
        QVERIFY2(rows[2].content.startsWith(QStringLiteral("Error: ")), qPrintable(rows[2].content));
        QCOMPARE(chat.server.chatRequests().size(), 1);
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
        QVERIFY(chat.controller().state().runningTools.isEmpty());
    }

    // A project whose git state cannot be read ends the reply as an error before any request;
    // once it is readable again the chat goes on.
    void unreadableGitStateEndsTheReply()
    {
        QTemporaryDir project;
        // Git allows .git to be a file that points to the real folder with a "gitdir:" line. The
        // bytes FF FE are not valid UTF-8, so no path can be read from this one.
        QFile git(project.filePath(QStringLiteral(".git")));
        QVERIFY(git.open(QIODevice::WriteOnly));
        git.write("gitdir: \xff\xfe\n");
        // Closing flushes the bytes to disk, so the controller finds the full content when it
        // opens the file.
        git.close();
        ChatFixture chat;
        ConversationPatch change;
        change.projectPath = std::optional<QString>(project.path());
        chat.editConversation(change);
        chat.send(QStringLiteral("hi"));
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Error);
        QVERIFY2(row.error.value_or(QString()).contains(QStringLiteral(".git")), qPrintable(row.error.value_or(QString())));
        // The reply fails while the request is still being prepared, so the server sees nothing.
        QCOMPARE(chat.server.chatRequests().size(), 0);
        QVERIFY(!chat.controller().isBusy(chat.conversationId));

        // Without the file the folder is simply not a git project, which is no error; the same
        // conversation can then be used again.
        QVERIFY(QFile::remove(project.filePath(QStringLiteral(".git"))));
        chat.send(QStringLiteral("again"));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
    }

    // The folder the tools work in: the stored path, or where the host says the bookmark points.
    void projectRootFollowsTheBookmark_data()
    {
        // The dash marks a patch that leaves the bookmark untouched, to keep that case apart from
        // a bookmark set to an empty string.
        QTest::addColumn<QString>("bookmark"); // "-": none
        QTest::addColumn<bool>("resolved");
        QTest::newRow("no bookmark") << "-" << false;
        // An empty bookmark counts as none: the stored path is used and the host is not asked.
        QTest::newRow("empty bookmark") << "" << false;
        QTest::newRow("bookmark") << "Ym0=" << true;
    }
    void projectRootFollowsTheBookmark()
    {
        QFETCH(QString, bookmark);
        QFETCH(bool, resolved);
        QTemporaryDir project;
        const QString root = makeProject(project);
        // The two folders share no file name, so the listing shows which of them the tool worked
        // in.
        QTemporaryDir moved;
        QFile other(moved.filePath(QStringLiteral("moved.txt")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        g_bookmarkTarget = moved.path();
        g_bookmarkQuestions = 0;
        auto &channel = MethodChannel::named(QString::fromLatin1(kNativeChannelName));
        // Installed before the send, because the host is asked while the reply runs.
        channel.setMethodCallHandler(bookmarkHost);

        ChatFixture chat;
        ConversationPatch change;
        change.projectPath = std::optional<QString>(root);
        if (bookmark != QLatin1String("-"))
            change.projectBookmark = std::optional<QString>(bookmark);
        chat.editConversation(change);
        chat.server.replyChat(callReply({{QStringLiteral("call_l"), {}}}));
        chat.server.replyChat(answer(QStringLiteral("done")));
        chat.send(QStringLiteral("what is there?"));
        // Cleared before the checks: a failing check returns from the function at once, and the
        // named channel would keep the handler for later tests.
        channel.setMethodCallHandler({});

        const QString listing = chat.messages()[2].content;
        QVERIFY2(listing.contains(resolved ? QStringLiteral("moved.txt") : QStringLiteral("alpha.txt")), qPrintable(listing));
        QVERIFY2(!listing.contains(resolved ? QStringLiteral("alpha.txt") : QStringLiteral("moved.txt")), qPrintable(listing));
        // Tests whether the host was asked at all, and leaves open how many times one reply may
        // ask.
        QCOMPARE(g_bookmarkQuestions > 0, resolved);
    }

    // Servers that reuse a call id, within a step or across steps: each call keeps its own row,
    // its own log file, and the requests pair every result with its call.
    void repeatedCallIdsStayApart()
    {
        QTemporaryDir project;
        const QString root = makeProject(project);
        // Gives beta.txt its own text, so the logs at the end can show which call wrote which
        // file.
        QFile beta(root + QStringLiteral("/beta.txt"));
        QVERIFY(beta.open(QIODevice::WriteOnly));
        beta.write("beta lines\n");
        beta.close();
        ChatFixture chat;
        ConversationPatch change;
        change.projectPath = std::optional<QString>(root);
        chat.editConversation(change);
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_0"), QStringLiteral("read_file"),
                                            QStringLiteral("{\"path\":\"alpha.txt\"}")),
             FakeModelServer::toolCallChunk(1, QStringLiteral("call_0"), QStringLiteral("read_file"),
                                            QStringLiteral("{\"path\":\"beta.txt\"}")),
             ChatFixture::finish("tool_calls")}));
        // The same id comes back in the second step, now for list_files, which makes it the third
        // use within the reply.
        chat.server.replyChat(callReply({{QStringLiteral("call_0"), {}}}));
        chat.server.replyChat(answer(QStringLiteral("done")));
        chat.send(QStringLiteral("read both"));

        const QList<Message> rows = chat.messages();
        QCOMPARE(roles(rows), (QStringList{"user", "assistant", "tool", "tool", "assistant", "tool", "assistant"}));
        // The first use keeps its id and later ones get a running number: -2 within the same step,
        // -3 in the next. The count does not start again with a new step.
        const QStringList ids{QStringLiteral("call_0"), QStringLiteral("call_0-2"), QStringLiteral("call_0-3")};
        const Json firstCalls = Json::parse(rows[1].toolCallsJson.value_or(QStringLiteral("[]")).toStdString());
        QVERIFY(firstCalls[0]["id"] == Json("call_0"));
        QVERIFY(firstCalls[1]["id"] == Json("call_0-2"));
        const Json secondCalls = Json::parse(rows[4].toolCallsJson.value_or(QStringLiteral("[]")).toStdString());
        QVERIFY(secondCalls[0]["id"] == Json("call_0-3"));
        QSet<QString> logs;
        // Rows 2 and 3 are the results of the first step and row 5 that of the second; row 4 is
        // the assistant row between them.
        const QList<Message> tools{rows[2], rows[3], rows[5]};
        for (int i = 0; i < tools.size(); ++i) {
            QCOMPARE(tools[i].toolCallId, std::optional<QString>(ids[i]));
            const Json meta = Json::parse(tools[i].toolMetaJson.value_or(QStringLiteral("{}")).toStdString());
            QVERIFY2(meta.contains("logPath"), tools[i].toolMetaJson.value_or(QString()).toUtf8().constData());
            logs.insert(QString::fromStdString(meta["logPath"].get<std::string>()));
        }
        // The set drops duplicates, so a size of 3 means that no two calls shared a log file.
        QCOMPARE(logs.size(), 3);
        // A log that cannot be opened reads as an empty string, so the content checks below fail
        // on it.
        const auto logText = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        // The optional can be read directly here, since the loop above has already found a logPath
        // in this row.
        const Json alphaMeta = Json::parse(rows[2].toolMetaJson->toStdString());
        const Json betaMeta = Json::parse(rows[3].toolMetaJson->toStdString());
        QVERIFY(logText(QString::fromStdString(alphaMeta["logPath"].get<std::string>())).contains(QStringLiteral("content")));
        QVERIFY(logText(QString::fromStdString(betaMeta["logPath"].get<std::string>())).contains(QStringLiteral("beta lines")));

        // The last request pairs each result with its own call.
        const Json sent = chat.chatBodies().last()["messages"];
        QStringList resultIds;
        for (const Json &m : sent) {
            if (m["role"] == "tool")
                resultIds << QString::fromStdString(m["tool_call_id"].get<std::string>());
        }
        // Compares order as well as content: the results go out under the renamed ids, in the
        // order in which the calls were made.
        QCOMPARE(resultIds, ids);
    }

    // With tools switched off for the conversation, the request has no "tools" key at all and the
    // token count for definitions is 0.
    void toolsOffSendsNoTools()
    {
        ChatFixture chat;
        ConversationPatch change;
        change.toolsEnabled = false;
        chat.editConversation(change);
        chat.server.replyChat(answer(QStringLiteral("plain")));
        chat.send(QStringLiteral("hi"));
        QVERIFY(!chat.chatBodies().first().contains("tools"));
        QCOMPARE(chat.controller().toolDefinitionTokens(chat.conversationId), 0);
    }
};

QTEST_GUILESS_MAIN(TestChatTools)
#include "tst_chat_tools_service.moc"
