// One chat used turn after turn through the real chat screen, its buttons and the fake model
// server: once a reply ends, however it ends, the chat is ready for the next turn.
#include "chat_fixture.h"
#include "ui/action_button.h"
#include "features/chat/chat_screen.h"
#include "features/chat/transcript/chat_transcript_source.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_field.h"
#include "features/chat/transcript/message_tile.h"
#include "features/chat/transcript/transcript_tiles.h"
#include "features/chat/transcript/transcript_view.h"
#include "ui/text_prompt_dialog.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/theme.h"
#include "theme_shot.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// A whole reply in three chunks: the text, a plain finish, then the token usage. A turn that gets
// it should end as complete with exactly this text.
FakeReply answer(const QString &text)
{
    return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish(), FakeModelServer::usageChunk(12, 4)});
}

// A reply that calls a tool instead of answering, so the finish reason is "tool_calls" and there
// is no text. The turn needs a second reply from the server before it has an answer.
FakeReply notesCall()
{
    return FakeModelServer::stream({FakeModelServer::toolCallChunk(0, QStringLiteral("call_n"), QStringLiteral("notes_read"),
                                                                   QStringLiteral("{\"scope\":\"global\",\"topic\":\"x\"}")),
                                    ChatFixture::finish("tool_calls")});
}

// The stream holds nothing but an error object. No text comes before it, which is why the "failed
// reply" row expects empty content.
FakeReply failure() { return FakeModelServer::stream({Json{{"error", {{"message", "boom"}}}}}); }

// The store and fake server in `chat`, and a shown window with the chat screen on them. Tests
// queue server replies first, act through the widgets, then poll `settled()` before touching
// anything else, since the buttons and the composer follow the store with a delay.
struct Rig {
    ChatFixture chat;
    std::unique_ptr<QWidget> window;
    ChatScreen *screen = nullptr;

    Rig()
    {
        // The theme is in place before the first widget is built, and the screenshot check
        // measures against it later.
        applyKvTheme(kvThemeData(Brightness::Dark));
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The window owns the screen as its parent, so this raw pointer must not be deleted and is
        // dead once `window` is reset.
        screen = new ChatScreen(chat.conversationId, false, window.get());
        layout->addWidget(screen);
        window->resize(1000, 800);
        window->show();
    }
    // The widgets go while the fixture they were built on is still alive.
    ~Rig() { window.reset(); }

    [[nodiscard]] Composer *composer() const { return screen->composer(); }
    // Found by object name at each call. It dereferences the composer, so wait for `composer()` to
    // be non-null first; the two checks below do so by testing it before anything else.
    [[nodiscard]] QWidget *sendButton() const { return composer()->findChild<QWidget *>(QStringLiteral("sendButton")); }
    // One button serves as Send and Stop. The composer's state and the button's tooltip must
    // agree, so a button that lags behind its composer counts as neither.
    [[nodiscard]] bool composerShowsSend() const
    {
        return composer() && !composer()->blocked() && sendButton()->toolTip() == QLatin1String("Send");
    }
    [[nodiscard]] bool composerShowsStop() const
    {
        return composer() && composer()->blocked() && sendButton()->toolTip().startsWith(QLatin1String("Stop"));
    }

    // Walks the stored rows from the newest back and returns a copy, or nullopt when no message
    // has that role. Callers that dereference the result at once do so after a wait that proved
    // the row exists.
    [[nodiscard]] std::optional<Message> last(MessageRole role)
    {
        const QList<Message> rows = chat.messages();
        for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
            if (it->role == role)
                return *it;
        }
        return std::nullopt;
    }

    // The message's tile in the transcript, or null when the id is not listed or its tile is of
    // another kind.
    [[nodiscard]] MessageTile *tile(const QString &id) const
    {
        const int index = screen->transcriptSource()->indexOf(id);
        if (index < 0)
            return nullptr;
        // Pending layout is done now, so that `tileAt()` answers for the rows as they stand.
        screen->transcript()->flushLayout();
        TranscriptTile *t = screen->transcript()->tileAt(index);
        // A message may sit inside a column tile, so the cast below has to see the inner one. Both
        // casts pass a null through.
        if (auto *column = qobject_cast<ColumnTile *>(t))
            t = column->inner();
        return qobject_cast<MessageTile *>(t);
    }
    // A realised, visible button with something to do.
    [[nodiscard]] ActionButton *activeButton(const QString &messageId, const QString &name) const
    {
        MessageTile *t = tile(messageId);
        ActionButton *b = t ? t->button(name) : nullptr;
        // Visibility is asked relative to the window, so a button inside a hidden parent does not
        // count, while the window's own state does not matter.
        return b && b->hasAction() && b->isVisibleTo(window.get()) ? b : nullptr;
    }

    // Adds to whatever the field holds and clicks the shared button, so the field should be empty
    // and the composer must be offering Send; during a reply the same click would mean Stop.
    void typeAndSend(const QString &text)
    {
        QTest::keyClicks(composer()->field(), text);
        QTest::mouseClick(sendButton(), Qt::LeftButton);
    }

    // The chat is ready for another turn: the last reply has ended with the status expected and
    // offers Retry, the last user message can be edited, and the composer offers Send.
    [[nodiscard]] bool settled(MessageStatus status)
    {
        // Both rows are read from the store at each call, so polling sees new ones. The null
        // checks come first in the condition because the rest dereferences them.
        const auto reply = last(MessageRole::Assistant);
        const auto user = last(MessageRole::User);
        return reply && user && reply->status == status && activeButton(reply->id, QStringLiteral("retry"))
               && activeButton(user->id, QStringLiteral("edit")) && composerShowsSend();
    }
};

} // namespace

// Each test builds its own `Rig`, so no chat, queued reply or setting passes from one row to the
// next.
class TstChatTurnsGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // A first exchange through the composer, then the next turn through the button named.
    void readyAfterEveryTurn_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("status");   // of the last reply in the end
        QTest::addColumn<QString>("content");  // its text
        QTest::addColumn<QStringList>("users"); // the user messages in the end
        QTest::newRow("send again") << "send" << "complete" << "Second answer" << QStringList{"Hello", "And then?"};
        // Retry and edit leave a single user message: retry answers the same "Hello" again, and
        // edit puts "Hello there" in its place.
        QTest::newRow("retry") << "retry" << "complete" << "Second answer" << QStringList{"Hello"};
        QTest::newRow("edit and resend") << "edit" << "complete" << "Second answer" << QStringList{"Hello there"};
        QTest::newRow("failed reply") << "fail" << "error" << "" << QStringList{"Hello", "And then?"};
        // The continue button sends a user message of its own, hence the second entry.
        QTest::newRow("continue after the step budget")
            << "continue" << "complete" << "Second answer" << QStringList{"Hello", "Continue where you left off."};
    }
    void readyAfterEveryTurn()
    {
        QFETCH(QString, action);
        QFETCH(QString, status);
        QFETCH(QString, content);
        QFETCH(QStringList, users);
        Rig rig;
        if (action == QLatin1String("continue")) {
            // With one step allowed, the tool call uses up the budget. The first turn then takes
            // two replies, the call and "First answer", and leaves "Second answer" for the
            // continue turn.
            rig.chat.setSetting(QStringLiteral("tools.maxSteps"), QStringLiteral("1"));
            rig.chat.server.replyChat(notesCall());
        }
        rig.chat.server.replyChat(answer(QStringLiteral("First answer")));
        rig.chat.server.replyChat(action == QLatin1String("fail") ? failure() : answer(QStringLiteral("Second answer")));
        // The composer is not there at once, and everything the rig does with the send button
        // needs it.
        QTRY_VERIFY(rig.composer());
        QTRY_VERIFY(rig.composerShowsSend());

        rig.typeAndSend(QStringLiteral("Hello"));
        QTRY_VERIFY(rig.settled(MessageStatus::Complete));
        // A copy, so its id can still be compared after a retry has replaced the reply on screen.
        const Message first = *rig.last(MessageRole::Assistant);
        QCOMPARE(first.content, QStringLiteral("First answer"));
        // The step-budget mark is stored just after the reply's row; the tile follows the store.
        const auto offersContinue = [&] { return !rig.tile(first.id)->partRect(QStringLiteral("continue")).isNull(); };
        QTRY_COMPARE(offersContinue(), action == QLatin1String("continue"));
        MessageTile *firstTile = rig.tile(first.id);

        if (action == QLatin1String("send") || action == QLatin1String("fail")) {
            rig.typeAndSend(QStringLiteral("And then?"));
        } else if (action == QLatin1String("retry")) {
            QTest::mouseClick(rig.activeButton(first.id, QStringLiteral("retry")), Qt::LeftButton);
        } else if (action == QLatin1String("edit")) {
            // Edit opens a card in the window rather than changing the message in place, so the
            // test waits for the card, replaces its whole text and confirms.
            QTest::mouseClick(rig.activeButton(rig.last(MessageRole::User)->id, QStringLiteral("edit")), Qt::LeftButton);
            TextPromptCard *card = nullptr;
            QTRY_VERIFY((card = rig.window->findChild<TextPromptCard *>()));
            card->textEdit()->setPlainText(QStringLiteral("Hello there"));
            QTest::mouseClick(card->confirmButton(), Qt::LeftButton);
        } else if (action == QLatin1String("continue")) {
            // Continue is a part drawn by the tile, not a child button, so the click goes to the
            // tile at the centre of that part's rectangle.
            QTest::mouseClick(firstTile, Qt::LeftButton, {}, firstTile->partRect(QStringLiteral("continue")).center());
        }

        // Wait for a new reply id first. Just after the click the old reply is still the last one
        // and still settled, so the next check alone could pass on the first turn.
        QTRY_VERIFY_WITH_TIMEOUT(rig.last(MessageRole::Assistant)->id != first.id, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.settled(fromWord<MessageStatus>(status)), 10000);
        const Message reply = *rig.last(MessageRole::Assistant);
        QCOMPARE(reply.content, content);
        QStringList sent;
        for (const Message &m : rig.chat.messages()) {
            if (m.role == MessageRole::User)
                sent << m.content;
        }
        // The whole list is compared, so a leftover, doubled or reordered user message fails as
        // well as a wrong text.
        QCOMPARE(sent, users);
        QVERIFY(!rig.chat.controller().isBusy(rig.chat.conversationId));

        // And the chat takes one more turn at once.
        rig.chat.server.replyChat(answer(QStringLiteral("Third answer")));
        rig.typeAndSend(QStringLiteral("One more"));
        // The text tells the new reply from the last one, which held "Second answer" or nothing.
        // It may still be streaming here, so the next line waits for its end.
        QTRY_VERIFY_WITH_TIMEOUT(rig.last(MessageRole::Assistant)->content == QLatin1String("Third answer"), 10000);
        QTRY_VERIFY(rig.settled(MessageStatus::Complete));
    }

    // Stop in the composer ends a reply started by Retry.
    void stopEndsARetry()
    {
        Rig rig;
        rig.chat.server.replyChat(answer(QStringLiteral("First answer")));
        // The stream sends "Partial " and then stays open until "rest" is released, which keeps
        // the reply running while the test looks at the screen and presses Stop.
        rig.chat.server.replyChat(
            FakeModelServer::stream({ChatFixture::text(QStringLiteral("Partial "))}).hold(QStringLiteral("rest")));
        QTRY_VERIFY(rig.composer());
        rig.typeAndSend(QStringLiteral("Hello"));
        QTRY_VERIFY(rig.settled(MessageStatus::Complete));
        const QString first = rig.last(MessageRole::Assistant)->id;

        QTest::mouseClick(rig.activeButton(first, QStringLiteral("retry")), Qt::LeftButton);
        QTRY_VERIFY(rig.chat.controller().state().isStreaming(rig.chat.conversationId));
        // The id of the running reply, kept to show that Stop ends this very row and does not add
        // another.
        const QString retried = rig.chat.controller().state().streamingByConversation.value(rig.chat.conversationId);
        QTRY_VERIFY(rig.screen->transcriptSource()->indexOf(retried) >= 0);
        // Stop only after the text has reached the transcript; the stopped reply is expected to
        // keep it.
        QTRY_VERIFY(rig.screen->transcriptSource()
                        ->messageData(rig.screen->transcriptSource()->indexOf(retried))
                        .shownText()
                        .contains(QStringLiteral("Partial")));
        QVERIFY(rig.composerShowsStop());
        // While a reply runs, the user message it answers offers no edit.
        QVERIFY(!rig.activeButton(rig.last(MessageRole::User)->id, QStringLiteral("edit")));
        QTest::mouseClick(rig.sendButton(), Qt::LeftButton);

        QTRY_VERIFY(rig.settled(MessageStatus::Stopped));
        QCOMPARE(rig.last(MessageRole::Assistant)->id, retried);
        QCOMPARE(rig.last(MessageRole::Assistant)->content, QStringLiteral("Partial "));
        rig.chat.server.http().release(QStringLiteral("rest"));
        const QImage shot = screenshot(rig.window.get(), QStringLiteral("chat_stopped_retry.png"));
        QVERIFY(!shot.isNull());
        // More than half of the picture must count as the theme's surface; the measured share is
        // printed on failure.
        QVERIFY2(surfaceShare(shot, KvTheme::kv()) > 0.5, qPrintable(QString::number(surfaceShare(shot, KvTheme::kv()))));
    }
};

QTEST_MAIN(TstChatTurnsGui)
#include "tst_chat_turns_gui.moc"
