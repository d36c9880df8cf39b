// The chat menu's wrap-up through the real chat engine and the fake model server: what the model
// saved, or why nothing was, shows as toasts while the chat is still on screen.
#include "chat_fixture.h"
#include "ui/toast.h"
#include "features/chat/header/wrap_up.h"
#include "test_env.h"

#include <QFile>
#include <QStandardPaths>
#include <QtTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Builds one streamed reply with a notes_write call per topic, numbered w0, w1 and so on, so a
// repeated topic still makes two separate calls. It finishes with "tool_calls", which leaves the
// turn open for a further reply after the tools have run.
FakeReply notesWrites(const QStringList &topics)
{
    QList<Json> chunks;
    for (int i = 0; i < topics.size(); ++i) {
        const Json args{{"topic", topics[i].toStdString()}, {"content", "fact"}, {"scope", "global"}};
        chunks << FakeModelServer::toolCallChunk(i, QStringLiteral("w%1").arg(i), QStringLiteral("notes_write"),
                                                 QString::fromStdString(args.dump()));
    }
    chunks << ChatFixture::finish("tool_calls");
    return FakeModelServer::stream(chunks);
}

FakeReply plain(const QString &text) { return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish()}); }

// Gives an empty string when no toast is up or the current one is not a ToastCard; qobject_cast
// accepts null.
QString toastText()
{
    auto *card = qobject_cast<ToastCard *>(currentToast());
    return card ? card->message() : QString();
}

} // namespace

class TstWrapUpGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void toastsTellWhatWasSaved_data()
    {
        QTest::addColumn<QStringList>("topics"); // what the model writes; "!" : the request fails
        QTest::addColumn<QString>("toast");
        QTest::newRow("two topics") << QStringList{"summary-chat", "decisions"} << "Saved summary-chat, decisions";
        // Each call is reported, so the same topic appears twice in the toast and in the returned
        // list.
        QTest::newRow("one topic twice") << QStringList{"todo", "todo"} << "Saved todo, todo";
        QTest::newRow("nothing") << QStringList{} << "Nothing new to save";
        QTest::newRow("server fails") << QStringList{"!"} << "Could not save notes: boom";
    }
    void toastsTellWhatWasSaved()
    {
        QFETCH(QStringList, topics);
        QFETCH(QString, toast);
        ChatFixture chat;
        QWidget window;
        window.resize(900, 600);
        auto *anchor = new QWidget(&window);
        window.show();
        if (topics == QStringList{"!"}) {
            // The error comes as an object inside the stream, and its message is what the toast
            // must repeat.
            chat.server.replyChat(FakeModelServer::stream({Json{{"error", {{"message", "boom"}}}}}));
        } else {
            // The order matters: the tool calls are answered first, then "done" ends the turn.
            // With no topics, "done" is the only reply.
            if (!topics.isEmpty())
                chat.server.replyChat(notesWrites(topics));
            chat.server.replyChat(plain(QStringLiteral("done")));
        }

        auto task = runWrapUp(anchor, chat.controller(), chat.conversationId);
        // Checked before the task is waited for, so runWrapUp must show its progress toast before
        // it first suspends.
        QCOMPARE(toastText(), QStringLiteral("Saving notes…"));
        const QStringList saved = waitTask(std::move(task));
        QCOMPARE(toastText(), toast);
        if (topics == QStringList{"!"})
            QVERIFY(saved.isEmpty());
        else
            QCOMPARE(saved, topics);
        // The toast alone does not prove a save; each topic must also have its file in the notes
        // folder.
        for (const QString &topic : saved) {
            QVERIFY(QFile::exists(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/notes/")
                                  + topic + QStringLiteral(".md")));
        }
    }

    // The chat closed while the model was still writing: no toast about the result.
    void noToastOnceTheChatIsGone()
    {
        ChatFixture chat;
        QWidget window;
        window.resize(900, 600);
        QPointer<QWidget> anchor = new QWidget(&window);
        window.show();
        // The reply is held back until "answer" is released, which keeps the request open while
        // the anchor is deleted.
        chat.server.replyChat(plain(QStringLiteral("done")).holdHead(QStringLiteral("answer")));
        auto task = runWrapUp(anchor, chat.controller(), chat.conversationId);
        // Deleting before the request arrived would test a different moment, so wait until the
        // server has it.
        QTRY_COMPARE(chat.server.chatRequests().size(), 1);
        delete anchor.data();
        chat.server.http().release(QStringLiteral("answer"));
        QCOMPARE(waitTask(std::move(task)), QStringList());
        // The progress toast may still be up or already gone; any other text would be a toast
        // about the result.
        QVERIFY(toastText() == QStringLiteral("Saving notes…") || toastText().isEmpty());
    }
};

QTEST_MAIN(TstWrapUpGui)
#include "tst_wrap_up_gui.moc"
