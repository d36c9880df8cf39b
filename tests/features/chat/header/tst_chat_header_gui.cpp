/*
 * Drives a real ChatHeader widget with mouse clicks and checks what it shows, next to direct
 * checks of the meter's colour, label and tooltip functions. Tests that need the whole bar first
 * write rows through the fixture, then call mount(), which puts the header in a window and feeds
 * it from the conversation and message providers. Those updates arrive asynchronously, so results
 * are polled with the QTRY macros instead of being read once. init() and cleanup() give each data
 * row its own fixture and window, so nothing written by one row reaches the next.
 */
#include "core/state/conversation_providers.h"
#include "chat_fixture.h"
#include "features/chat/header/chat_header.h"
#include "features/chat/header/model_stats_dialog.h"
#include "features/chat/header/project_chip.h"
#include "engine/compaction/compaction_providers.h"
#include "new_id.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QAction>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

using namespace kv;
using namespace kv::test;

namespace {

// A negative limit leaves u.limit unset, which is how the data tables write "no limit". Zero is
// stored as a real limit, so the two cases stay distinct: usage(5000, -1) has no limit,
// usage(5000, 0) has a limit of 0.
ContextUsage usage(qint64 tokens, qint64 limit, UsageSource source = UsageSource::estimated,
                   std::optional<QString> limitSource = QStringLiteral("default"))
{
    ContextUsage u;
    u.tokens = tokens;
    if (limit >= 0)
        u.limit = limit;
    u.source = source;
    u.limitSource = limitSource;
    return u;
}

// An action's text as the menu shows it: "&&" is one "&", a single "&" marks a mnemonic and is
// not drawn.
QString displayed(const QString &text)
{
    // The inner ++i steps over the second half of a pair, so "A && B" gives "A & B" while
    // "&Rename" gives "Rename". A lone "&" at the very end is dropped, because the bounds check
    // fails before the next character is read.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            out += text[i];
        else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
            out += text[++i];
    }
    return out;
}

// Turns the role names of the data tables into palette colours. Any name not listed falls through
// to the muted colour, so a mistyped role in a table would be compared as "muted".
QColor roleColor(const QString &role, const KvColors &c)
{
    if (role == QLatin1String("accent"))
        return c.accent;
    if (role == QLatin1String("warning"))
        return c.warn;
    if (role == QLatin1String("error"))
        return c.danger;
    return c.textFaint; // muted text
}

} // namespace

// The bar over a chat: meter, token total, title and chip, menu; over a real store and controller.
class TestChatHeader : public QObject {
    Q_OBJECT
private:
    // The fixture holds the store and controller that the header works on, so it has to outlive
    // the window. m_header is a plain pointer because Qt parentage makes the window its owner; it
    // is valid only between mount() and cleanup().
    std::unique_ptr<ChatFixture> m_fixture;
    std::unique_ptr<QMainWindow> m_window;
    ChatHeader *m_header = nullptr;

    // A header fed by the live row and messages, as the chat screen feeds it.
    void mount(int width = 900)
    {
        // Rows a test wants present from the start are written before this call. The QVERIFY at
        // the end returns from this helper only: the calling test carries on, although it is
        // already marked as failed.
        m_window = std::make_unique<QMainWindow>();
        auto *central = new QWidget;
        auto *column = new QVBoxLayout(central);
        column->setContentsMargins(0, 0, 0, 0);
        m_header = new ChatHeader(m_fixture->conversation(), central);
        column->addWidget(m_header);
        column->addStretch(1);
        m_window->setCentralWidget(central);
        const QString id = m_fixture->conversationId;
        // Only a value that holds a conversation is passed on. While the provider has no value, or
        // the row is absent, the header keeps the conversation it was built with. Messages differ:
        // without a value the header receives an empty list.
        conversationProvider(id).listen(
            m_header,
            [header = m_header](const AsyncValue<std::optional<Conversation>> &v) {
                if (v.hasValue() && *v.valueOrNull())
                    header->setConversation(**v.valueOrNull());
            },
            true);
        messagesProvider(id).listen(
            m_header, [header = m_header](const AsyncValue<QList<Message>> &v) { header->setMessages(v.valueOr({})); },
            true);
        m_window->resize(width, 300);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void addReply(std::optional<qint64> prompt, std::optional<qint64> completion, MessageRole role)
    {
        // The position is one more than the number of messages the fixture holds, so the first
        // message gets 1. Waiting for the insert before returning keeps successive calls in order.
        // A nullopt count is stored as absent, which is not the same as zero.
        const QDateTime now = QDateTime::currentDateTime();
        MessagePatch m = MessagePatch::insert(newId(), m_fixture->conversationId,
                                                        m_fixture->messages().size() + 1, role, now, now);
        m.content = QStringLiteral("text");
        m.promptTokens = prompt;
        m.completionTokens = completion;
        waitTask(m_fixture->db()->insertMessage(m));
    }

    // Looks the dialog up through the window, so mount() must have run. Callers test the result
    // for null while they wait for a dialog to appear.
    DialogCard *topDialog() const { return DialogHost::of(m_window.get())->topCard(); }

private Q_SLOTS:
    // Runs once, before the first init() and so before any ChatFixture exists.
    void initTestCase() { isolateHome(); }

    void init()
    {
        // The theme is application-wide and screenshots() leaves it light, so it is set back to
        // dark before each test and each data row.
        applyKvTheme(kvThemeData(Brightness::Dark));
        m_fixture = std::make_unique<ChatFixture>();
    }

    void cleanup()
    {
        // The window goes first, taking the header and its provider callbacks with it, while the
        // conversation and database they use still exist.
        m_window.reset();
        m_header = nullptr;
        m_fixture.reset();
    }

    void meterColours_data()
    {
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<qint64>("limit"); // -1: none
        QTest::addColumn<double>("threshold");
        QTest::addColumn<QString>("role");
        // A missing limit and a zero limit both expect the muted colour: with no usable fraction,
        // even 5000 tokens must not show as a warning or an error.
        QTest::newRow("no limit") << qint64(5000) << qint64(-1) << 0.75 << "muted";
        QTest::newRow("zero limit") << qint64(5000) << qint64(0) << 0.75 << "muted";
        QTest::newRow("empty") << qint64(0) << qint64(100) << 0.75 << "accent";
        QTest::newRow("0.59") << qint64(59) << qint64(100) << 0.75 << "accent";
        // Warning starts at 0.8 times the threshold and error at the threshold itself, both
        // inclusive. In double arithmetic 0.8 x 0.75 lands just above 0.6, so 60 of 100 still
        // counts as accent. With threshold 0.5 the product compares equal to 0.4, so 40 of 100 is
        // already a warning.
        QTest::newRow("0.60 is under 0.8 x 0.75 in double") << qint64(60) << qint64(100) << 0.75 << "accent";
        QTest::newRow("0.61") << qint64(61) << qint64(100) << 0.75 << "warning";
        QTest::newRow("0.75") << qint64(75) << qint64(100) << 0.75 << "error";
        QTest::newRow("over the limit") << qint64(130) << qint64(100) << 0.75 << "error";
        QTest::newRow("threshold 0.5: 0.39") << qint64(39) << qint64(100) << 0.5 << "accent";
        QTest::newRow("threshold 0.5: 0.40") << qint64(40) << qint64(100) << 0.5 << "warning";
        QTest::newRow("threshold 0.5: 0.50") << qint64(50) << qint64(100) << 0.5 << "error";
    }

    void meterColours()
    {
        QFETCH(qint64, tokens);
        QFETCH(qint64, limit);
        QFETCH(double, threshold);
        QFETCH(QString, role);
        const ContextUsage u = usage(tokens, limit);
        // The function is checked against the light palette and the widget against the current
        // theme, which init() made dark. A meter colour function that ignored its palette argument
        // would therefore fail one of the two.
        const KvColors &c = KvColors::light();
        QCOMPARE(contextMeterColor(contextFraction(u), threshold, c), roleColor(role, c));
        ContextMeter meter;
        meter.setUsage(u, threshold, false);
        QCOMPARE(meter.ringColor(), roleColor(role, KvTheme::kv()));
    }

    void meterLabels_data()
    {
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("compacting");
        QTest::addColumn<QString>("label");
        // Thousands are rounded to one decimal and lose a trailing ".0": 5300 gives 5.3k, 8192
        // gives 8.2k, 32000 gives 32k. Millions keep two decimals, so 2000000 gives 2.00M. Below a
        // thousand the number is printed as it is.
        QTest::newRow("5,300 of 32,000") << qint64(5300) << qint64(32000) << false << "5.3k / 32k";
        QTest::newRow("no limit") << qint64(5300) << qint64(-1) << false << "5.3k / ?";
        QTest::newRow("small") << qint64(999) << qint64(8192) << false << "999 / 8.2k";
        QTest::newRow("large") << qint64(1250000) << qint64(2000000) << false << "1.25M / 2.00M";
        // While compacting, the label drops the figures altogether, whatever the tokens and limit
        // are.
        QTest::newRow("compacting") << qint64(5300) << qint64(32000) << true << "compacting…";
    }

    void meterLabels()
    {
        QFETCH(qint64, tokens);
        QFETCH(qint64, limit);
        QFETCH(bool, compacting);
        QFETCH(QString, label);
        QCOMPARE(contextMeterLabel(usage(tokens, limit), compacting), label);
    }

    void meterTooltips_data()
    {
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QString>("limitSource");
        QTest::addColumn<QString>("tooltip");
        // The tooltip prints exact counts where the label shortens them, and the limit's source
        // text goes in unchanged.
        QTest::newRow("reported, model") << qint64(5300) << qint64(32000) << true << "model"
                                         << "Context: 5300 of 32000 tokens (reported by server; limit from model).\n"
                                            "Click for details and Compact now.";
        QTest::newRow("estimated, chat") << qint64(12) << qint64(4096) << false << "chat"
                                         << "Context: 12 of 4096 tokens (estimated; limit from chat).\n"
                                            "Click for details and Compact now.";
        QTest::newRow("no limit") << qint64(12) << qint64(-1) << false << "default"
                                  << "Context: 12 of ? tokens (estimated; limit from default).\n"
                                     "Click for details and Compact now.";
        // Usage above the limit is shown as it stands, 70000 of 65536, and is not cut down to the
        // limit.
        QTest::newRow("capped") << qint64(70000) << qint64(65536) << true << "capped"
                                << "Context: 70000 of 65536 tokens (reported by server; limit from capped).\n"
                                   "Click for details and Compact now.";
    }

    void meterTooltips()
    {
        QFETCH(qint64, tokens);
        QFETCH(qint64, limit);
        QFETCH(bool, reported);
        QFETCH(QString, limitSource);
        QFETCH(QString, tooltip);
        const ContextUsage u =
            usage(tokens, limit, reported ? UsageSource::reported : UsageSource::estimated, limitSource);
        QCOMPARE(contextMeterTooltip(u), tooltip);
        ContextMeter meter;
        meter.setUsage(u, 0.75, false);
        QCOMPARE(meter.toolTip(), tooltip);
    }

    // The meter follows the chat's own usage, with the limit set on the chat.
    void meterOnTheBar()
    {
        // Setting the limit on the conversation itself is what makes the tooltip name "chat" as
        // its source. The message carries no token counts, so the test checks only the limit half
        // of the label and leaves the used figure open.
        ConversationPatch c;
        c.contextLimit = std::optional<qint64>(32000);
        c.toolsEnabled = false;
        m_fixture->editConversation(c);
        addReply(std::nullopt, std::nullopt, MessageRole::User);
        mount();
        ContextMeter *meter = m_header->contextMeter();
        QTRY_VERIFY(meter->isVisible());
        QVERIFY(meter->label().endsWith(QLatin1String(" / 32k")));
        QVERIFY(meter->toolTip().contains(QLatin1String("; limit from chat).")));
        QCOMPARE(meter->ringColor(), KvTheme::kv().accent);
        QTest::mouseClick(meter, Qt::LeftButton);
        QTRY_VERIFY(topDialog() && topDialog()->objectName() == QLatin1String("contextDialog"));
        // Meter, then the rule and the menu button at the right inset.
        auto *button = m_header->findChild<QWidget *>(QStringLiteral("chatMenuButton"));
        // QRect::right() is left + width - 1, so 1 is added to get the real edge. On a bar 900
        // wide the button must end at 886.
        QCOMPARE(button->geometry().right() + 1, m_header->width() - 14);
        QVERIFY(meter->geometry().right() < button->geometry().left());
    }

    void compactingLook()
    {
        // Four user and assistant pairs against a keepTurns setting of 1, so that compactNow() has
        // older turns to work on.
        for (int i = 0; i < 4; ++i) {
            addReply(std::nullopt, std::nullopt, MessageRole::User);
            addReply(10, 10, MessageRole::Assistant);
        }
        m_fixture->setSetting(QStringLiteral("compaction.keepTurns"), QStringLiteral("1"));
        // This reply stays open under the key "summary" until it is released below. That holds the
        // compaction in progress, long enough for the label and the spinner to be observed.
        m_fixture->server.setChatReply(FakeReply::never(QStringLiteral("summary")));
        mount();
        QTRY_VERIFY(m_header->contextMeter()->isVisible());
        (void)m_fixture->controller().compaction()->compactNow(m_fixture->conversationId);
        QTRY_COMPARE(m_header->contextMeter()->label(), QStringLiteral("compacting…"));
        QVERIFY(m_header->contextMeter()->isSpinning());
        // The finished reply is installed before the held one is released, so that a request made
        // after the release finds it. In the opposite order such a request could meet the
        // never-ending reply again.
        m_fixture->server.setChatReply(FakeModelServer::stream(
            {ChatFixture::text(QStringLiteral("The summary.")), ChatFixture::finish(), FakeModelServer::usageChunk(10, 3)}));
        m_fixture->server.http().release(QStringLiteral("summary"));
        // Waits for the label to change, not for a particular text, since the figures after
        // compaction are not fixed here. The timeout is longer than the QTRY default because a
        // whole compaction has to finish.
        QTRY_VERIFY_WITH_TIMEOUT(m_header->contextMeter()->label() != QStringLiteral("compacting…"), 15000);
        QVERIFY(!m_header->contextMeter()->isSpinning());
    }

    void tokenTotal_data()
    {
        QTest::addColumn<QList<qint64>>("prompts");     // -1: absent
        QTest::addColumn<QList<qint64>>("completions"); // -1: absent
        QTest::addColumn<QString>("total");             // "" hidden
        QTest::addColumn<QString>("tooltip");
        // Absent counts are skipped on each side separately: 1000 + 500 = 1500 prompt and 150 + 50
        // = 200 completion, together 1700, shown as 1.7k. If only one side has counts, the other
        // reads 0 in the tooltip; if neither has, text and tooltip are both empty.
        QTest::newRow("1,500 and 200") << QList<qint64>{1000, 500, -1} << QList<qint64>{150, -1, 50} << "1.7k tokens"
                                       << "Tokens used in this chat\n1500 prompt · 200 completion\n"
                                          "Click for model & server stats";
        QTest::newRow("all absent") << QList<qint64>{-1, -1} << QList<qint64>{-1, -1} << "" << "";
        QTest::newRow("only completion") << QList<qint64>{-1} << QList<qint64>{12} << "12 tokens"
                                         << "Tokens used in this chat\n0 prompt · 12 completion\n"
                                            "Click for model & server stats";
    }

    void tokenTotal()
    {
        QFETCH(QList<qint64>, prompts);
        QFETCH(QList<qint64>, completions);
        QFETCH(QString, total);
        QFETCH(QString, tooltip);
        // The loop is bounded by prompts alone, so both lists of a row need the same length. Even
        // entries become assistant messages and odd ones tool messages, which shows that the total
        // counts both roles.
        for (int i = 0; i < prompts.size(); ++i) {
            const auto opt = [](qint64 v) { return v < 0 ? std::nullopt : std::optional<qint64>(v); };
            addReply(opt(prompts[i]), opt(completions[i]), i % 2 ? MessageRole::Tool : MessageRole::Assistant);
        }
        mount();
        QTRY_COMPARE(m_header->tokenTotal(), total);
        auto *totalWidget = m_header->findChild<QWidget *>(QStringLiteral("tokenTotal"));
        QCOMPARE(totalWidget->isVisible(), !total.isEmpty());
        QCOMPARE(totalWidget->toolTip(), tooltip);
        // A hidden total cannot be clicked, so the dialog check applies only to rows that show
        // one.
        if (total.isEmpty())
            return;
        QTest::mouseClick(totalWidget, Qt::LeftButton);
        // qobject_cast gives null for a null pointer as well as for another dialog type, so the
        // wait continues until the right dialog is on top.
        QTRY_VERIFY(qobject_cast<ModelStatsDialog *>(topDialog()));
    }

    void titleAndChip()
    {
        ConversationPatch c;
        c.title = QStringLiteral("A rather long conversation title that will not fit the bar at all, not even close");
        // Only the last path component is expected on the chip, so ".../some/where/site" is
        // labelled "site".
        c.projectPath = std::optional<QString>(QDir::tempPath() + QStringLiteral("/some/where/site"));
        m_fixture->editConversation(c);
        mount(900);
        QTRY_COMPARE(m_header->title(), *c.title);
        QCOMPARE(m_header->titleLeft(), 12);
        QCOMPARE(m_header->shownTitle(), *c.title);
        QCOMPARE(m_header->projectChip()->label(), QStringLiteral("Project · site"));

        // At 900 the whole title fits; narrowing the same window to 460 forces a new layout, which
        // must shorten the title with an ellipsis. title() keeps the full text, and shownTitle()
        // is what the bar draws.
        m_window->resize(460, 300);
        QTRY_VERIFY(m_header->shownTitle().endsWith(QStringLiteral("…")));
        // The title gives way first: the chip keeps its full width.
        QCOMPARE(m_header->projectChip()->width(), m_header->projectChip()->sizeHint().width());
        QCOMPARE(m_header->titleLeft(), 12);
    }

    // Opens the menu with the real button and clicks the entry whose shown text is label.
    void clickMenuEntry(const QString &label)
    {
        // Qt Test runs only slots without parameters, so this one is not taken for a test although
        // it stands among the slots. The menu must be closed on entry. A failed check returns from
        // here only, and the caller continues.
        QTest::mouseClick(m_header->findChild<QWidget *>(QStringLiteral("chatMenuButton")), Qt::LeftButton);
        QTRY_VERIFY(m_header->openMenu());
        QMenu *menu = m_header->openMenu();
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction *entry = nullptr;
        for (QAction *a : menu->actions())
            if (displayed(a->text()) == label)
                entry = a;
        QVERIFY(entry);
        // actionGeometry() is in the menu's own coordinates, which is what mouseClick() expects
        // for its position.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    }

    void menu_data()
    {
        // The choice is the text as drawn, with a single "&", because clickMenuEntry() compares it
        // after displayed() has resolved the doubled ampersands.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("settings") << "Chat settings…" << "chatSettings";
        QTest::newRow("context") << "Context & compaction…" << "contextDialog";
        QTest::newRow("stats") << "Model & server stats…" << "modelStatsDialog";
    }

    void menu()
    {
        QFETCH(QString, choice);
        QFETCH(QString, dialog);
        mount();
        auto *button = m_header->findChild<QWidget *>(QStringLiteral("chatMenuButton"));
        QCOMPARE(button->toolTip(), QStringLiteral("Chat menu"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(m_header->openMenu());
        QMenu *menu = m_header->openMenu();
        // The labels as the menu draws them, ampersands included.
        QStringList labels;
        // Separators become empty strings, so the comparisons below also fix where the groups
        // divide. The list is compared with menuLabels() and with the literal texts, so changing
        // the menu and menuLabels() together still fails here.
        for (QAction *a : menu->actions())
            labels << (a->isSeparator() ? QString() : displayed(a->text()));
        QCOMPARE(labels, ChatHeader::menuLabels());
        QCOMPARE(labels, (QStringList{QStringLiteral("Chat settings…"), QStringLiteral("Models…    Ctrl+Shift+M"),
                                      QStringLiteral("Context & compaction…"), QStringLiteral("Model & server stats…"),
                                      QString(), QStringLiteral("Wrap up: save summary to notes"), QString(),
                                      QStringLiteral("Rename"), QStringLiteral("Pin / unpin"),
                                      QStringLiteral("Export as Markdown…"), QStringLiteral("Export as JSON…"), QString(),
                                      QStringLiteral("Delete…")}));
        // Anchored under the button (the small test screen may push it left).
        QCOMPARE(menu->pos().y(), button->mapToGlobal(QPoint(0, button->height())).y());
        menu->hide();
        // The header has to let go of the first menu before the next click; otherwise
        // clickMenuEntry() could pick up the old, hidden menu from openMenu().
        QTRY_VERIFY(!m_header->openMenu());

        clickMenuEntry(choice);
        QTRY_VERIFY(topDialog() && topDialog()->objectName() == dialog);
        QTRY_VERIFY(!m_header->openMenu());
    }

    void wrapUpEntry()
    {
        mount();
        // Dimmed until the screen gives the header its wrap-up.
        QTest::mouseClick(m_header->findChild<QWidget *>(QStringLiteral("chatMenuButton")), Qt::LeftButton);
        QTRY_VERIFY(m_header->openMenu());
        QAction *entry = nullptr;
        // The entry is found by its data value instead of its text, so a changed label is reported
        // by the text comparison below and not as a missing entry.
        for (QAction *a : m_header->openMenu()->actions())
            if (a->data().toString() == QLatin1String("wrapup"))
                entry = a;
        QVERIFY(entry);
        QCOMPARE(displayed(entry->text()), QStringLiteral("Wrap up: save summary to notes"));
        QVERIFY(!entry->isEnabled());
        m_header->openMenu()->hide();
        QTRY_VERIFY(!m_header->openMenu());

        int runs = 0;
        // The callback is set while the menu is closed, so it is the next opening that must offer
        // the entry enabled. The click has to run it exactly once, close the menu and open no
        // dialog.
        m_header->onWrapUp = [&runs] { ++runs; };
        clickMenuEntry(QStringLiteral("Wrap up: save summary to notes"));
        QTRY_COMPARE(runs, 1);
        QTRY_VERIFY(!m_header->openMenu());
        QVERIFY(!topDialog());
    }

    void openMenuScreenshot()
    {
        ConversationPatch c;
        c.title = QStringLiteral("Refactor the sync engine");
        m_fixture->editConversation(c);
        mount(900);
        // An empty callback is enough to have the wrap-up entry drawn enabled in the picture.
        m_header->onWrapUp = [] {};
        QTest::mouseClick(m_header->findChild<QWidget *>(QStringLiteral("chatMenuButton")), Qt::LeftButton);
        QTRY_VERIFY(m_header->openMenu());
        QMenu *menu = m_header->openMenu();
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const QImage shot = screenshot(menu, QStringLiteral("chat_menu_dark.png"));
        QVERIFY(!shot.isNull());
        // The menu offers its entries, every one inside the picture.
        QStringList entries;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator() || !a->isVisible())
                continue;
            // Texts are collected unprocessed because they serve only for the count and the
            // failure message.
            entries << a->text();
            QVERIFY(shot.rect().contains(menu->actionGeometry(a)));
        }
        // Without a minimum count, an empty menu would pass, since the loop above would then have
        // checked nothing.
        QVERIFY2(entries.size() >= 2, qPrintable(entries.join(QLatin1Char('|'))));
        menu->hide();
    }

    void screenshots()
    {
        ConversationPatch c;
        c.title = QStringLiteral("Refactor the sync engine");
        c.contextLimit = std::optional<qint64>(32000);
        c.toolsEnabled = false;
        m_fixture->editConversation(c);
        // Gives the bar a token total to draw: 4000 + 1200 = 5200.
        addReply(4000, 1200, MessageRole::Assistant);
        mount(900);
        QTRY_VERIFY(m_header->contextMeter()->isVisible());
        // The same mounted header is used for both themes, so this also checks that an existing
        // header repaints when the theme changes.
        for (auto b : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(b));
            m_window->setPalette(QApplication::palette());
            const QImage shot = screenshot(m_header, b == Brightness::Dark ? QStringLiteral("chat_header_dark.png")
                                                                           : QStringLiteral("chat_header_light.png"));
            QVERIFY(!shot.isNull());
            // The bar in the theme's page colour, not the other theme's.
            const KvColors &now = b == Brightness::Dark ? KvColors::dark() : KvColors::light();
            const KvColors &other = b == Brightness::Dark ? KvColors::light() : KvColors::dark();
            // Over a third of the picture must be exactly the page colour: for 900 by 48 pixels,
            // more than 14,400 of 43,200. The other theme's page colour is allowed below a tenth
            // of that count instead of zero, so a few matching pixels do not fail the test.
            QVERIFY(countPixels(shot, now.bg) > shot.width() * shot.height() / 3);
            QVERIFY(countPixels(shot, other.bg) < countPixels(shot, now.bg) / 10);
        }
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestChatHeader)
#include "tst_chat_header_gui.moc"
