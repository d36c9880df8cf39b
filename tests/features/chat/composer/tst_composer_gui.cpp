// The composer on a real store, controller and host pasteboard, with a fake model server.
#include "core/platform/method_channel.h"
#include "chat_fixture.h"
#include "ui/chat_colors.h"
#include "features/chat/composer/composer.h"
#include "features/chat/composer/composer_chips.h"
#include "features/chat/composer/composer_field.h"
#include "features/chat/composer/composer_pending.h"
#include "new_id.h"
#include "screenshots.h"
#include "ui/snack_bar.h"
#include "native_bridge.h"
#include "test_env.h"
#include "ui/theme.h"
#include "drain_events.h"

#include <QApplication>
#include <QClipboard>
#include <QCoro/QCoroSignal>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtTest>

using namespace kv;
using namespace kv::test;
using Json = nlohmann::ordered_json;

namespace {

// A reply of the fixture's conversation that streams until the fixture goes or it is stopped.
bool startStreaming(ChatFixture &chat)
{
    // The reply is set before the send, because the request that the send makes is the one it must
    // answer.
    chat.server.setChatReply(FakeReply::never());
    (void)chat.controller().send(chat.conversationId, QStringLiteral("Write a lot"));
    // Waits up to 20 seconds and returns false on a timeout. The caller wraps the call in QVERIFY,
    // since a check that failed in here would leave just this helper and not the test.
    return QTest::qWaitFor([&] { return chat.controller().state().isStreaming(chat.conversationId); }, 20000);
}

// The composer at the foot of a window of the theme's background, as the chat screen holds it.
struct ComposerWindow {
    // Declared first and so destroyed last, taking the composer with it as its child. The QWidget
    // also makes the struct uncopyable, which the default handlers need because they capture this.
    QWidget window;
    Composer *composer = nullptr;
    // Filled by the default onSend alone. It stays empty when a test passes a send handler of its
    // own.
    QStringList sent;
    int stops = 0;

    // Puts a shown, focused composer over the fixture's conversation. Tests declare it after the
    // ChatFixture, so the widgets go before the controller and store they work with.
    ComposerWindow(ChatFixture &chat, ComposerActions actions = {}, bool dark = true)
    {
        // The theme is applied before the composer is built, so its widgets start out in the
        // chosen brightness.
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, dark ? KvColors::dark().bg : KvColors::light().bg);
        window.setPalette(pal);
        window.setAutoFillBackground(true);
        // An empty handler is replaced and a given one is kept, so a test can pass its own onSend
        // and still have stops counted.
        if (!actions.onSend) {
            // A QCoro task starts running when it is called, and this one has no co_await. The
            // text is therefore recorded before the call returns, which lets tests read sent right
            // after a key press without waiting.
            actions.onSend = [this](QString text) -> QCoro::Task<> {
                sent << text;
                co_return;
            };
        }
        if (!actions.onStop)
            actions.onStop = [this] { ++stops; };
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        // The stretch takes the spare height and holds the composer at the foot. As the field
        // grows, the card extends upwards.
        column->addStretch(1);
        // The actions are moved away here, so both defaults have to be in place by this point.
        composer = new Composer(chat.conversation(), std::move(actions), &window);
        column->addWidget(composer);
        window.resize(900, 360);
        window.show();
        window.activateWindow();
        composer->field()->setFocus();
    }

    ComposerField *field() const { return composer->field(); }
    QStringList pendingNames() const
    {
        // Names come in the order of the chips, so a comparison with this list checks the order of
        // the attachments too.
        QStringList names;
        for (PendingChip *chip : composer->pendingRow()->chips())
            names << chip->attachment().name;
        return names;
    }
    QStringList snackTexts() const
    {
        // Holds one text at most, since a single bar is asked for. Messages still waiting behind
        // it are read from the composer's queuedMessages().
        SnackBar *bar = currentSnackBar(composer);
        return bar ? QStringList{bar->message()} : QStringList();
    }
};

// Delivers a press and a release straight to the target, with no focus or shortcut lookup
// involved. Building the events by hand lets a test set the auto-repeat flag, which is how a held
// key is told from a fresh one. Both are handled before this returns, but work the handler started
// may still be running.
void key(QWidget *target, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false,
         const QString &text = {})
{
    QKeyEvent press(QEvent::KeyPress, k, modifiers, text, repeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers, text, repeat);
    QApplication::sendEvent(target, &release);
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    // The QFile closes as the function returns, so the bytes are written out before the caller
    // hands the path on.
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

// A file of the given size without writing its bytes.
QString sparseFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.resize(size);
    return path;
}

QImage sampleImage()
{
    // A new QImage holds uninitialised pixels. The fill gives the clipboard the same picture on
    // each run.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    return image;
}

// Moves the update time to 2020, far from the present. A write that touched the time would then
// show as a clear difference, which two writes made close together might not.
void backdate(ChatFixture &chat)
{
    ConversationPatch old;
    old.updatedAt = QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5));
    chat.editConversation(old);
}

// The menu opens on the press, so no release is sent. openMenu() can be read on the next line
// because the press returns while the menu is still up. The result is null when no menu opened.
QMenu *openChipMenu(ChipMenu *chip)
{
    QTest::mousePress(chip, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    return chip->openMenu();
}

// Matches the whole text of the item, so a reworded item fails here. A failure leaves this helper
// and is recorded against the running test.
void choose(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            // Triggering an action from code does not close its menu, so the menu is hidden by
            // hand afterwards.
            action->trigger();
            menu->hide();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no menu item ") + text));
}

QStringList texts(const QList<ChipMenuItem> &items)
{
    // Reduces menu items to their texts in menu order, so one comparison covers wording, order and
    // count.
    QStringList out;
    for (const ChipMenuItem &i : items)
        out << i.text;
    return out;
}

} // namespace

// Tests that need a conversation build a ChatFixture and then a ComposerWindow on it, act through
// keys, clicks or the controller, and read back the field, chips, snack bar or stored row. The
// clipboard and the theme belong to the whole application, so each test sets what it relies on.
// Checks that depend on the event loop use the QTRY macros, and plain ones cover what must hold at
// once.
class TstComposerGui : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once, ahead of the first test, so the home is isolated before a fixture is made and
        // the native channel has its handler before a paste needs it.
        isolateHome();
        host::NativeBridge::registerWith(MethodChannel::named(QString::fromLatin1(kNativeChannelName)));
    }

    // ---- keys ----

    void keyTable_data()
    {
        QTest::addColumn<QString>("typed");
        // Keys and modifiers travel through the table as int and are cast back to their Qt types
        // in keyTable.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("sent"); // "-" when nothing is sent
        QTest::addColumn<QString>("left"); // the field's text afterwards

        const int none = Qt::NoModifier;
        // After a send the field is empty. In the rows where nothing goes out, the text stays for
        // the user.
        QTest::newRow("Return sends") << "hello" << int(Qt::Key_Return) << none << false << false << false << "hello"
                                      << "";
        // The keypad's Enter is a different key code and carries KeypadModifier, so a test for
        // Return with no modifiers would miss it.
        QTest::newRow("keypad Enter sends") << "hello" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false
                                            << false << false << "hello" << "";
        QTest::newRow("Ctrl+Return sends") << "hello" << int(Qt::Key_Return) << int(Qt::ControlModifier) << false
                                           << false << false << "hello" << "";
        QTest::newRow("Alt+Return sends") << "hello" << int(Qt::Key_Return) << int(Qt::AltModifier) << false << false
                                          << false << "hello" << "";
        QTest::newRow("Meta+Return sends") << "hello" << int(Qt::Key_Return) << int(Qt::MetaModifier) << false
                                           << false << false << "hello" << "";
        // Spaces and the line break go out exactly as typed. Blankness matters just for deciding
        // whether there is something to send.
        QTest::newRow("text goes out untrimmed") << "  hi there \n" << int(Qt::Key_Return) << none << false << false
                                                 << false << "  hi there \n" << "";
        // Of the modifiers tried here, Shift alone turns Return into a line break. It lands at the
        // end because the caret follows the inserted text.
        QTest::newRow("Shift+Return is a newline") << "hello" << int(Qt::Key_Return) << int(Qt::ShiftModifier)
                                                   << false << false << false << "-" << "hello\n";
        QTest::newRow("Shift+Enter is a newline") << "hello" << int(Qt::Key_Enter)
                                                  << int(Qt::ShiftModifier | Qt::KeypadModifier) << false << false
                                                  << false << "-" << "hello\n";
        // An auto-repeated Return neither sends nor adds a line, so holding the key a little too
        // long has no further effect.
        QTest::newRow("held Return does not send") << "hello" << int(Qt::Key_Return) << none << true << false
                                                   << false << "-" << "hello";
        // Return belongs to the input method while it composes. The expected text lacks the
        // preedit "ka", as that was not committed.
        QTest::newRow("input method composing") << "hello" << int(Qt::Key_Return) << none << false << true << false
                                                << "-" << "hello";
        // The spaces stay in the field. With an attachment pending the same text does go out, as
        // spacesWithAnAttachmentSend checks.
        QTest::newRow("only spaces") << "   " << int(Qt::Key_Return) << none << false << false << false << "-"
                                     << "   ";
        QTest::newRow("while streaming") << "hello" << int(Qt::Key_Return) << none << false << false << true << "-"
                                         << "hello";
    }

    void keyTable()
    {
        QFETCH(QString, typed);
        // This local hides the helper of the same name, which is why the call below is written
        // with a leading ::.
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, repeat);
        QFETCH(bool, composing);
        QFETCH(bool, streaming);
        QFETCH(QString, sent);
        QFETCH(QString, left);
        ChatFixture chat;
        // The stream is running before the composer exists, so the composer has to take up the
        // busy state when it is built and not from a later change.
        if (streaming)
            QVERIFY(startStreaming(chat));
        ComposerWindow w(chat);
        w.field()->insertText(typed);
        if (composing) {
            // A preedit string without a commit leaves the field in the middle of a composition.
            QInputMethodEvent preedit(QStringLiteral("ka"), {});
            QApplication::sendEvent(w.field(), &preedit);
            // Confirms the setup. Without it, a refused Return could not be put down to the
            // composition.
            QVERIFY(w.field()->composing());
        }
        ::key(w.field(), Qt::Key(key), Qt::KeyboardModifiers(modifiers), repeat,
              key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r") : QString());
        // Compared without waiting: a send that arrived later than the key event would count as a
        // failure.
        QCOMPARE(w.sent, sent == QLatin1String("-") ? QStringList() : QStringList{sent});
        QCOMPARE(w.field()->text(), left);
    }

    // Text of spaces goes out when an attachment waits; the Send button does what Return does.
    void spacesWithAnAttachmentSend()
    {
        ChatFixture chat;
        QTemporaryDir dir;
        const QString notes = writeFile(dir, QStringLiteral("notes.txt"), "some notes");
        ComposerWindow w(chat);
        // The file is attached through the controller and not the composer's own button, so the
        // chip can appear only if the composer follows the controller's state.
        waitFor(chat.controller().attachPaths(chat.conversationId, {notes}));
        QCOMPARE(w.pendingNames(), QStringList{QStringLiteral("notes.txt")});
        w.field()->insertText(QStringLiteral("  "));
        // The button is found by its object name, so renaming it in the composer breaks these
        // tests.
        auto *send = w.composer->findChild<QWidget *>(QStringLiteral("sendButton"));
        QCOMPARE(send->toolTip(), QStringLiteral("Send"));
        QTest::mouseClick(send, Qt::LeftButton);
        // The two spaces reach the handler unchanged, which shows that the button applies the same
        // no-trimming rule as Return.
        QCOMPARE(w.sent, QStringList{QStringLiteral("  ")});
        QCOMPARE(w.field()->text(), QString());
    }

    // While streaming, the button stops, its hint names Ctrl, and "+" is disabled.
    void streamingButtons()
    {
        ChatFixture chat;
        QVERIFY(startStreaming(chat));
        // Built after the stream has begun, so the Stop face is the button's first state here.
        ComposerWindow w(chat);
        auto *send = w.composer->findChild<QWidget *>(QStringLiteral("sendButton"));
        auto *attach = w.composer->findChild<QWidget *>(QStringLiteral("attachButton"));
        QCOMPARE(send->toolTip(), QStringLiteral("Stop  Ctrl+."));
        QVERIFY(!attach->isEnabled());
        // The click reaches the default onStop, which just counts. The reply keeps streaming until
        // the controller is told to stop further down.
        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(w.stops, 1);
        QVERIFY(w.sent.isEmpty());
        // Typing stays possible during a stream. The text must survive the change from Stop back
        // to Send.
        w.field()->insertText(QStringLiteral("kept"));
        chat.controller().stop(chat.conversationId);
        QTRY_VERIFY(!chat.controller().state().isBusy(chat.conversationId));
        QCOMPARE(send->toolTip(), QStringLiteral("Send"));
        QVERIFY(attach->isEnabled());
        QCOMPARE(w.field()->text(), QStringLiteral("kept"));
        QCOMPARE(attach->toolTip(), QStringLiteral("Attach files or images"));
    }

    // A send whose reply has not started yet keeps the chat busy: a fast second Return sends nothing.
    void busyConversationTakesNoSecondSend()
    {
        ChatFixture chat;
        // With a reply that does not finish, the conversation stays busy for as long as the test
        // needs.
        chat.server.setChatReply(FakeReply::never());
        ComposerActions actions;
        auto *controller = &chat.controller();
        const QString id = chat.conversationId;
        // The real send replaces the recording one, since the busy state under test comes from the
        // controller. The pointer and the id are captured by value, so the handler does not lean
        // on this function's locals.
        actions.onSend = [controller, id](QString text) { return controller->send(id, text); };
        ComposerWindow w(chat, actions);
        w.field()->insertText(QStringLiteral("one"));
        key(w.field(), Qt::Key_Return);
        // Must hold as soon as the key event returns. If blocking waited for the event loop, a
        // quick second Return would slip through.
        QVERIFY(w.composer->blocked());
        w.field()->insertText(QStringLiteral("two"));
        key(w.field(), Qt::Key_Return);
        QCOMPARE(w.field()->text(), QStringLiteral("two"));
        // A second send that went through would have added messages beyond these two.
        QTRY_COMPARE(chat.messages().size(), 2); // the user's turn and the waiting reply
        QCOMPARE(chat.messages().first().content, QStringLiteral("one"));
        chat.controller().stop(id);
        QTRY_VERIFY(!chat.controller().isBusy(id));
        // Waited for separately, because the composer learns of the end by following the
        // controller and may be a step behind it.
        QTRY_VERIFY(!w.composer->blocked());
        // Still two once the composer is free again: the refused text was not queued to go out
        // later.
        QCOMPARE(chat.messages().size(), 2);
    }

    // ---- failed sends ----

    void failedSendRestoresTheText()
    {
        ChatFixture chat;
        ComposerActions actions;
        actions.onSend = [](QString) -> QCoro::Task<> {
            throw std::runtime_error("disk I/O error");
            // Not reached, but its presence makes the lambda a coroutine. The exception is then
            // kept in the task and raised where the task is awaited, and does not escape from the
            // call itself.
            co_return;
        };
        ComposerWindow w(chat, actions);
        w.field()->insertText(QStringLiteral("keep me"));
        key(w.field(), Qt::Key_Return);
        // The field is emptied when Return is taken and filled again once the failure is known, so
        // the text is waited for.
        QTRY_COMPARE(w.field()->text(), QStringLiteral("keep me"));
        // The bar shows the exception's own what() text.
        QTRY_COMPARE(w.snackTexts(), QStringList{QStringLiteral("disk I/O error")});
    }

    // The real controller against a conversation the store does not hold: the insert fails.
    void failedStoreWriteRestoresTheText()
    {
        ChatFixture chat;
        ComposerActions actions;
        auto *controller = &chat.controller();
        // A fresh id that is not stored, so the controller's write has no conversation to belong
        // to.
        const QString missing = newId();
        actions.onSend = [controller, missing](QString text) { return controller->send(missing, text); };
        ComposerWindow w(chat, actions);
        Conversation gone = chat.conversation();
        gone.id = missing;
        // The composer gets the same unknown id as the handler, so the busy state it watches and
        // the send it makes concern one conversation.
        w.composer->setConversation(gone);
        w.field()->insertText(QStringLiteral("draft"));
        key(w.field(), Qt::Key_Return);
        QTRY_COMPARE(w.field()->text(), QStringLiteral("draft"));
        // The count alone is compared, because the wording of the failure comes from below the
        // composer.
        QTRY_COMPARE(w.snackTexts().size(), 1);
        // A failed send must release the conversation and leave no message behind. Otherwise the
        // restored draft could not be sent again.
        QVERIFY(!controller->isBusy(missing));
        QVERIFY(waitTask(chat.db()->getMessages(missing)).isEmpty());
    }

    // Text typed while the send was failing stays; the old text is not forced back.
    void failedSendKeepsNewerText()
    {
        ChatFixture chat;
        // The timer is the failure's trigger and is left unstarted. It is shared because the
        // handler's copies need it as well as the test.
        auto gate = std::make_shared<QTimer>();
        gate->setSingleShot(true);
        ComposerActions actions;
        actions.onSend = [gate](QString) -> QCoro::Task<> {
            // The send hangs here until the gate fires, which gives the test a moment between
            // Return and the failure.
            co_await qCoro(gate.get(), &QTimer::timeout);
            throw std::runtime_error("database is locked");
        };
        ComposerWindow w(chat, actions);
        w.field()->insertText(QStringLiteral("first"));
        key(w.field(), Qt::Key_Return);
        // The field is cleared when the send starts, before its outcome is known. That is what
        // makes room for newer text.
        QCOMPARE(w.field()->text(), QString());
        w.field()->insertText(QStringLiteral("second"));
        // A zero timeout fires on the next pass of the event loop, so the failure comes after the
        // second text is in the field.
        gate->start(0);
        QTRY_COMPARE(w.snackTexts(), QStringList{QStringLiteral("database is locked")});
        // Checked after the bar is up, when the failure has been handled. "first" is neither put
        // back nor joined to "second".
        QCOMPARE(w.field()->text(), QStringLiteral("second"));
    }

    // ---- paste ----

    void pasteOrder_data()
    {
        QTest::addColumn<bool>("files");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("text");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QStringList>("pending"); // names; "IMG" for the pasted image
        QTest::addColumn<QString>("left");

        // The names are out of alphabetical order on purpose of the check: the chips must follow
        // the clipboard's order, and a sorted list would fail.
        const QStringList both{QStringLiteral("b.txt"), QStringLiteral("a.txt")};
        // The kinds rank as files, then image, then text, and the best one present is taken alone.
        // With all three on the clipboard, two files are attached and "draft " gains no text.
        QTest::newRow("files first") << true << true << true << "ctrl+v" << both << "draft ";
        // With no files the picture wins over the text beside it, so "pasted" is not inserted.
        QTest::newRow("image before text") << false << true << true << "ctrl+v" << QStringList{"IMG"} << "draft ";
        QTest::newRow("text last") << false << false << true << "ctrl+v" << QStringList{} << "draft pasted";
        QTest::newRow("ctrl+shift+v") << true << false << true << "ctrl+shift+v" << both << "draft ";
        QTest::newRow("shift+insert") << true << false << true << "shift+insert" << both << "draft ";
        QTest::newRow("context menu") << true << true << true << "menu" << both << "draft ";
        // Calling paste() on the field goes round the composer's order, so the files and the
        // picture are ignored and the text goes in.
        QTest::newRow("field's own paste takes text only") << true << true << true << "insert" << QStringList{}
                                                          << "draft pasted";
    }

    // Fills the clipboard as the row says, pastes through the row's trigger, then checks both the
    // chips and the field. Checking both catches a paste that takes two kinds at once.
    void pasteOrder()
    {
        QFETCH(bool, files);
        QFETCH(bool, image);
        QFETCH(bool, text);
        QFETCH(QString, trigger);
        QFETCH(QStringList, pending);
        QFETCH(QString, left);
        ChatFixture chat;
        // Removes its files when it goes out of scope, so it has to live until the paste has read
        // them.
        QTemporaryDir dir;
        auto *data = new QMimeData;
        if (files) {
            const QString b = writeFile(dir, QStringLiteral("b.txt"), "bee");
            const QString a = writeFile(dir, QStringLiteral("a.txt"), "ay");
            data->setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a)});
        }
        if (image)
            data->setImageData(sampleImage());
        if (text)
            data->setText(QStringLiteral("pasted"));
        // The clipboard takes ownership of the data, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data);
        ComposerWindow w(chat);
        // Leaves the caret after "draft ", where pasted text turns it into "draft pasted".
        w.field()->insertText(QStringLiteral("draft "));

        if (trigger == QLatin1String("ctrl+v"))
            key(w.field(), Qt::Key_V, Qt::ControlModifier, false, QStringLiteral("v"));
        else if (trigger == QLatin1String("ctrl+shift+v"))
            key(w.field(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, false, QStringLiteral("V"));
        else if (trigger == QLatin1String("shift+insert"))
            key(w.field(), Qt::Key_Insert, Qt::ShiftModifier);
        else if (trigger == QLatin1String("insert"))
            w.field()->paste();
        else if (trigger == QLatin1String("menu")) {
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), w.field()->mapToGlobal(QPoint(5, 5)));
            // The event goes to the viewport, the child widget that receives mouse and context
            // menu events in a Qt scroll area.
            QApplication::sendEvent(w.field()->viewport(), &event);
            QMenu *menu = nullptr;
            // The menu may appear after the event has returned, so the lookup is repeated until it
            // finds one.
            QTRY_VERIFY((menu = w.field()->findChild<QMenu *>()) != nullptr);
            // Found by object name, so the label's wording and language do not matter.
            QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
            QVERIFY(paste);
            QVERIFY(paste->isEnabled());
            paste->trigger();
            menu->close();
        }

        if (pending == QStringList{QStringLiteral("IMG")}) {
            QTRY_COMPARE(w.pendingNames().size(), 1);
            // The name holds the time of the paste and cannot be known beforehand, so its shape is
            // checked here. pastedImageName checks exact digits with a fixed time.
            const QString name = w.pendingNames().first();
            QVERIFY2(QRegularExpression(QStringLiteral("^Pasted image \\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.png$"))
                         .match(name)
                         .hasMatch(),
                     qPrintable(name));
            QVERIFY(w.composer->pendingRow()->chips().first()->attachment().isImage());
        } else if (!pending.isEmpty()) {
            QTRY_COMPARE(w.pendingNames(), pending);
        } else {
            // The text arrives after the trigger has returned, so it is waited for before the
            // pending row is examined.
            QTRY_COMPARE(w.field()->text(), left);
            // A marker attached now shows alone: a picture the paste had begun to attach is
            // imported ahead of it.
            waitFor(chat.controller().attachBytes(chat.conversationId, QByteArray("m"), QStringLiteral("marker.txt")));
            QTRY_COMPARE(w.pendingNames(), QStringList{QStringLiteral("marker.txt")});
        }
        // Repeated for each row at the end, so text slipping in beside an attachment is caught as
        // well.
        QCOMPARE(w.field()->text(), left);
    }

    // Pasted text replaces the selection and leaves the caret after it.
    void pasteReplacesTheSelection()
    {
        ChatFixture chat;
        QGuiApplication::clipboard()->setText(QStringLiteral("new"));
        ComposerWindow w(chat);
        w.field()->setText(QStringLiteral("keep old keep"));
        QTextCursor cursor = w.field()->textCursor();
        // "keep " takes positions 0 to 4, so 5 to 8 selects "old".
        cursor.setPosition(5);
        cursor.setPosition(8, QTextCursor::KeepAnchor);
        w.field()->setTextCursor(cursor);
        key(w.field(), Qt::Key_V, Qt::ControlModifier, false, QStringLiteral("v"));
        QTRY_COMPARE(w.field()->text(), QStringLiteral("keep new keep"));
        // The paste starts at 5 and "new" is three characters long, so the caret ends at 5 + 3 =
        // 8.
        QCOMPARE(w.field()->textCursor().position(), 8);
        QVERIFY(!w.field()->textCursor().hasSelection());
        // A held Ctrl+V pastes once.
        key(w.field(), Qt::Key_V, Qt::ControlModifier, true, QStringLiteral("v"));
        drainEvents(); // a second paste would land from the clipboard's answer, handled here
        QCOMPARE(w.field()->text(), QStringLiteral("keep new keep"));
    }

    void pastedImageName()
    {
        // The one-digit month, day and time parts must be padded to two digits, the 678
        // milliseconds dropped, and hyphens used where a time has colons.
        const QDateTime at(QDate(2026, 3, 2), QTime(9, 4, 5, 678));
        QCOMPARE(Composer::pastedImageName(at), QStringLiteral("Pasted image 2026-03-02T09-04-05.png"));
    }

    // ---- attach failures ----

    // Every failure of a batch is shown, one after another; the good file stays pending.
    void everyAttachFailureIsShown()
    {
        ChatFixture chat;
        QTemporaryDir dir;
        // 60 × 1024 × 1024 is 62,914,560 bytes, over the 50 MB limit that the message names.
        const QString big = sparseFile(dir, QStringLiteral("big.bin"), 60LL * 1024 * 1024);
        const QString missing = dir.filePath(QStringLiteral("gone.txt"));
        const QString small = writeFile(dir, QStringLiteral("small.txt"), "small");
        auto *data = new QMimeData;
        // The good file comes last, so it is attached only if the two failures before it do not
        // end the batch.
        data->setUrls({QUrl::fromLocalFile(big), QUrl::fromLocalFile(missing), QUrl::fromLocalFile(small)});
        QGuiApplication::clipboard()->setMimeData(data);
        ComposerWindow w(chat);
        key(w.field(), Qt::Key_V, Qt::ControlModifier, false, QStringLiteral("v"));
        QTRY_COMPARE(w.pendingNames(), QStringList{QStringLiteral("small.txt")});
        QTRY_COMPARE(w.snackTexts(), QStringList{QStringLiteral("big.bin is larger than 50 MB.")});
        // The first failure is on screen and the second waits its turn, so neither message
        // replaces the other.
        QCOMPARE(w.composer->queuedMessages().size(), 1);
        // Just the start is compared, since the text after the colon is the reason given for the
        // failure.
        QVERIFY2(w.composer->queuedMessages().first().startsWith(QStringLiteral("Could not attach ") + missing + ": "),
                 qPrintable(w.composer->queuedMessages().first()));
        // The error leaves the controller's state once the composer has taken it over. From then
        // on the waiting message lives in the composer's queue.
        QTRY_VERIFY(!chat.controller().state().attachError);
        // The first bar goes (its time is up, or another screen removed it): the next one shows.
        delete currentSnackBar(w.composer);
        QTRY_COMPARE(w.snackTexts().size(), 1);
        QVERIFY(w.snackTexts().first().startsWith(QStringLiteral("Could not attach ")));
        // Showing a message takes it off the queue, so it does not come up twice.
        QVERIFY(w.composer->queuedMessages().isEmpty());
    }

    // "+" hands the chosen files to the controller; a cancelled choice changes nothing.
    void attachButtonPicksFiles()
    {
        ChatFixture chat;
        QTemporaryDir dir;
        const QString notes = writeFile(dir, QStringLiteral("notes.md"), "# notes");
        ComposerWindow w(chat);
        QStringList answer{notes};
        // Stands in for the file dialog, which would wait for a user. The answer is captured by
        // reference, so clearing it later turns the next click into a cancelled choice.
        w.composer->setFileChooser([&answer](QWidget *) -> QCoro::Task<QStringList> { co_return answer; });
        auto *attach = w.composer->findChild<QWidget *>(QStringLiteral("attachButton"));
        QTest::mouseClick(attach, Qt::LeftButton);
        QTRY_COMPARE(w.pendingNames(), QStringList{QStringLiteral("notes.md")});
        answer.clear();
        QTest::mouseClick(attach, Qt::LeftButton);
        drainEvents(); // the chooser answers at once: its empty list is handled here
        QCOMPARE(w.pendingNames(), QStringList{QStringLiteral("notes.md")});
        // Remove drops the chip and its stored copy.
        PendingChip *chip = w.composer->pendingRow()->chips().first();
        // Read before the click, because the chip and its attachment are gone once the removal is
        // through.
        const QString stored = chip->attachment().path;
        QVERIFY(QFile::exists(stored));
        // The remove button is an area inside the chip and not a widget, so the click is aimed at
        // the centre of its rectangle in the chip's own coordinates.
        QTest::mouseClick(chip, Qt::LeftButton, Qt::NoModifier, chip->removeButtonRect().center());
        QTRY_VERIFY(w.pendingNames().isEmpty());
        // Waited for apart from the chip, as the file may be deleted after the chip has left the
        // row.
        QTRY_VERIFY(!QFile::exists(stored));
    }

    // ---- chips ----

    void chipTexts()
    {
        // The part after the last slash is kept, and up to 28 characters of it stay whole. One
        // more and it is cut: 29 letters become 26 and an ellipsis.
        QCOMPARE(shortModelId(QStringLiteral("org/") + QString(28, QLatin1Char('a'))), QString(28, QLatin1Char('a')));
        QCOMPARE(shortModelId(QString(29, QLatin1Char('b'))), QString(26, QLatin1Char('b')) + QStringLiteral("…"));
        QCOMPARE(shortModelId(QStringLiteral("a/b/qwen3")), QStringLiteral("qwen3"));
        QCOMPARE(effortLabel(QStringLiteral("none")), QStringLiteral("Off"));
        QCOMPARE(effortLabel(QStringLiteral("low")), QStringLiteral("Low"));

        Conversation c;
        // The label is settled in steps: thinking turned off gives Off, then the conversation's
        // own effort counts, then the thinking.chatEffort setting, and Medium when none of them is
        // set.
        c.thinkingEnabled = false;
        QCOMPARE(thinkingChipLabel(c, {}), QStringLiteral("Thinking · Off"));
        c.thinkingEnabled = true;
        QCOMPARE(thinkingChipLabel(c, {}), QStringLiteral("Thinking · Medium"));
        QCOMPARE(thinkingChipLabel(c, {{QStringLiteral("thinking.chatEffort"), QStringLiteral("high")}}),
                 QStringLiteral("Thinking · High"));
        // The conversation's "low" wins over the "high" in the settings.
        c.reasoningEffort = QStringLiteral("low");
        QCOMPARE(thinkingChipLabel(c, {{QStringLiteral("thinking.chatEffort"), QStringLiteral("high")}}),
                 QStringLiteral("Thinking · Low"));
        // The default entry names the effort it stands for, which is Medium with empty settings.
        QCOMPARE(texts(thinkingMenuItems({})),
                 (QStringList{"Default (Medium)", "Off", "Low", "Medium", "High"}));

        // The value is matched exactly. "Auto" with a capital is not the stored "auto" and falls
        // back to Manual, the mode that asks.
        QCOMPARE(approvalChipLabel({}), QStringLiteral("Manual"));
        QCOMPARE(approvalChipLabel({{QStringLiteral("tools.approval"), QStringLiteral("Auto")}}),
                 QStringLiteral("Manual"));
        QCOMPARE(approvalChipLabel({{QStringLiteral("tools.approval"), QStringLiteral("auto")}}),
                 QStringLiteral("Auto"));

        ModelInfo m1;
        m1.id = QStringLiteral("org/m1");
        QCOMPARE(texts(modelMenuItems(std::nullopt, {})), QStringList{"Server default"});
        // A chosen model that the server does not list is added at the end, so the current choice
        // stays in the menu. One that is listed is not added twice. Menu items carry full ids,
        // unlike the chip's label.
        QCOMPARE(texts(modelMenuItems(QStringLiteral("gone"), {m1})), (QStringList{"Server default", "org/m1", "gone"}));
        QCOMPARE(texts(modelMenuItems(QStringLiteral("org/m1"), {m1})), (QStringList{"Server default", "org/m1"}));
    }

    // Each chip writes its own column (or the approval setting) and leaves the update time alone.
    void chipsWrite_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("model");     // for the model chip; "null" for none
        QTest::addColumn<QString>("effort");    // for the thinking chip; "null" for none
        QTest::addColumn<bool>("thinking");
        QTest::addColumn<bool>("tools");
        QTest::addColumn<QString>("label");     // the chip's label once the row is back

        // Longer than the label allows, so this row shows that the full id is stored while the
        // chip shows 26 letters and an ellipsis.
        const QString longId = QStringLiteral("library/") + QString(30, QLatin1Char('q'));
        QTest::newRow("model") << "modelChip" << longId << longId << "null" << true << true
                               << QString(26, QLatin1Char('q')) + QStringLiteral("…");
        QTest::newRow("model back to default") << "modelChip" << "Server default" << "null" << "null" << true << true
                                               << "Server default";
        // One choice writes two columns: the effort becomes "none" and the thinking flag goes off.
        QTest::newRow("thinking off") << "thinkingChip" << "Off" << "null" << "none" << false << true
                                      << "Thinking · Off";
        QTest::newRow("thinking high") << "thinkingChip" << "High" << "null" << "high" << true << true
                                       << "Thinking · High";
        // The default is stored as no effort at all, so the label falls through to Medium while
        // thinking stays on.
        QTest::newRow("thinking default") << "thinkingChip" << "Default (Medium)" << "null" << "null" << true << true
                                          << "Thinking · Medium";
        // The item is empty because this chip has no menu: a click on it flips the value.
        QTest::newRow("tools") << "toolsChip" << "" << "null" << "null" << true << false << "Tools off";
    }

    // Makes one choice on one chip, then compares the whole stored conversation with a copy in
    // which just that chip's columns were changed. A chip that wrote to a neighbouring column
    // would fail here.
    void chipsWrite()
    {
        QFETCH(QString, chip);
        QFETCH(QString, item);
        QFETCH(QString, model);
        QFETCH(QString, effort);
        QFETCH(bool, thinking);
        QFETCH(bool, tools);
        QFETCH(QString, label);
        ChatFixture chat;
        const QString longId = QStringLiteral("library/") + QString(30, QLatin1Char('q'));
        // Set before the composer is built, so the list it asks for already holds both models.
        chat.server.setModels(Json::array({{{"id", "org/m1"}}, {{"id", longId.toStdString()}}}));
        // A conversation that starts with its own model and effort, so every choice changes something.
        ConversationPatch start;
        start.model = std::optional<QString>(QStringLiteral("old-model"));
        start.reasoningEffort = std::optional<QString>(QStringLiteral("low"));
        chat.editConversation(start);
        // Comes after the edit above, so the old date is what the row holds when the test begins.
        backdate(chat);
        const Conversation before = chat.conversation();
        ComposerWindow w(chat);
        ComposerChips *chips = w.composer->chips();

        if (chip == QLatin1String("toolsChip")) {
            QCOMPARE(chips->toolsChip()->label(), QStringLiteral("Tools on"));
            QVERIFY(chips->toolsChip()->isOn());
            QCOMPARE(chips->toolsChip()->toolTip(),
                     QStringLiteral("web_search, fetch_url, create_file, project files and agents"));
            QTest::mouseClick(chips->toolsChip(), Qt::LeftButton);
        } else {
            auto *menuChip = w.composer->findChild<ChipMenu *>(chip);
            QVERIFY(menuChip);
            if (chip == QLatin1String("modelChip")) {
                QCOMPARE(menuChip->label(), QStringLiteral("old-model"));
                // The list comes from the server after the composer is up. Opening the menu sooner
                // could miss the long id that the row chooses. "old-model" stands last because the
                // server does not list it.
                QTRY_COMPARE(texts(menuChip->items()),
                             (QStringList{QStringLiteral("Server default"), QStringLiteral("org/m1"), longId,
                                          QStringLiteral("old-model")}));
            }
            QMenu *menu = openChipMenu(menuChip);
            QVERIFY(menu);
            choose(menu, item);
        }
        const auto changed = [&chat, before] { return chat.conversation() != before; };
        // The choice is written to the store asynchronously, so the row is polled until it
        // differs.
        QTRY_VERIFY(changed());
        const Conversation after = chat.conversation();
        const auto nullable = [](const QString &v) {
            return v == QLatin1String("null") ? std::optional<QString>() : std::optional<QString>(v);
        };
        // The chip's own columns take the choice; every other column is as it was.
        Conversation expected = before;
        if (chip == QLatin1String("modelChip"))
            expected.model = nullable(model);
        if (chip == QLatin1String("thinkingChip")) {
            expected.reasoningEffort = nullable(effort);
            expected.thinkingEnabled = thinking;
        }
        // True in the rows for the other chips, where it says that the tools column was left as it
        // was.
        expected.toolsEnabled = tools;
        QCOMPARE(after, expected);
        // The row still carries the 2020 date, so choosing an option does not count as activity in
        // the conversation.
        QCOMPARE(after.updatedAt, before.updatedAt);

        // The composer is handed the changed row here, and the label is read after that.
        w.composer->setConversation(after);
        QString shown;
        if (chip == QLatin1String("toolsChip"))
            shown = chips->toolsChip()->label();
        else
            shown = w.composer->findChild<ChipMenu *>(chip)->label();
        QCOMPARE(shown, label);
    }

    // The approval chip writes the global setting; its label follows the settings map.
    void approvalChipWritesTheSetting()
    {
        ChatFixture chat;
        backdate(chat);
        const Conversation before = chat.conversation();
        ComposerWindow w(chat);
        ChipMenu *approval = w.composer->chips()->approvalChip();
        // The settings reach the chip after it is built, so the label is waited for.
        QTRY_COMPARE(approval->label(), QStringLiteral("Manual"));
        QCOMPARE(texts(approval->items()), (QStringList{"Manual · ask before risky tools",
                                                        "Auto · approve safe prompts, no check-ins"}));
        choose(openChipMenu(approval), QStringLiteral("Auto · approve safe prompts, no check-ins"));
        // No setConversation is needed here, since this label comes from the settings and not from
        // the conversation.
        QTRY_COMPARE(approval->label(), QStringLiteral("Auto"));
        // Stored in lower case, the one spelling that approvalChipLabel reads as Auto.
        QCOMPARE(waitTask(chat.db()->getSetting(QStringLiteral("tools.approval"))),
                 std::optional<QString>(QStringLiteral("auto")));
        QCOMPARE(chat.conversation(), before);
    }

    // A dismissed menu writes nothing.
    void dismissedMenuWritesNothing()
    {
        ChatFixture chat;
        backdate(chat);
        const Conversation before = chat.conversation();
        ComposerWindow w(chat);
        QMenu *menu = openChipMenu(w.composer->chips()->thinkingChip());
        QVERIFY(menu);
        menu->hide();
        // The chip lets go of its menu some time after the hide, so this waits until the dismissal
        // has been dealt with.
        QTRY_VERIFY(!w.composer->chips()->thinkingChip()->openMenu());
        // Lets the store finish its queued work first, so a write set off by the dismissal would
        // show in the comparison.
        waitTask(chat.db()->drain());
        QCOMPARE(chat.conversation(), before);
    }

    // The hint names the active profile.
    void hintNamesTheProfile()
    {
        ChatFixture chat;
        ComposerWindow w(chat);
        // The profile's name arrives after the window is up, so the hint is waited for.
        QTRY_COMPARE(w.field()->placeholderText(), QStringLiteral("Message Fake…  drop or paste files"));
        // A QTextEdit takes drops by itself and would insert them as text. With the field and its
        // viewport both refusing, Qt offers the drag to a parent widget.
        QVERIFY(!w.field()->acceptDrops());
        QVERIFY(!w.field()->viewport()->acceptDrops());
    }

    // ---- look ----

    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    // Saves a picture of the composer in each theme with three kinds of attachment pending, and
    // checks their details and the card's colour on the way.
    void screenshots()
    {
        QFETCH(bool, dark);
        ChatFixture chat;
        QTemporaryDir dir;
        QFile hills(dataPath(QStringLiteral("chat/attachments/hills.png")));
        QVERIFY(hills.open(QIODevice::ReadOnly));
        const QString image = writeFile(dir, QStringLiteral("hills.png"), hills.readAll());
        // 4000 / 1024 is 3.906, which the chip shows as 3.9 KB.
        const QString notes = writeFile(dir, QStringLiteral("meeting-notes.txt"), QByteArray(4000, 'n'));
        // Zero bytes are neither a picture nor readable text, so this file brings out the chip's
        // unreadable state.
        const QString blob = writeFile(dir, QStringLiteral("capture.bin"), QByteArray(2048, '\0'));
        ComposerWindow w(chat, {}, dark);
        waitFor(chat.controller().attachPaths(chat.conversationId, {image, notes, blob}));
        QTRY_COMPARE(w.pendingNames().size(), 3);
        PendingChip *picture = w.composer->pendingRow()->chips().first();
        // The thumbnail is ready some time after the chip appears. Grabbing sooner could save a
        // picture without it.
        QTRY_VERIFY(picture->hasPicture());
        PendingChip *unreadable = w.composer->pendingRow()->chips().last();
        QCOMPARE(unreadable->detailText(), QStringLiteral("unreadable"));
        QCOMPARE(w.composer->pendingRow()->chips().at(1)->detailText(), QStringLiteral("3.9 KB"));
        // Text goes into the light shot alone, so the two pictures also cover the empty field with
        // its hint and a filled one.
        if (!dark)
            w.field()->insertText(QStringLiteral("Here are the notes and the picture from Tuesday."));
        drainEvents(); // the field's growth to its text is laid out from posted events
        const QImage shot = w.window.grab().toImage();
        QVERIFY(shot.save(screenshotDir() + (dark ? QStringLiteral("/composer_pending_dark.png")
                                                  : QStringLiteral("/composer_pending_light.png"))));
        // The card stands on the window in its own colour.
        const KvColors &colors = dark ? KvColors::dark() : KvColors::light();
        const QRect card = w.composer->findChild<QWidget *>(QStringLiteral("composerCard"))->geometry();
        // Half the card's width across and 6 pixels below its top edge, a spot well away from the
        // corners, translated into the window's coordinates.
        const QPoint inside = w.composer->mapTo(&w.window, card.topLeft() + QPoint(card.width() / 2, 6));
        // rgb() leaves out the alpha value, so just the colour channels are compared.
        QCOMPARE(shot.pixelColor(inside).rgb(), colors.raised.rgb());
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The moc include
// after it is required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TstComposerGui)
#include "tst_composer_gui.moc"
