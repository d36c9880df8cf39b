// A reply from send to its stored end: streaming, Stop, failures and retries.
#include "chat_fixture.h"
#include "test_env.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

// Registers the reply type with Qt's meta-type system, so that the failure table can hold lists of
// replies in a column.
Q_DECLARE_METATYPE(kv::test::FakeReply)

namespace {

// Encodes a small red square in memory. The attachment tests thus hand over a real PNG without
// needing a file on disk; the buffer writes straight into the returned byte array.
QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Searches the whole serialized body, so an image is found in whichever message or content part it
// sits.
bool carriesImage(const Json &body)
{
    return QString::fromStdString(body.dump()).contains(QStringLiteral("image_url"));
}

} // namespace

// The tests drive the real controller against a scripted server: replies queued with replyChat are
// used up one per chat request, in order, and the one given to setChatReply serves the requests
// after them. Each test then checks three things that must agree: the stored rows, the
// controller's live state and the requests logged. A test that acts in mid-reply keeps the task
// from send, waits for a visible sign that the right stage is reached, acts, and only then awaits
// the task.
class TestChatReply : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void sendStreamsIntoTheRowWithFewWrites()
    {
        ChatFixture chat;
        QList<Json> chunks;
        for (int i = 0; i < 20; ++i)
            chunks << ChatFixture::text(QStringLiteral("w%1 ").arg(i));
        chunks << ChatFixture::finish() << FakeModelServer::usageChunk(12, 20);
        // Twenty text chunks, a finish and a usage chunk, 50 ms apart, keep the stream open long
        // enough for timed flushes to happen.
        chat.server.replyChat(FakeModelServer::stream(chunks, 50)); // about a second
        int messageWrites = 0;
        // Counts change notices that name the messages table; writes that touch only other tables,
        // such as the title's, do not count.
        const auto count = [&messageWrites](const QStringList &tables) {
            if (tables.contains(QStringLiteral("messages")))
                ++messageWrites;
        };
        // Connected before send so that the inserts of the user row and the assistant row are
        // counted too.
        connect(chat.db().get(), &AppDatabase::tablesChanged, this, count);
        QElapsedTimer clock;
        clock.start();
        // A first line of 61 characters and a second line give the automatic title something to
        // cut in both ways.
        chat.send(QString(61, QLatin1Char('a')) + QStringLiteral("\nsecond line"));
        const qint64 elapsed = clock.elapsed();

        const QList<Message> rows = chat.messages();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].role, MessageRole::User);
        QCOMPARE(rows[1].role, MessageRole::Assistant);
        QCOMPARE(rows[1].status, MessageStatus::Complete);
        QVERIFY(rows[1].content.startsWith(QStringLiteral("w0 w1 ")));
        QVERIFY(rows[1].content.endsWith(QStringLiteral("w19 ")));
        // A reply without reasoning stores no value at all, which is different from an empty
        // string.
        QCOMPARE(rows[1].reasoning, std::optional<QString>());
        // Both token counts come from the usage chunk at the end of the stream, 12 for the prompt
        // and 20 for the answer.
        QCOMPARE(rows[1].promptTokens, std::optional<qint64>(12));
        QCOMPARE(rows[1].completionTokens, std::optional<qint64>(20));
        QVERIFY(rows[1].durationMs.has_value());
        QVERIFY(rows[1].timeToFirstTokenMs.has_value());
        // The two inserts and the finish, plus at most one timed flush per 250 ms of streaming;
        // in about a second that is far fewer than the twenty chunks.
        QVERIFY2(messageWrites >= 4 && messageWrites <= 3 + 1 + elapsed / 250,
                 qPrintable(QStringLiteral("%1 writes in %2 ms").arg(messageWrites).arg(elapsed)));
        // The title uses the first line only, cut to 57 characters plus an ellipsis; the second
        // line leaves no trace.
        QCOMPARE(chat.conversation().title, QString(57, QLatin1Char('a')) + QStringLiteral("…"));
        // The finished reply must leave nothing behind in the live state: no streaming mark, no
        // live text and no busy mark.
        QVERIFY(!chat.controller().state().isStreaming(chat.conversationId));
        QVERIFY(chat.controller().state().live.isEmpty());
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    // Two sends in a row without waiting, like a double click. Both tasks must finish, but the
    // second adds neither a row nor a request: one user row, one answer, one chat request.
    void doubleSendStartsOneRun()
    {
        ChatFixture chat;
        // The pause between chunks keeps the first reply running for a moment, and the standing
        // reply would serve a second request if one were wrongly made.
        chat.server.setChatReply(FakeModelServer::stream({ChatFixture::text(QStringLiteral("hi"))}, 20));
        auto first = chat.controller().send(chat.conversationId, QStringLiteral("one"));
        auto second = chat.controller().send(chat.conversationId, QStringLiteral("one"));
        waitTask(std::move(first));
        waitTask(std::move(second));
        QCOMPARE(chat.messages().size(), 2);
        QCOMPARE(chat.server.chatRequests().size(), 1);
    }

    void stopMidStreamKeepsTheTextAndEndsTheReply()
    {
        ChatFixture chat;
        // After its one piece of text the stream is held open, so it never ends by itself and Stop
        // is what finishes the reply.
        chat.server.replyChat(FakeReply::stream().event(ChatFixture::text(QStringLiteral("partial "))).hold());
        auto task = chat.controller().send(chat.conversationId, QStringLiteral("go"));
        // Looks at the live state instead of the stored row, because text appears there before a
        // flush writes it to the database.
        const auto showsText = [&chat] {
            for (const LiveMessage &m : chat.controller().state().live)
                if (!m.content.isEmpty())
                    return true;
            return false;
        };
        // Without this wait Stop could come before the text, and there would be nothing to keep.
        QTRY_VERIFY(showsText());
        chat.controller().stop(chat.conversationId);
        waitTask(std::move(task));

        const QList<Message> rows = chat.messages();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.last().status, MessageStatus::Stopped);
        QCOMPARE(rows.last().content, QStringLiteral("partial "));
        // Stopping is the user's choice, not a failure, so the row carries no error.
        QCOMPARE(rows.last().error, std::optional<QString>());
        QCOMPARE(chat.server.chatRequests().size(), 1);
        QVERIFY(chat.server.http().waitForClientDisconnects(1)); // the stalled stream was dropped
        QVERIFY(!chat.controller().state().isStreaming(chat.conversationId));

        // A second round shows that the stopped reply does not block the conversation: the next
        // send starts, streams and completes.
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("again"))}));
        chat.send(QStringLiteral("next"));
        QCOMPARE(chat.messages().last().content, QStringLiteral("again"));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
    }

    // Stop before the server has even answered: nothing arrived, nothing is retried.
    void stopBeforeTheHead()
    {
        ChatFixture chat;
        // The server takes the request but never sends even the response head, so the reply is
        // waiting without any data.
        chat.server.replyChat(FakeReply::never());
        auto task = chat.controller().send(chat.conversationId, QStringLiteral("go"));
        QVERIFY(chat.server.http().waitForRequests(2)); // model list, then the chat
        // The request count alone does not say what arrived; this makes sure that the chat request
        // is among them before Stop is called.
        QTRY_COMPARE(chat.server.chatRequests().size(), 1);
        chat.controller().stop(chat.conversationId);
        waitTask(std::move(task));
        QCOMPARE(chat.messages().last().status, MessageStatus::Stopped);
        QVERIFY(chat.server.http().waitForClientDisconnects(1));
        // Looked at after the task has ended: a dropped connection caused by Stop must not be
        // taken for a network failure and sent again.
        QCOMPARE(chat.server.chatRequests().size(), 1);
    }

    // What the server answers, the rows it leaves, and how many requests it took.
    void failuresEndAsTheRowsError_data()
    {
        // Each row gives the replies to queue, the expected status as its stored word, the text
        // and error of the assistant row, and the number of chat requests. An empty error means
        // that none is expected.
        QTest::addColumn<QList<FakeReply>>("replies");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");

        // A 500 is not retried: one request, and the server's own message follows the status in
        // the error.
        QTest::newRow("status 500") << QList<FakeReply>{FakeReply::error(500, QStringLiteral("boom"))}
                                    << QStringLiteral("error") << QString()
                                    << QStringLiteral("HTTP 500 from 127.0.0.1: boom") << 1;
        // A 401 gets a sentence of its own; the server's "no" is left out of it.
        QTest::newRow("rejected key") << QList<FakeReply>{FakeReply::error(401, QStringLiteral("no"))}
                                      << QStringLiteral("error") << QString()
                                      << QStringLiteral("The server rejected the API key (HTTP 401).") << 1;
        // A 503 before any text is retried once, and the success that follows leaves no error on
        // the row.
        QTest::newRow("503 then 200") << QList<FakeReply>{FakeReply::error(503, QStringLiteral("busy")),
                                                          FakeModelServer::stream({ChatFixture::text(QStringLiteral("fine"))})}
                                      << QStringLiteral("complete") << QStringLiteral("fine") << QString() << 2;
        // With both attempts refused, the row reports the last answer, "still busy", and not the
        // first.
        QTest::newRow("503 twice") << QList<FakeReply>{FakeReply::error(503, QStringLiteral("busy")),
                                                       FakeReply::error(503, QStringLiteral("still busy"))}
                                   << QStringLiteral("error") << QString()
                                   << QStringLiteral("HTTP 503 from 127.0.0.1: still busy") << 2;
        // An error after text keeps the text and is not retried, retryable or not.
        QTest::newRow("error after text")
            << QList<FakeReply>{FakeReply::stream()
                                    .event(ChatFixture::text(QStringLiteral("half ")))
                                    .event(Json{{"error", {{"message", "server restarting"}}}})
                                    .end()}
            << QStringLiteral("error") << QStringLiteral("half ") << QStringLiteral("server restarting") << 1;
    }

    void failuresEndAsTheRowsError()
    {
        QFETCH(QList<FakeReply>, replies);
        QFETCH(QString, status);
        QFETCH(QString, content);
        QFETCH(QString, error);
        QFETCH(int, requests);
        ChatFixture chat;
        // Queued in table order, so the first attempt gets the first reply and a retry gets the
        // second.
        for (const FakeReply &r : replies)
            chat.server.replyChat(r);
        chat.send(QStringLiteral("go"));
        const QList<Message> rows = chat.messages();
        // A retry reuses the assistant row: there are two rows whether one request was made or
        // two.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.last().status, fromWord<MessageStatus>(status));
        QCOMPARE(rows.last().content, content);
        QCOMPARE(rows.last().error.value_or(QString()), error);
        QCOMPARE(chat.server.chatRequests().size(), requests);
        QVERIFY(!chat.controller().state().isStreaming(chat.conversationId));
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    void unreachableServerEndsAsAnError()
    {
        ChatFixture chat;
        // Starts from the full stored profile, so that saving the patch changes the base URL and
        // keeps the other fields.
        ProfilePatch change = waitTask(chat.db()->getProfile(chat.profileId))->toPatch();
        change.baseUrl = QStringLiteral("http://127.0.0.1:1");
        waitTask(chat.db()->upsertProfile(change));
        chat.send(QStringLiteral("go"));
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Error);
        // The wording of a connection failure is left open; the row only has to say something.
        QVERIFY(!row.error.value_or(QString()).isEmpty());
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    // A server that rejects the reasoning_effort argument gets the same request again without it,
    // inside the same reply. The rejection is remembered, so later replies leave the argument out
    // from the start.
    void effortRejectionRetriesWithoutEffortAndRemembers()
    {
        ChatFixture chat;
        ConversationPatch effort;
        effort.reasoningEffort = std::optional<QString>(QStringLiteral("high"));
        chat.editConversation(effort);
        chat.server.replyChat(
            FakeReply::error(400, QStringLiteral("Unrecognized request argument supplied: reasoning_effort")));
        // Serves every request after the queued rejection: the retry of the first message and the
        // whole second reply.
        chat.server.setChatReply(FakeModelServer::stream({ChatFixture::text(QStringLiteral("ok"))}));
        chat.send(QStringLiteral("one"));
        QList<Json> bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 2);
        // The value() call falls back to an empty string when the key is missing, so a lost
        // argument shows up as a failed comparison instead of an exception.
        QCOMPARE(bodies[0].value("reasoning_effort", ""), std::string("high"));
        QVERIFY(!bodies[1].contains("reasoning_effort"));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
        // The first attempt's 400 must not stay on a row that completed in the end.
        QCOMPARE(chat.messages().last().error, std::optional<QString>());

        chat.send(QStringLiteral("two"));
        bodies = chat.chatBodies();
        // Three requests in total: rejected, retried, and one for the second message. A fourth
        // would mean that the rejection had been forgotten.
        QCOMPARE(bodies.size(), 3);
        QVERIFY(!bodies[2].contains("reasoning_effort"));
    }

    // A store that refuses a write in the middle of a reply: the row still ends, the chat goes on.
    void databaseErrorMidReplyEndsTheRow()
    {
        ChatFixture chat;
        // The trigger refuses any update that sets a content containing "boom", while inserts and
        // the earlier "fine " still pass. The reply can therefore end its row only with an update
        // that does not store the refused text again.
        const auto refuse = [](DbContext &ctx) {
            ctx.execute(QStringLiteral("CREATE TRIGGER test_refuse BEFORE UPDATE OF content ON messages "
                                       "WHEN NEW.content LIKE '%boom%' BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
        };
        waitTask(chat.db()->run(refuse));
        // The pieces come 300 ms apart, more than the 250 ms between timed flushes, so the first
        // can be written before the second is refused.
        chat.server.replyChat(FakeModelServer::stream(
            {ChatFixture::text(QStringLiteral("fine ")), ChatFixture::text(QStringLiteral("boom"))}, 300));
        chat.send(QStringLiteral("go"));
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Error);
        QVERIFY2(row.error.value_or(QString()).contains(QStringLiteral("disk says no")), qPrintable(row.error.value_or(QString())));
        // A database error must release the conversation and its live text like any other end, or
        // no further message could be sent.
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
        QVERIFY(chat.controller().state().live.isEmpty());

        // With the trigger gone the same conversation has to work again, which shows that the
        // failure left no lasting state in the controller.
        const auto allow = [](DbContext &ctx) { ctx.execute(QStringLiteral("DROP TRIGGER test_refuse")); };
        waitTask(chat.db()->run(allow));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("works"))}));
        chat.send(QStringLiteral("again"));
        QCOMPARE(chat.messages().last().content, QStringLiteral("works"));
    }

    // Images are switched off for a profile only when the server really rejected them.
    void imageRejection_data()
    {
        // The retried column says whether the reply is sent again without the image. The wording
        // alone does not decide it: the 404 and the 500 both mention vision, but for other
        // reasons, and end as errors after one request.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retried");
        QTest::newRow("400 naming images") << 400 << QStringLiteral("image input is not supported") << true;
        QTest::newRow("415") << 415 << QStringLiteral("unsupported image type") << true;
        QTest::newRow("404 naming a vision model") << 404 << QStringLiteral("model llava-vision not found") << false;
        QTest::newRow("500 naming vision") << 500 << QStringLiteral("vision tower crashed") << false;
    }

    void imageRejection()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, retried);
        ChatFixture chat;
        waitTask(chat.controller().attachBytes(chat.conversationId, pngBytes(), QStringLiteral("dot.png")));
        // An attached file waits as pending for its conversation until the next send takes it
        // along.
        QCOMPARE(chat.controller().state().pendingFor(chat.conversationId).size(), 1);
        chat.server.replyChat(FakeReply::error(status, message));
        // Ready for all rows, but used only where a retry takes place; a wrong retry would be
        // answered as well and show up in the request count.
        chat.server.setChatReply(FakeModelServer::stream({ChatFixture::text(QStringLiteral("seen"))}));
        chat.send(QStringLiteral("look"));

        QList<Json> bodies = chat.chatBodies();
        // The first request must really carry the image, otherwise the rejection would not be
        // about anything that was sent.
        QVERIFY(carriesImage(bodies[0]));
        if (!retried) {
            QCOMPARE(bodies.size(), 1);
            QCOMPARE(chat.messages().last().status, MessageStatus::Error);
            return;
        }
        QCOMPARE(bodies.size(), 2);
        // The retry leaves the image out, and the message is then answered normally.
        QVERIFY(!carriesImage(bodies[1]));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
        // Remembered for the profile: the next reply sends no image from the start.
        chat.send(QStringLiteral("again"));
        bodies = chat.chatBodies();
        QCOMPARE(bodies.size(), 3);
        // The first message with its picture is still in the history, so this also covers images
        // from earlier turns.
        QVERIFY(!carriesImage(bodies[2]));
    }

    // A message of attachments only: an empty user row, its attachment rows, the names as title.
    void attachmentsOnlyMessage()
    {
        ChatFixture chat;
        waitTask(chat.controller().attachBytes(chat.conversationId, pngBytes(), QStringLiteral("dot.png")));
        waitTask(chat.controller().attachBytes(chat.conversationId, QByteArray("plain words\n"), QStringLiteral("notes.txt")));
        // Blank text counts as no text, but with files pending the message is still sent.
        chat.send(QStringLiteral("   "));
        const QList<Message> rows = chat.messages();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].content, QString());
        // Both files are linked to the user row, in contrast to files a tool produces, which
        // belong to an answer.
        QCOMPARE(waitTask(chat.db()->getAttachments(rows[0].id)).size(), 2);
        // With no text to take a title from, the file names serve, joined with a comma in the
        // order they were attached.
        QCOMPARE(chat.conversation().title, QStringLiteral("dot.png, notes.txt"));
        QVERIFY(chat.controller().state().pendingFor(chat.conversationId).isEmpty());
        // The text file travels as its content inside the request, so the model can read it
        // directly.
        QVERIFY(QString::fromStdString(chat.chatBodies().first().dump()).contains(QStringLiteral("plain words")));
    }

    // A stored attachment whose file is gone is described to the model instead of failing the
    // request, and the chat goes on.
    void missingAttachmentFileIsDescribed()
    {
        ChatFixture chat;
        waitTask(chat.controller().attachBytes(chat.conversationId, pngBytes(), QStringLiteral("dot.png")));
        // The path is read before send, because sending empties the pending list.
        const PendingAttachment picked = chat.controller().state().pendingFor(chat.conversationId).first();
        // Deleting the file after it was attached and before send recreates a stored attachment
        // whose data is lost.
        QVERIFY(QFile::remove(picked.path));
        chat.send(QStringLiteral("look"));
        const QString body = QString::fromStdString(chat.chatBodies().first().dump());
        QVERIFY2(body.contains(QStringLiteral("Its contents could not be read")), qPrintable(body));
        QVERIFY(!body.contains(QStringLiteral("image_url")));
        QCOMPARE(chat.messages().last().status, MessageStatus::Complete);
        // The second message sends the history again, with the missing file still in it, and has
        // to succeed as well: two turns, four rows.
        chat.send(QStringLiteral("next"));
        QCOMPARE(chat.messages().size(), 4);
    }

    // The counterpart of attachmentsOnlyMessage: with nothing attached, blank text creates no row
    // and no request, yet the send task still finishes.
    void whitespaceAloneStoresNothing()
    {
        ChatFixture chat;
        chat.send(QStringLiteral(" \n\t "));
        QVERIFY(chat.messages().isEmpty());
        QCOMPARE(chat.server.chatRequests().size(), 0);
    }

    void editAndResendCutsTheTranscript()
    {
        ChatFixture chat;
        chat.send(QStringLiteral("one"));
        chat.send(QStringLiteral("two"));
        QCOMPARE(chat.messages().size(), 4);
        // Rows alternate between user and assistant, so index 2 is the second user message.
        const Message second = chat.messages()[2];
        waitTask(chat.controller().editAndResend(chat.conversationId, second, QStringLiteral("two, better")));
        const QList<Message> rows = chat.messages();
        // Four rows and not six: the edited message and its old answer are replaced, while the
        // first turn stays as it was.
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0].content, QStringLiteral("one"));
        QCOMPARE(rows[2].content, QStringLiteral("two, better"));
        QCOMPARE(rows[3].role, MessageRole::Assistant);
    }

    // A profile whose client cannot be built: the row says why and nothing is sent.
    void clientFailureEndsTheRow()
    {
        ChatFixture chat;
        ProfilePatch change = waitTask(chat.db()->getProfile(chat.profileId))->toPatch();
        change.baseUrl = QStringLiteral("no url at all");
        waitTask(chat.db()->upsertProfile(change));
        chat.send(QStringLiteral("go"));
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Error);
        QVERIFY(!row.error.value_or(QString()).isEmpty());
        // Not even the model list was requested, so the failure came before any network traffic.
        QCOMPARE(chat.server.http().requestCount(), 0);
        QVERIFY(!chat.controller().isBusy(chat.conversationId));
    }

    // Stop ends every wait of a reply at once, not only a stream; during the wait before a retry
    // the conversation still shows as streaming.
    void stopEndsEveryWait_data()
    {
        // One row per wait: for the server's model list, before the chat request, and for the
        // pause between a 503 and its retry.
        QTest::addColumn<bool>("retryWait");
        QTest::newRow("model list") << false;
        QTest::newRow("retry wait") << true;
    }

    void stopEndsEveryWait()
    {
        QFETCH(bool, retryWait);
        ChatFixture chat;
        // A minute is far beyond the five seconds QTRY_VERIFY waits by default, so neither limit
        // can run out during the test and only Stop can end the wait.
        chat.controller().limits.modelListLimit = std::chrono::minutes(1);
        chat.controller().limits.retryWait = std::chrono::minutes(1);
        if (retryWait)
            chat.server.replyChat(FakeReply::error(503, QStringLiteral("busy")));
        else
            chat.server.http().on(QStringLiteral("GET"), QStringLiteral("/v1/models")).reply(FakeReply::never());
        auto task = chat.controller().send(chat.conversationId, QStringLiteral("go"));
        if (retryWait) {
            // The pause before a retry shows as two rows with the second already marked as an
            // error, so this is the sign that the wait has begun.
            const auto failedOnce = [&chat] {
                const QList<Message> rows = chat.messages();
                return rows.size() == 2 && rows.last().status == MessageStatus::Error;
            };
            QTRY_VERIFY(failedOnce());
            // The row says error while the reply is still alive, so the streaming mark has to be
            // read from the controller and not from the row's status.
            QVERIFY(chat.controller().state().isStreaming(chat.conversationId));
        } else {
            QVERIFY(chat.server.http().waitForRequests(1));
        }
        chat.controller().stop(chat.conversationId);
        // Waiting with a time limit first makes a Stop that does not work fail here, before the
        // task is awaited.
        QTRY_VERIFY(!chat.controller().isBusy(chat.conversationId));
        waitTask(std::move(task));
        const Message row = chat.messages().last();
        // Stop overrules the failure stored before the retry: the status changes from error to
        // stopped and the error text is cleared.
        QCOMPARE(row.status, MessageStatus::Stopped);
        QCOMPARE(row.error, std::optional<QString>());
        // In the retry case the one request is the attempt that failed; in the model list case the
        // chat request was never reached.
        QCOMPARE(chat.server.chatRequests().size(), retryWait ? 1 : 0);
    }

    // Two conversations reply at once; Stop in one leaves the other's stream and busy mark alone.
    void stopEndsOnlyItsOwnConversationsReply()
    {
        ChatFixture chat;
        const QString other = waitTask(chat.controller().newConversation(chat.profileId));
        // Follows the conversation to its streaming message and then to that message's live text.
        // An unknown conversation gives an empty id, which counts as showing nothing.
        const auto showsText = [&chat](const QString &conversationId) {
            const QString id = chat.controller().state().streamingByConversation.value(conversationId);
            return !id.isEmpty() && !chat.controller().state().live.value(id).content.isEmpty();
        };
        // The two streams are held under different names, so that one can be let go without the
        // other.
        chat.server.replyChat(FakeReply::stream().event(ChatFixture::text(QStringLiteral("mine "))).hold(QStringLiteral("a")));
        auto stopped = chat.controller().send(chat.conversationId, QStringLiteral("go"));
        // The second reply is queued only after the first stream is showing, which fixes which
        // conversation gets which script.
        QTRY_VERIFY(showsText(chat.conversationId));
        chat.server.replyChat(FakeReply::stream()
                                  .event(ChatFixture::text(QStringLiteral("theirs ")))
                                  .hold(QStringLiteral("b"))
                                  .event(ChatFixture::text(QStringLiteral("to the end")))
                                  .event(ChatFixture::finish())
                                  .event(QByteArray("[DONE]")));
        auto goesOn = chat.controller().send(other, QStringLiteral("go too"));
        QTRY_VERIFY(showsText(other));

        chat.controller().stop(chat.conversationId);
        waitTask(std::move(stopped));
        QCOMPARE(chat.messages().last().status, MessageStatus::Stopped);
        // Checked while the second stream is still held, so its marks and its text must have
        // outlived the other conversation's Stop.
        QVERIFY(chat.controller().isBusy(other));
        QVERIFY(chat.controller().state().isStreaming(other));
        QVERIFY(showsText(other));

        // Only now may the second stream go on; its remaining text arrives after the Stop and must
        // still be stored.
        chat.server.http().release(QStringLiteral("b"));
        waitTask(std::move(goesOn));
        const Message theirs = waitTask(chat.db()->getMessages(other)).last();
        QCOMPARE(theirs.status, MessageStatus::Complete);
        QCOMPARE(theirs.content, QStringLiteral("theirs to the end"));
        QVERIFY(!chat.controller().isBusy(other));
    }

    // Each reply has its own retries: a reply that used up its connection retry does not take
    // the next reply's.
    void everyReplyHasItsOwnRetries()
    {
        ChatFixture chat;
        // Two refusals use up the first reply's single retry and end it as an error.
        chat.server.replyChat(FakeReply::error(503, QStringLiteral("busy")));
        chat.server.replyChat(FakeReply::error(503, QStringLiteral("still busy")));
        chat.send(QStringLiteral("one"));
        QCOMPARE(chat.messages().last().status, MessageStatus::Error);
        QCOMPARE(chat.server.chatRequests().size(), 2);

        chat.server.replyChat(FakeReply::error(503, QStringLiteral("busy again")));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("back"))}));
        chat.send(QStringLiteral("two"));
        // Two requests from the first reply and two from the second: the new reply could retry
        // again, and that retry succeeded.
        QCOMPARE(chat.server.chatRequests().size(), 4);
        const Message row = chat.messages().last();
        QCOMPARE(row.status, MessageStatus::Complete);
        QCOMPARE(row.content, QStringLiteral("back"));
        QCOMPARE(row.error, std::optional<QString>());
    }

    void regenerateReplacesTheLastAnswer()
    {
        ChatFixture chat;
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("first"))}));
        chat.send(QStringLiteral("go"));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("second"))}));
        waitTask(chat.controller().regenerate(chat.conversationId));
        const QList<Message> rows = chat.messages();
        // Still two rows: the old answer is replaced instead of joined by a new one, and the
        // user's message is not stored a second time.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.last().content, QStringLiteral("second"));
    }
};

QTEST_GUILESS_MAIN(TestChatReply)
#include "tst_chat_reply_service.moc"
