// The context dialog over a real store, the real chat controller and a fake model server.
#include "chat_fixture.h"
#include "compaction_rows.h"
#include "features/compaction/context_dialog.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "dialog_shot.h"
#include "database_settled.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <cmath>

using namespace kv;
using namespace kv::test;

// The data tables below carry these types through addColumn and QFETCH, which identify a column's
// value by its meta type.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(kv::ContextUsage)

namespace {

// A window with the dialog open on the fixture's conversation.
class DialogWindow {
public:
    // Only shows the window. Opening the dialog is left to open(), so a test can put settings and
    // rows into the store first. The fixture is kept by reference and has to outlive this object,
    // which is why tests declare it first.
    explicit DialogWindow(ChatFixture &chat) : m_chat(chat)
    {
        // The dialog is opened from this widget, so it must exist before open(). The main window
        // takes ownership of it.
        m_window.setCentralWidget(new QWidget);
        m_window.resize(900, 700);
        m_window.show();
        (void)QTest::qWaitForWindowExposed(&m_window);
    }

    // The task is dropped, so this returns while the dialog is still loading. Callers wait for
    // ready() before they touch a field. A test that needs to know when the dialog has ended uses
    // showAndMark() instead.
    void open() { (void)showContextDialog(m_window.centralWidget(), m_chat.conversationId); }

    // Null when no card is open or when the top card is of another type, so it also serves to wait
    // for the dialog to go away. The const_cast is there because DialogHost::of() is given a
    // non-const widget from a const method.
    [[nodiscard]] ContextDialog *dialog() const
    {
        return qobject_cast<ContextDialog *>(DialogHost::of(const_cast<QMainWindow *>(&m_window))->topCard());
    }
    [[nodiscard]] bool ready() const
    {
        // Content shown and the card grown around it (the last button lies inside the card).
        auto *d = dialog();
        // isVisible() stays false while any parent is hidden, so a label that exists but is not
        // yet shown counts as not ready.
        if (!d || !d->findChild<QLabel *>(QStringLiteral("headline"))->isVisible())
            return false;
        // The button's rectangle is mapped into the card's coordinates. Until the layout has run
        // it can stick out of the card, and a simulated click on it could then miss.
        auto *last = d->findChild<QPushButton *>(QStringLiteral("compactNow"));
        return d->rect().contains(QRect(last->mapTo(d, QPoint(0, 0)), last->size()));
    }
    // Looks the child up by object name on each call, so the result belongs to the dialog open now
    // and not to an earlier one. Pointers kept from it die with that dialog. Gives null when no
    // dialog is open, which text() does not check for.
    template <typename W>
    [[nodiscard]] W *child(const char *name) const
    {
        auto *d = dialog();
        return d ? d->findChild<W *>(QLatin1String(name)) : nullptr;
    }
    [[nodiscard]] QString text(const char *name) const { return child<QLabel>(name)->text(); }
    // Empty while no bar is shown, so a waiting comparison can poll it before the message appears.
    [[nodiscard]] QString snackBar() { return currentSnackBar(&m_window) ? currentSnackBar(&m_window)->message() : QString(); }

    // Replaces the field's text with real key events and confirms with Return, because confirming
    // is what makes the dialog write; modelLimit() checks that leaving a field does not.
    void submit(const char *field, const QString &text)
    {
        auto *edit = child<QLineEdit>(field);
        edit->setFocus();
        edit->selectAll();
        // With everything selected, the first typed key replaces the old text. Typing an empty
        // string would send no key and leave the old text, so Backspace removes the selection
        // instead.
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // The theme is global, so it is set for the shot and then put back to dark, the one
    // initTestCase() chose. Otherwise a light shot would change how everything after it is drawn.
    void shoot(const QString &name, Brightness brightness)
    {
        applyKvTheme(kvThemeData(brightness));
        kv::test::shootDialog(&m_window, name + QStringLiteral(".png"),
                              brightness == Brightness::Dark ? KvColors::dark() : KvColors::light());
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    QMainWindow &window() { return m_window; }

private:
    ChatFixture &m_chat;
    QMainWindow m_window;
};

// A coroutine that sets the flag only when the dialog's task has finished. The id is taken by
// value because the coroutine goes on after the caller's statement has ended, when a reference to
// a temporary would dangle. The flag is written through a pointer and must live until then.
QCoro::Task<> showAndMark(QWidget *context, QString id, bool *closed)
{
    co_await showContextDialog(context, std::move(id));
    *closed = true;
}

// Reads the store itself and not what the dialog shows. Nullopt means that the key was never
// written, which the tests use to prove that nothing was saved.
std::optional<QString> setting(ChatFixture &chat, const QString &key) { return waitTask(chat.db()->getSetting(key)); }

// A whole streamed reply that ends by itself: the text, the finish chunk and a usage chunk. A test
// that needs a reply to stay open builds its own with hold().
FakeReply answer(const QString &text)
{
    return FakeModelServer::stream({ChatFixture::text(text), ChatFixture::finish(), FakeModelServer::usageChunk(50, 5)});
}

// Two finished turns; compaction keeps one.
void twoTurns(ChatFixture &chat)
{
    // With the default keep count of 6, two turns would be too few and there would be nothing to
    // compact.
    chat.setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
    // The sequence numbers run from 1 to 4. Rows 1 and 2 form the older turn, which gets
    // compacted, and rows 3 and 4 the one that is kept.
    int seq = 1;
    for (const MessageRole role : {MessageRole::User, MessageRole::Assistant, MessageRole::User,
                                MessageRole::Assistant}) {
        const Message m = row(role, wordOf(role) + QStringLiteral(" text ") + chars(200), seq, chat.conversationId);
        waitTask(chat.db()->insertMessage(companionOf(m)));
        ++seq;
    }
}

ContextUsage usage(qint64 tokens, std::optional<qint64> limit, UsageSource source, QString limitSource)
{
    ContextUsage u;
    u.tokens = tokens;
    u.limit = limit;
    u.source = source;
    u.limitSource = limitSource;
    return u;
}

// Builds rows in memory for the explanation text. compactedRows(7, 1) gives ten rows: one folded
// summary, seven old messages, one live summary and one recent message. Eight of them are
// compacted and one is a live summary. With compacted at 0 no folded summary is added.
QList<Message> compactedRows(int compacted, int summaries)
{
    QList<Message> rows;
    for (int i = 0; i < compacted; ++i) {
        Message m = row(MessageRole::User, QStringLiteral("old"), i);
        m.compacted = true;
        rows.append(m);
    }
    for (int i = 0; i < summaries; ++i)
        rows.append(row(MessageRole::Summary, QStringLiteral("sum"), 100 + i));
    // A summary folded into a later one counts as compacted, not as a summary.
    if (compacted > 0) {
        Message folded = row(MessageRole::Summary, QStringLiteral("older sum"), 99);
        folded.compacted = true;
        rows.prepend(folded);
    }
    // Neither compacted nor a summary, so it must show up in neither of the two counts.
    rows.append(row(MessageRole::User, QStringLiteral("recent"), 200));
    return rows;
}

} // namespace

// The tests that open the dialog build their own fixture and window, so no setting or message
// passes from one to the next. They wait for ready(), act through keys and clicks, then check both
// the store and the labels. The labels follow the store with a delay, so checks on them mostly
// retry, while store reads through waitTask() give their answer at once.
class TestContextDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before any fixture opens a store.
    void initTestCase()
    {
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    // Each row gives the usage and messages and the two texts expected from them. The percentage
    // is rounded to a whole number: 12000 of 32768 is 36.6%, shown as 37%.
    void texts_data()
    {
        QTest::addColumn<ContextUsage>("usage");
        QTest::addColumn<QList<Message>>("rows");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("explanation");

        const QString estimated = QStringLiteral("Usage is estimated at four characters per token; ");
        QTest::newRow("share of a model's window")
            << usage(12000, 32768, UsageSource::estimated, QStringLiteral("model")) << QList<Message>()
            << QStringLiteral("12000 of 32768 tokens in use (37%)") << estimated + QStringLiteral("the limit comes from the model.");
        // 1 of 200 is exactly 0.5%. Rounding half to even would show 0% here, so this row fixes
        // the rule.
        QTest::newRow("half rounds away from zero")
            << usage(1, 200, UsageSource::reported, QStringLiteral("chat")) << QList<Message>()
            << QStringLiteral("1 of 200 tokens in use (1%)")
            << QStringLiteral("Usage is reported by the server for the last reply; the limit comes from the chat.");
        // Without a limit there is nothing to divide by: a question mark stands for the limit and
        // the percentage is left out.
        QTest::newRow("no limit") << usage(500, std::nullopt, UsageSource::estimated, QStringLiteral("default"))
                                  << QList<Message>() << QStringLiteral("500 of ? tokens in use")
                                  << estimated + QStringLiteral("the limit comes from the default.");
        // A limit of 0 is shown as a number, but the percentage is dropped because it would divide
        // by zero.
        QTest::newRow("limit of 0") << usage(500, 0, UsageSource::estimated, QStringLiteral("chat")) << QList<Message>()
                                    << QStringLiteral("500 of 0 tokens in use")
                                    << estimated + QStringLiteral("the limit comes from the chat.");
        // This source has a sentence of its own in place of "comes from the". 100 of 65536 is
        // about 0.15%, so the share rounds down to 0%.
        QTest::newRow("automatic cap")
            << usage(100, 65536, UsageSource::estimated, QStringLiteral("capped")) << QList<Message>()
            << QStringLiteral("100 of 65536 tokens in use (0%)")
            << estimated + QStringLiteral("the limit is the automatic cap from Settings \u2192 Context & memory (the model "
                                          "advertises more than this computer can hold).");
        // Seven compacted rows plus a folded summary make eight.
        QTest::newRow("one summary")
            << usage(100, 1000, UsageSource::estimated, QStringLiteral("model setting")) << compactedRows(7, 1)
            << QStringLiteral("100 of 1000 tokens in use (10%)")
            << estimated + QStringLiteral("the limit comes from the model setting. 8 earlier messages are compacted into 1 summary.");
        // Three compacted rows and the folded summary make four. The two live summaries also check
        // the plural, which the row above has in the singular.
        QTest::newRow("two summaries")
            << usage(100, 1000, UsageSource::estimated, QStringLiteral("model")) << compactedRows(3, 2)
            << QStringLiteral("100 of 1000 tokens in use (10%)")
            << estimated + QStringLiteral("the limit comes from the model. 4 earlier messages are compacted into 2 summaries.");
    }

    void texts()
    {
        // From here on this local variable hides the helper function of the same name.
        QFETCH(ContextUsage, usage);
        QFETCH(QList<Message>, rows);
        QFETCH(QString, headline);
        QFETCH(QString, explanation);
        // Both texts come from static functions, so this test needs neither a window nor a store.
        QCOMPARE(ContextDialog::headline(usage), headline);
        QCOMPARE(ContextDialog::explanation(usage, rows), explanation);
    }

    // Slider steps are 0.05 apart, starting at 0.30: position 4 is 0.30 + 4 * 0.05 = 0.50,
    // position 9 is 0.75 and position 13 is 0.95. A stored value beyond either end puts the slider
    // at that end, but the label still shows the stored value, so 0.2 gives position 0 and "20%".
    void thresholdSlider_data()
    {
        QTest::addColumn<QString>("stored"); // empty: no setting
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        QTest::newRow("default") << QString() << 9 << QStringLiteral("75%");
        QTest::newRow("inside") << QStringLiteral("0.5") << 4 << QStringLiteral("50%");
        QTest::newRow("below the slider") << QStringLiteral("0.2") << 0 << QStringLiteral("20%");
        QTest::newRow("above the slider") << QStringLiteral("0.98") << 13 << QStringLiteral("98%");
    }

    void thresholdSlider()
    {
        QFETCH(QString, stored);
        QFETCH(int, position);
        QFETCH(QString, label);
        ChatFixture chat;
        const QString key = QStringLiteral("compaction.threshold");
        if (!stored.isEmpty())
            chat.setSetting(key, stored);
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        auto *slider = w.child<QSlider>("threshold");
        // The stored setting may arrive after the rest of the content.
        QTRY_COMPARE(slider->value(), position);
        QTRY_COMPARE(w.text("thresholdLabel"), label);

        // Opening (and the store's later deliveries) wrote nothing.
        settleDatabase(*chat.db());
        // A value outside the slider's range makes this matter: had the dialog saved the position
        // it shows, the stored "0.2" would have become "0.30" just by opening.
        QCOMPARE(setting(chat, key), stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));

        // To the far end first, then back to the other (a slider at an end does not move further).
        const bool atTop = position == ContextDialog::kThresholdSteps;
        // A key that leaves the slider where it is changes no value and so writes nothing to wait
        // for. The 0.98 row starts at the top and must press Home first; the others can start with
        // End.
        const QList<QPair<Qt::Key, QString>> moves = atTop
            ? QList<QPair<Qt::Key, QString>>{{Qt::Key_Home, QStringLiteral("0.30")}, {Qt::Key_End, QStringLiteral("0.95")}}
            : QList<QPair<Qt::Key, QString>>{{Qt::Key_End, QStringLiteral("0.95")}, {Qt::Key_Home, QStringLiteral("0.30")}};
        slider->setFocus();
        for (const auto &[keyPressed, written] : moves) {
            QTest::keyClick(slider, keyPressed);
            // The comparison is on the stored text, so the two decimals count: "0.3" would not
            // match "0.30".
            QTRY_COMPARE(setting(chat, key), std::optional<QString>(written));
            // Rounded, not cut off, because a product such as 0.95 * 100 need not come out as an
            // exact whole number in floating point.
            QCOMPARE(w.text("thresholdLabel"), QString::number(std::lround(written.toDouble() * 100)) + QLatin1Char('%'));
        }
        // Quick steps: the store's echo of an earlier one never moves the slider back.
        QTest::keyClick(slider, Qt::Key_Home);
        // Three steps up from 0.30 without waiting in between: 0.35, 0.40, 0.45. The store is
        // still reporting the first ones while the slider has already moved on.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(slider, Qt::Key_Right);
        QTRY_COMPARE(setting(chat, key), std::optional<QString>(QStringLiteral("0.45")));
        settleDatabase(*chat.db()); // every echo of the quick steps has been delivered
        // If a late 0.30 or 0.35 had been applied to the slider, it would stand below 3 now.
        QCOMPARE(slider->value(), 3);
        QCOMPARE(w.text("thresholdLabel"), QStringLiteral("45%"));
    }

    // Only a whole number above zero is accepted, and blanks around it are removed before it is
    // stored. Everything else, the empty field included, leaves the setting unwritten.
    void keepTurns_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // empty: nothing written
        QTest::newRow("zero") << QStringLiteral("0") << QString();
        QTest::newRow("negative") << QStringLiteral("-3") << QString();
        QTest::newRow("text") << QStringLiteral("abc") << QString();
        QTest::newRow("fraction") << QStringLiteral("2.5") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("eight") << QStringLiteral("8") << QStringLiteral("8");
        QTest::newRow("padded") << QStringLiteral(" 12 ") << QStringLiteral("12");
    }

    void keepTurns()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        ChatFixture chat;
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        // Nothing is stored yet, so the field shows the default of 6. Any setting found afterwards
        // was therefore written by the submit below.
        QCOMPARE(w.child<QLineEdit>("keepTurns")->text(), QStringLiteral("6"));
        w.submit("keepTurns", typed);
        // Read once without retrying, since retrying could not prove that a write is absent. It
        // relies on a write started by Return being ahead of this read in the store.
        QCOMPARE(setting(chat, QStringLiteral("compaction.keepTurns")),
                 stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
    }

    // The chat starts with a limit of 4096. Input that is no positive number leaves it alone,
    // while an empty field is a valid answer that removes it, unlike in keepTurns().
    void chatLimit_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<qint64>>("limit");
        QTest::addColumn<QString>("source");
        const auto kept = std::optional<qint64>(4096);
        QTest::newRow("zero writes nothing") << QStringLiteral("0") << kept << QStringLiteral("chat");
        QTest::newRow("negative writes nothing") << QStringLiteral("-5") << kept << QStringLiteral("chat");
        QTest::newRow("text writes nothing") << QStringLiteral("abc") << kept << QStringLiteral("chat");
        QTest::newRow("empty clears") << QString() << std::optional<qint64>() << QStringLiteral("default");
        // 8192 is also the default limit, so the headline alone could not tell this row from the
        // cleared one. The source column does.
        QTest::newRow("whole number") << QStringLiteral("8192") << std::optional<qint64>(8192) << QStringLiteral("chat");
    }

    void chatLimit()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<qint64>, limit);
        QFETCH(QString, source);
        ChatFixture chat;
        ConversationPatch change;
        change.contextLimit = std::optional<qint64>(4096);
        chat.editConversation(change);
        // Read after the test's own edit, so the comparison of updated times below covers only
        // what the dialog writes.
        const Conversation before = chat.conversation();
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        QCOMPARE(w.child<QLineEdit>("chatLimit")->text(), QStringLiteral("4096"));
        QTRY_VERIFY(w.text("headline").contains(QStringLiteral(" of 4096 tokens in use (")));

        w.submit("chatLimit", typed);
        const Conversation after = chat.conversation();
        QCOMPARE(after.contextLimit, limit);
        // Changing the limit is not activity in the chat and must leave its updated time alone,
        // whether or not something was written.
        QCOMPARE(after.updatedAt, before.updatedAt);
        // The figures follow the stored row; the field keeps what was typed.
        const QString expected = limit ? QString::number(*limit) : QStringLiteral("8192");
        QTRY_VERIFY(w.text("headline").contains(QStringLiteral(" of ") + expected + QStringLiteral(" tokens")));
        // The chat has no messages, so no sentence about compacted ones may follow the source.
        QVERIFY(w.text("explanation").endsWith(QStringLiteral("the limit comes from the ") + source + QLatin1Char('.')));
        // After a refused "0" the field still reads "0" although 4096 stays stored. The field is
        // not reset from the store.
        QCOMPARE(w.child<QLineEdit>("chatLimit")->text(), typed);
    }

    // Goes through the dialog twice, first for a chat without a model and then with one, because
    // the model row depends on the chat's model.
    void modelLimit()
    {
        ChatFixture chat;
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        // No model chosen: no model row.
        QVERIFY(!w.child<QLineEdit>("modelLimit")->isVisible());
        w.dialog()->finish();
        // The old dialog has to be gone before open() is called again, or dialog() and ready()
        // could answer for the old one.
        QTRY_VERIFY(!w.dialog());

        ConversationPatch change;
        change.model = std::optional<QString>(QStringLiteral("qwen3-coder-30b"));
        chat.editConversation(change);
        // The setting is kept per model, with the model's name inside the key.
        const QString key = QStringLiteral("model.qwen3-coder-30b.contextLimit");
        chat.setSetting(key, QStringLiteral("12000"));
        w.open();
        QTRY_VERIFY(w.ready());
        QVERIFY(w.child<QLineEdit>("modelLimit")->isVisible());
        QTRY_COMPARE(w.child<QLineEdit>("modelLimit")->text(), QStringLiteral("12000"));
        QTRY_VERIFY(w.text("explanation").contains(QStringLiteral("the limit comes from the model setting.")));
        w.shoot(QStringLiteral("context_dialog_dark"), Brightness::Dark);
        w.shoot(QStringLiteral("context_dialog_light"), Brightness::Light);

        // Blanks are removed here as in keepTurns(), but the value itself is not checked before it
        // is stored.
        w.submit("modelLimit", QStringLiteral(" 20000 "));
        QCOMPARE(setting(chat, key), std::optional<QString>(QStringLiteral("20000")));
        QTRY_VERIFY(w.text("headline").contains(QStringLiteral(" of 20000 tokens")));
        // Whatever is typed is stored; text that is no limit has no effect on it.
        w.submit("modelLimit", QStringLiteral("lots"));
        QCOMPARE(setting(chat, key), std::optional<QString>(QStringLiteral("lots")));
        QTRY_VERIFY(w.text("explanation").contains(QStringLiteral("the limit comes from the default.")));
        // Leaving a field without Enter writes nothing.
        auto *field = w.child<QLineEdit>("chatLimit");
        // The focus has to reach the field and then leave it, so that a handler that saves on
        // losing focus would run here and be caught.
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("9000"));
        w.child<QLineEdit>("keepTurns")->setFocus();
        // Waits for the jobs already in the store, so that a wrongly started write would be
        // visible in the check below.
        waitTask(chat.db()->drain());
        QCOMPARE(chat.conversation().contextLimit, std::nullopt);
    }

    // Follows one compaction from the click to the summary: the button is off while it runs, the
    // snack bar reports the end and the explanation picks up the new counts. A second click then
    // finds too little to do.
    void compactNow()
    {
        ChatFixture chat;
        twoTurns(chat);
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        auto *button = w.child<QPushButton>("compactNow");
        QVERIFY(button->isEnabled());

        // Notes pass, then the summary, held so the running state shows.
        chat.server.replyChat(answer(QStringLiteral("nothing to save")));
        chat.server.replyChat(FakeModelServer::stream({ChatFixture::text(QStringLiteral("They greeted each other."))})
                                  .hold(QStringLiteral("summary")));
        QTest::mouseClick(button, Qt::LeftButton);
        // The longer timeout leaves room for a run that makes two requests to the fake server.
        QTRY_VERIFY_WITH_TIMEOUT(!button->isEnabled(), 20000);
        // Released only once the summary request is waiting on it.
        QTRY_COMPARE_WITH_TIMEOUT(chat.server.chatRequests().size(), 2, 20000);
        w.shoot(QStringLiteral("context_dialog_compacting_dark"), Brightness::Dark);
        // Checked again after the shot, to show that the picture was taken while compaction was
        // still running.
        QVERIFY(!button->isEnabled());
        chat.server.http().release(QStringLiteral("summary"));
        QTRY_COMPARE_WITH_TIMEOUT(w.snackBar(), QStringLiteral("Compacted older turns into a summary."), 20000);
        QTRY_VERIFY(button->isEnabled());
        // The older turn's question and answer are the two compacted messages. There was no
        // earlier summary to fold in, so nothing is added to the count.
        QTRY_VERIFY(w.text("explanation").endsWith(QStringLiteral(" 2 earlier messages are compacted into 1 summary.")));
        w.shoot(QStringLiteral("context_dialog_compacted_light"), Brightness::Light);

        // One turn left, the keep count is one.
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.snackBar(), QStringLiteral("Nothing to compact yet: fewer turns than the keep count."), 20000);
        // Having nothing to compact is an ordinary outcome, reported by the snack bar alone and
        // not as an error in the dialog.
        QVERIFY(!w.child<QLabel>("compactionError")->isVisible());
    }

    void compactionFailureShows()
    {
        ChatFixture chat;
        twoTurns(chat);
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        // The notes pass succeeds and only the request after it fails, so the error comes from
        // writing the summary.
        chat.server.replyChat(answer(QStringLiteral("nothing to save")));
        chat.server.setChatReply(FakeReply::error(500, QStringLiteral("model crashed")));
        QTest::mouseClick(w.child<QPushButton>("compactNow"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.snackBar().startsWith(QStringLiteral("Compaction failed: ")), 20000);
        QVERIFY(w.snackBar().contains(QStringLiteral("model crashed")));
        auto *error = w.child<QLabel>("compactionError");
        QTRY_VERIFY(error->isVisible());
        // The dialog repeats the snack bar's message word for word.
        QCOMPARE(error->text(), w.snackBar());
        // The four original rows are still the only ones: a failed run leaves no partial summary
        // behind.
        QCOMPARE(chat.messages().size(), 4);
    }

    void streamingDisablesCompactNow()
    {
        ChatFixture chat;
        DialogWindow w(chat);
        w.open();
        QTRY_VERIFY(w.ready());
        auto *button = w.child<QPushButton>("compactNow");
        // The reply sends one piece of text and then stays open, so the chat keeps streaming until
        // stop() ends it.
        chat.server.replyChat(FakeReply::stream().event(ChatFixture::text(QStringLiteral("partial "))).hold());
        (void)chat.controller().send(chat.conversationId, QStringLiteral("hello"));
        // Waits for the controller first and the button second, so a failure shows whether the
        // stream never started or the dialog missed it.
        QTRY_VERIFY(chat.controller().state().isStreaming(chat.conversationId));
        QTRY_VERIFY(!button->isEnabled());
        chat.controller().stop(chat.conversationId);
        QTRY_VERIFY(!chat.controller().state().isStreaming(chat.conversationId));
        QTRY_VERIFY(button->isEnabled());
    }

    void closing()
    {
        ChatFixture chat;
        DialogWindow w(chat);
        bool done = false;
        (void)showAndMark(w.window().centralWidget(), chat.conversationId, &done);
        QTRY_VERIFY(w.ready());
        QTest::mouseClick(w.child<QPushButton>("close"), Qt::LeftButton);
        // The card going away is not enough: the task of showContextDialog() must finish too, or
        // code awaiting it would hang.
        QTRY_VERIFY(done);
        QCOMPARE(DialogHost::of(&w.window())->openCount(), 0);

        // A click outside closes it too.
        w.open();
        QTRY_VERIFY(w.ready());
        // The click goes to the widget around the card, at a corner point that the card does not
        // cover.
        QTest::mouseClick(w.dialog()->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(DialogHost::of(&w.window())->openCount(), 0);
    }
};

// This macro creates the QApplication before initTestCase() runs, so widgets and themes can be
// used there.
QTEST_MAIN(TestContextDialog)
#include "tst_context_dialog_gui.moc"
