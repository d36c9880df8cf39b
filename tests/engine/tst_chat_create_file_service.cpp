// A model hands the user a document: the file made by create_file ends up attached to the answer.
#include "chat_fixture.h"
#include "core/state/attachment_service.h"
#include "test_env.h"

#include <QFile>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// Gathers the function names in a request body's tools array, in request order. A body without
// that key gives an empty list, so callers can test for absence without a branch.
QStringList offeredTools(const Json &body)
{
    QStringList names;
    // The key is checked first because operator[] on a const json object is undefined for a
    // missing key.
    if (body.contains("tools"))
        for (const Json &t : body["tools"])
            names << QString::fromStdString(t["function"]["name"].get<std::string>());
    return names;
}

QStringList roles(const QList<Message> &rows)
{
    QStringList out;
    for (const Message &m : rows)
        out << wordOf(m.role);
    return out;
}

FakeReply answer(const QString &text)
{
    return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish()});
}

} // namespace

class TestChatCreateFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void producedFileIsAttachedToTheAnswer()
    {
        ChatFixture chat;
        // The content is Markdown while the name asks for a PDF, so the tool has to convert it and
        // not just store the text.
        const Json args{{"filename", "report.pdf"}, {"content", "# Report\n\n- one\n- two\n"}, {"title", "Report"}};
        chat.server.replyChat(FakeModelServer::stream(
            {FakeModelServer::toolCallChunk(0, QStringLiteral("call_1"), QStringLiteral("create_file"),
                                            QString::fromStdString(args.dump())),
             ChatFixture::finish("tool_calls")}));
        // Second scripted reply: the model's next turn, sent once the tool result has gone back to
        // it.
        chat.server.replyChat(answer(QStringLiteral("Here is the report.")));
        chat.send(QStringLiteral("make me a report"));

        QVERIFY(offeredTools(chat.chatBodies().first()).contains(QStringLiteral("create_file")));
        const QList<Message> rows = chat.messages();
        // Later checks index by this order: rows[1] made the call, rows[2] holds the tool's
        // result, rows[3] is the closing answer.
        QCOMPARE(roles(rows), (QStringList{"user", "assistant", "tool", "assistant"}));
        QCOMPARE(rows[2].status, MessageStatus::Complete);
        QVERIFY2(rows[2].content.startsWith(QStringLiteral("Created report.pdf (")), qPrintable(rows[2].content));

        // The calling row and the tool row stay without attachments; the file hangs only on the
        // final answer.
        QCOMPARE(waitTask(chat.db()->getAttachments(rows[1].id)).size(), 0);
        QCOMPARE(waitTask(chat.db()->getAttachments(rows[2].id)).size(), 0);
        const QList<Attachment> outputs = waitTask(chat.db()->getAttachments(rows[3].id));
        QCOMPARE(outputs.size(), 1);
        const Attachment &file = outputs.first();
        QCOMPARE(file.kind, QStringLiteral("output"));
        QCOMPARE(file.name, QStringLiteral("report.pdf"));
        QCOMPARE(file.mime, QStringLiteral("application/pdf"));
        const auto path = attachmentServiceProvider.read()->absolutePath(file.storedPath);
        QVERIFY(path.has_value());
        QFile stored(*path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.size(), qint64(file.sizeBytes));
        // The PDF signature shows that real PDF data was written, not the Markdown under a .pdf
        // name.
        QVERIFY(stored.read(5) == "%PDF-");
        // The size told to the model has to equal the size stored with the attachment.
        QVERIFY(rows[2].content.contains(QStringLiteral("(%1 bytes)").arg(file.sizeBytes)));
    }

    void agentConversationIsNotOfferedTheTool()
    {
        ChatFixture chat;
        ConversationPatch change;
        change.kind = ConversationKind::Agent;
        chat.editConversation(change);
        chat.server.replyChat(answer(QStringLiteral("ok")));
        chat.send(QStringLiteral("hello"));

        const QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 1);
        const QStringList tools = offeredTools(bodies.first());
        // An empty list would satisfy the next check too, so it is ruled out first.
        QVERIFY2(!tools.isEmpty(), "no tools offered at all");
        QVERIFY(!tools.contains(QStringLiteral("create_file")));
    }
};

QTEST_MAIN(TestChatCreateFile)
#include "tst_chat_create_file_service.moc"
