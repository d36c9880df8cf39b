/*
 * Checks the model statistics dialog on three levels: the text of each figure worked out from a
 * snapshot in memory, the colour chosen for a state word, and the whole dialog on screen. The
 * on-screen tests store replies for a profile that points at a fake model server, open the dialog,
 * wait until it has figures or an error, and read its labels back by object name. A server without
 * usable metrics costs only the server groups and leaves a notice, while a failing message query
 * replaces the figures with an error. The fixture's server, database handle, window and data
 * folder are made for each test and taken down in a fixed order.
 */
#include "core/state/app_providers.h"
#include "data_folder.h"
#include "profile_rows.h"
#include "data/app_database.h"
#include "data/db_context.h"
#include "data/sqlite_connection.h"
#include "fake_model_server.h"
#include "features/chat/header/model_stats_dialog.h"
#include "screenshots.h"
#include "shown_window.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "dialog_shot.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace kv;
using namespace kv::test;

namespace {

using Persona = FakeModelServer::Persona;
using Rows = QList<QPair<QString, QString>>;

// A /metrics body with figures that are easy to check by hand. In use, limit and peak are 8, 16
// and 10 times 1024³ bytes, and the KV allocation is half of one. Reused prompt tokens are 300 of
// 300 + 100, and accepted drafts 150 of 200, so both shares are 75%. A labelled state counts when
// its value is 1, so the pressure is normal and not warning.
const QByteArray kMetrics = "# TYPE ostrel_memory_current_bytes gauge\n"
                            "ostrel_memory_current_bytes 8589934592\n"
                            "ostrel_memory_limit_bytes 17179869184\n"
                            "ostrel_memory_peak_bytes 10737418240\n"
                            "ostrel_memory_pressure{state=\"normal\"} 1\n"
                            "ostrel_memory_pressure{state=\"warning\"} 0\n"
                            "ostrel_thermal_state{state=\"serious\"} 1\n"
                            "ostrel_cache_hits_total 12\n"
                            "ostrel_cache_reused_tokens_total 300\n"
                            "ostrel_prefill_input_tokens_total 100\n"
                            "ostrel_prefill_tokens_per_second 812.5\n"
                            "ostrel_decode_tokens_per_second 41.25\n"
                            "ostrel_requests_completed_total 40\n"
                            "ostrel_requests_failed_total 2\n"
                            "ostrel_kv_pages_active 3\n"
                            "ostrel_kv_pages_cache 17\n"
                            "ostrel_kv_allocated_bytes 536870912\n"
                            "ostrel_drafted_tokens_total 200\n"
                            "ostrel_accepted_draft_tokens_total 150\n";

// One stored reply, written as a brace list, so the order of the fields matters. The status and
// role defaults describe a finished assistant reply; a test names them only for a row that should
// not be counted.
struct Reply {
    // Counted back from now, which places the reply inside or outside the dialog's seven days.
    qint64 ageSeconds;
    std::optional<double> speed;
    std::optional<qint64> firstTokenMs;
    std::optional<qint64> durationMs;
    std::optional<qint64> prompt;
    std::optional<qint64> completion;
    std::optional<qint64> thinking;
    MessageStatus status = MessageStatus::Complete;
    MessageRole role = MessageRole::Assistant;
};

// Labels and values of the dialog as shown, in order.
Rows shownRows(QWidget *dialog)
{
    // A value label carries the name of its row in the kvRow property, so label and value come
    // from one widget. The rows keep the order findChildren() returns, and ostrelFiguresOnScreen()
    // compares that order too.
    Rows rows;
    for (QLabel *value : dialog->findChildren<QLabel *>(QStringLiteral("rowValue")))
        rows.append({value->property("kvRow").toString(), value->text()});
    return rows;
}

QStringList shownTitles(QWidget *dialog)
{
    QStringList titles;
    for (QLabel *t : dialog->findChildren<QLabel *>(QStringLiteral("groupTitle")))
        titles << t->text();
    return titles;
}

// Returns the first match. A row that is not there gives "<absent>", which cannot be mistaken for
// a row that is shown with a dash.
QString valueOf(const Rows &rows, const QString &label)
{
    for (const auto &r : rows)
        if (r.first == label)
            return r.second;
    return QStringLiteral("<absent>");
}

// Builds a reply in memory for fromReplies(), without a store. Null stands for a figure that was
// not recorded, which is different from 0.
Message message(std::optional<double> speed, std::optional<qint64> firstTokenMs, std::optional<qint64> durationMs,
                std::optional<qint64> prompt, std::optional<qint64> completion, std::optional<qint64> thinking)
{
    Message m;
    m.tokensPerSecond = speed;
    m.timeToFirstTokenMs = firstTokenMs;
    m.durationMs = durationMs;
    m.promptTokens = prompt;
    m.completionTokens = completion;
    m.reasoningTokens = thinking;
    return m;
}

} // namespace

// Lets groupValues_data() carry whole snapshots in a test column. The macro has to stand at global
// scope.
Q_DECLARE_METATYPE(ModelStatsSnapshot)

// The statistics dialog over a real store and the fake model server.
class TestModelStats : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    // Null in tests that start no server, and again after serverGone() has dropped it, so
    // cleanup() checks it.
    std::unique_ptr<FakeModelServer> m_server;
    // Held for the length of a test, so cleanup() has to let go of it before it resets the data
    // folder.
    std::shared_ptr<AppDatabase> m_db;
    QString m_profile;

    void startServer(Persona persona)
    {
        // The server comes first because the profile stores its address. The persona decides both
        // how the server answers and which kind of profile is stored.
        m_server = std::make_unique<FakeModelServer>(persona);
        m_profile = addProfile(*m_db, QStringLiteral("Fake"), m_server->baseUrl().toString(),
                               FakeModelServer::personaKey(persona));
    }

    // Without a model the conversation leaves the choice open, and the dialog then names the model
    // itself.
    QString addChat(const QString &profile, std::optional<QString> model = std::nullopt)
    {
        const QString id = newId();
        const QDateTime now = QDateTime::currentDateTime();
        ConversationPatch c = ConversationPatch::insert(id, profile, now, now);
        c.model = model;
        waitTask(m_db->insertConversation(c));
        return id;
    }

    void addReplies(const QString &chat, const QList<Reply> &replies)
    {
        qint64 seq = 0;
        for (const Reply &r : replies) {
            // The age is turned into a timestamp here and used as both the created and the updated
            // time.
            const QDateTime at = QDateTime::currentDateTime().addSecs(-r.ageSeconds);
            MessagePatch m = MessagePatch::insert(newId(), chat, seq++, r.role, at, at);
            m.content = QStringLiteral("reply");
            m.status = r.status;
            m.tokensPerSecond = r.speed;
            m.timeToFirstTokenMs = r.firstTokenMs;
            m.durationMs = r.durationMs;
            m.promptTokens = r.prompt;
            m.completionTokens = r.completion;
            m.reasoningTokens = r.thinking;
            waitTask(m_db->insertMessage(m));
        }
    }

    // The result is dereferenced unchecked, so the conversation must exist.
    Conversation chatRow(const QString &id) { return *waitTask(m_db->getConversation(id)); }

    ModelStatsDialog *open(const QString &chat)
    {
        (void)showModelStats(m_window->centralWidget(), chatRow(chat));
        // Looked up with no wait in between: the dialog is expected on the host as soon as
        // showModelStats() first hands back control, before its figures are ready. The cast gives
        // null if it is not, and the tests check for that.
        auto *dialog = qobject_cast<ModelStatsDialog *>(DialogHost::of(m_window.get())->topCard());
        return dialog;
    }

    // Waits until the figures (or the error) are on screen.
    static bool settled(ModelStatsDialog *dialog)
    {
        // Rows appear on success and the error label gets its text on failure, so either one ends
        // the wait. The error label is read unchecked and has to exist from the start. The 15
        // seconds must stay longer than the dialog's own wait for a silent server, which
        // serverNotices() runs into.
        return QTest::qWaitFor([dialog] {
            return !dialog->findChildren<QLabel *>(QStringLiteral("rowValue")).isEmpty()
                || !dialog->findChild<QLabel *>(QStringLiteral("error"))->text().isEmpty();
        }, 15000);
    }

    void shoot(const QString &name, Brightness brightness, const QString &chat)
    {
        applyKvTheme(kvThemeData(brightness));
        auto *dialog = open(chat); // a fresh dialog takes the theme's colours
        QVERIFY(dialog && settled(dialog));
        kv::test::shootDialog(m_window.get(), name + QStringLiteral(".png"),
                              brightness == Brightness::Dark ? KvColors::dark() : KvColors::light());
        // The next call takes the top card as its dialog, so this one has to be gone before
        // shoot() returns.
        dialog->finish();
        QTRY_COMPARE(DialogHost::of(m_window.get())->openCount(), 0);
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        // Made before the database is read from its provider on the next line.
        m_data = std::make_unique<DataFolder>();
        m_db = databaseProvider.read();
        m_window = shownWindow({900, 760}, new QWidget);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // The window goes first, taking any open dialog with it. The server is released while it
        // still exists, pending database work is finished, the handle is dropped, and only then
        // does the data folder go. The server itself is destroyed last.
        m_window.reset();
        if (m_server)
            m_server->http().releaseAll();
        waitTask(m_db->drain());
        m_db.reset();
        m_data.reset();
        m_server.reset();
    }

    // The figures of one snapshot, row by row.
    void groupValues_data()
    {
        QTest::addColumn<ModelStatsSnapshot>("snapshot");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value"); // "<absent>" when the row is not shown

        // Keeps the model and the context window the same for the rows below, so that only the
        // replies differ.
        const auto replies = [](QList<Message> list) {
            return ModelStatsSnapshot::fromReplies(QStringLiteral("m1"), 32768, list);
        };
        const ModelStatsSnapshot none = replies({});
        // With no replies an average has no value and shows a dash, while a sum is simply 0.
        QTest::newRow("no replies: speed") << none << "Average speed" << "–";
        QTest::newRow("no replies: first token") << none << "Time to first token" << "–";
        QTest::newRow("no replies: duration") << none << "Reply duration" << "–";
        QTest::newRow("no replies: prompt") << none << "Prompt tokens" << "0";
        QTest::newRow("no replies: completion") << none << "Completion tokens" << "0";
        // Thousands are counted in 1000s, not 1024s: 32768 becomes 32.768k and is shown as 33k.
        QTest::newRow("context window") << none << "Context window" << "33k tokens";
        QTest::newRow("unknown context window")
            << ModelStatsSnapshot::fromReplies(QStringLiteral("(server default)"), std::nullopt, {})
            << "Context window" << "–";

        // Each average skips the replies that lack its figure. Speed is (20 + 30) / 2 = 25.0,
        // first token (800 + 1650) / 2 = 1225 ms, shown as 1.2 s, and duration (4000 + 6500) / 2 =
        // 5250 ms, shown as 5.3 s. The sums are 1200 + 34 = 1234 prompt tokens and 300 + 900 + 1 =
        // 1201 completion tokens, both shown as 1.2k.
        const ModelStatsSnapshot three = replies({message(20.0, 800, 4000, 1200, 300, 0),
                                                  message(30.0, std::nullopt, 6500, 34, 900, std::nullopt),
                                                  message(std::nullopt, 1650, std::nullopt, std::nullopt, 1, 0)});
        QTest::newRow("mean over replies with a speed") << three << "Average speed" << "25.0 tok/s";
        QTest::newRow("first token in seconds") << three << "Time to first token" << "1.2 s";
        QTest::newRow("duration in seconds") << three << "Reply duration" << "5.3 s";
        QTest::newRow("prompt sum") << three << "Prompt tokens" << "1.2k";
        QTest::newRow("thinking 0 left out") << three << "Completion tokens" << "1.2k";
        // The thinking tokens are added up over the replies, 1000 + 500 = 1500, and shown beside
        // the completion sum of 2000. The second reply counts for its thinking even though its
        // completion is 0.
        QTest::newRow("thinking 1,500")
            << replies({message(std::nullopt, std::nullopt, std::nullopt, 10, 2000, 1000),
                        message(std::nullopt, std::nullopt, std::nullopt, 10, 0, 500)})
            << "Completion tokens" << "2.0k (1.5k thinking)";
        QTest::newRow("no server figures: no server rows") << three << "In use" << "<absent>";

        // Server figures that are present but empty differ from no server figures at all: the rows
        // are shown, with dashes for what is unknown.
        ModelStatsSnapshot server = none;
        server.server = ServerStats{};
        QTest::newRow("all absent: in use") << server << "In use" << "–";
        QTest::newRow("all absent: kv cache") << server << "KV cache" << "– · – pages cached, – active";
        QTest::newRow("all absent: prefix cache") << server << "Prefix cache" << "– hits · – of prompt tokens reused";
        // Failed, cancelled and queued read 0 when they are missing; only the number done shows a
        // dash.
        QTest::newRow("all absent: requests") << server << "Requests" << "– done · 0 failed · 0 cancelled · 0 queued";
        QTest::newRow("all absent: drafts hidden") << server << "Speculative decode" << "<absent>";
        QTest::newRow("all absent: thermal") << server << "Thermal" << "–";
        QTest::newRow("all absent: decode") << server << "Decode speed" << "–";

        // A share of 0 drafted tokens has no meaning, so the row is left out, just as when the
        // counters are missing.
        ModelStatsSnapshot drafts = server;
        drafts.server->draftedTokens = 0;
        drafts.server->acceptedDraftTokens = 0;
        QTest::newRow("0 drafted hides drafts") << drafts << "Speculative decode" << "<absent>";
        // The share is reused / (reused + prefilled), here 0 / 0, so it stays a dash while the hit
        // count, which is known, shows 0.
        ModelStatsSnapshot zeroShare = server;
        zeroShare.server->cacheReusedTokens = 0;
        zeroShare.server->prefillInputTokens = 0;
        zeroShare.server->cacheHits = 0;
        QTest::newRow("no prompt tokens: no share") << zeroShare << "Prefix cache" << "0 hits · – of prompt tokens reused";
        // The inputs lie exactly on a half: 812.5 must give 813, and 1 / (1 + 7) = 12.5% must give
        // 13%. Rounding halves to even would give 812 and 12.
        ModelStatsSnapshot halves = server;
        halves.server->memoryCurrent = 1610612736; // 1.5 GB
        halves.server->prefillTokensPerSecond = 812.5;
        halves.server->cacheReusedTokens = 1;
        halves.server->prefillInputTokens = 7; // 12.5 %
        QTest::newRow("in use without a limit") << halves << "In use" << "1.5 GB";
        QTest::newRow("prefill rounds halves up") << halves << "Prefill speed" << "813 tok/s";
        QTest::newRow("share rounds halves up") << halves << "Prefix cache" << "– hits · 13% of prompt tokens reused";
    }

    void groupValues()
    {
        QFETCH(ModelStatsSnapshot, snapshot);
        QFETCH(QString, label);
        QFETCH(QString, value);
        Rows rows;
        // Calls the function that builds the groups directly, with no dialog, and flattens them so
        // that a row is found by its label whatever group it is in.
        for (const StatsGroup &g : modelStatsGroups(snapshot))
            for (const StatsRow &r : g.rows)
                rows.append({r.label, r.value});
        QCOMPARE(valueOf(rows, label), value);
    }

    void stateColors_data()
    {
        QTest::addColumn<QString>("state"); // "" for none
        QTest::addColumn<QString>("role");
        // Words from different scales share one mapping, so "normal" and "nominal" both mean ok. A
        // missing state gets the dim text colour, not a warning.
        QTest::newRow("normal") << "normal" << "ok";
        QTest::newRow("nominal") << "nominal" << "ok";
        QTest::newRow("warning") << "warning" << "warn";
        QTest::newRow("fair") << "fair" << "warn";
        QTest::newRow("serious") << "serious" << "danger";
        QTest::newRow("critical") << "critical" << "danger";
        QTest::newRow("absent") << "" << "textDim";
    }

    void stateColors()
    {
        QFETCH(QString, state);
        QFETCH(QString, role);
        const KvColors &c = KvColors::light();
        const QColor expected = role == QLatin1String("ok")     ? c.ok
                                : role == QLatin1String("warn") ? c.warn
                                : role == QLatin1String("danger") ? c.danger
                                                                  : c.textDim;
        // The empty string in the data row stands for no state and is turned into null here, so
        // the function is never asked about an empty word.
        QCOMPARE(stateColor(state.isEmpty() ? std::nullopt : std::optional<QString>(state), c), expected);
    }

    // Stored replies of the last week on the profile and the engine's /metrics, as the dialog shows them.
    void ostrelFiguresOnScreen()
    {
        startServer(Persona::ostrel);
        m_server->setMetrics(kMetrics);
        const QString chat = addChat(m_profile);
        // The same profile with another model. Its reply is counted as well, because the figures
        // cover the profile and not just the open conversation.
        const QString otherChat = addChat(m_profile, QStringLiteral("other-model"));
        addReplies(chat, {{60, 20.0, 900, 4000, 1000, 200, 0}, {3600, std::nullopt, 1100, 6000, 500, 100, 0}});
        addReplies(otherChat, {{120, 30.0, std::nullopt, std::nullopt, 4, 1300, 1500}});
        // Three replies that must not count. Their figures are far from the others, so letting
        // even one in would visibly change the averages, the sums and the number of replies in the
        // group title.
        addReplies(chat, {{8 * 86400, 99.0, 1, 1, 100000, 100000, 0},                               // older than a week
                          {30, 99.0, 1, 1, 100000, 100000, 0, MessageStatus::Error},            // not complete
                          {30, 99.0, 1, 1, 100000, 100000, 0, MessageStatus::Complete, MessageRole::User}});
        // A recent, complete reply on another profile, which must stay out too.
        const QString elsewhere = addChat(addProfile(*m_db, QStringLiteral("Q"), QStringLiteral("http://127.0.0.1:9"),
                                                     QStringLiteral("openAi")));
        addReplies(elsewhere, {{30, 99.0, 1, 1, 100000, 100000, 0}});

        auto *dialog = open(chat);
        QVERIFY(dialog);
        // Checked before any waiting, while the figures are still being worked out.
        QVERIFY(dialog->findChild<QWidget *>(QStringLiteral("spinner")));
        QVERIFY(settled(dialog));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Model & server stats"));
        // The 3 replies are the two in the open conversation and the one in the other.
        QCOMPARE(shownTitles(dialog), (QStringList{QStringLiteral("MODEL"), QStringLiteral("YOUR LAST 7 DAYS (3 REPLIES)"),
                                                   QStringLiteral("SERVER MEMORY"),
                                                   QStringLiteral("SERVER THROUGHPUT (SINCE START)")}));
        // Worked out from the three counted replies and kMetrics. Speed is (20 + 30) / 2, since
        // one reply has none; first token (900 + 1100) / 2 = 1000 ms; duration (4000 + 6000) / 2 =
        // 5000 ms. The prompt sum is 1000 + 500 + 4 = 1504 and the completion sum 200 + 100 + 1300
        // = 1600, with 1500 thinking. Decode speed 41.25 is shown as 41.3.
        const Rows expected{
            {QStringLiteral("Model"), QStringLiteral("ostrel-qwen")},
            {QStringLiteral("Context window"), QStringLiteral("33k tokens")},
            {QStringLiteral("Average speed"), QStringLiteral("25.0 tok/s")},
            {QStringLiteral("Time to first token"), QStringLiteral("1.0 s")},
            {QStringLiteral("Reply duration"), QStringLiteral("5.0 s")},
            {QStringLiteral("Prompt tokens"), QStringLiteral("1.5k")},
            {QStringLiteral("Completion tokens"), QStringLiteral("1.6k (1.5k thinking)")},
            {QStringLiteral("In use"), QStringLiteral("8.0 GB of 16.0 GB")},
            {QStringLiteral("Peak"), QStringLiteral("10.0 GB")},
            {QStringLiteral("KV cache"), QStringLiteral("0.5 GB · 17 pages cached, 3 active")},
            {QStringLiteral("Memory pressure"), QStringLiteral("normal")},
            {QStringLiteral("Thermal"), QStringLiteral("serious")},
            {QStringLiteral("Decode speed"), QStringLiteral("41.3 tok/s")},
            {QStringLiteral("Prefill speed"), QStringLiteral("813 tok/s")},
            {QStringLiteral("Prefix cache"), QStringLiteral("12 hits · 75% of prompt tokens reused")},
            {QStringLiteral("Speculative decode"), QStringLiteral("75% of drafts accepted")},
            {QStringLiteral("Requests"), QStringLiteral("40 done · 2 failed · 0 cancelled · 0 queued")},
        };
        // Compares the whole list, so an extra row, a missing one or a changed order fails as
        // well.
        QCOMPARE(shownRows(dialog), expected);
        QVERIFY(!dialog->findChild<QLabel *>(QStringLiteral("notice")));
        // Maps a row's label to the colour of its dot, taken from one pixel of the painted widget,
        // so this tests what is drawn and not just what was chosen.
        QMap<QString, QColor> dots;
        for (QWidget *dot : dialog->findChildren<QWidget *>(QStringLiteral("stateDot")))
            dots.insert(dot->property("kvRow").toString(), dot->grab().toImage().pixelColor(4, 4));
        QCOMPARE(dots.value(QStringLiteral("Memory pressure")), KvTheme::kv().ok);
        QCOMPARE(dots.value(QStringLiteral("Thermal")), KvTheme::kv().danger);
        // Opening the dialog costs one request. The later counts go up by one for each refresh,
        // which would fail if the dialog also polled on its own.
        QCOMPARE(m_server->http().requests(QStringLiteral("GET"), QStringLiteral("/metrics")).size(), 1);

        // Refresh computes again; nothing polls in between.
        m_server->setMetrics("ostrel_memory_current_bytes 4294967296\nostrel_thermal_state{state=\"fair\"} 1\n");
        auto *refresh = dialog->findChild<QWidget *>(QStringLiteral("refresh"));
        QCOMPARE(refresh->toolTip(), QStringLiteral("Refresh"));
        QTest::mouseClick(refresh, Qt::LeftButton);
        // The new body has no limit, so the "of 16.0 GB" part must go too: old figures are
        // replaced, not merged. 4294967296 bytes is 4 × 1024³.
        QTRY_COMPARE(valueOf(shownRows(dialog), QStringLiteral("In use")), QStringLiteral("4.0 GB"));
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Thermal")), QStringLiteral("fair"));
        QCOMPARE(m_server->http().requests(QStringLiteral("GET"), QStringLiteral("/metrics")).size(), 2);

        // The dialog opens on Close; Tab reaches Refresh, and Space presses it.
        auto *close = dialog->findChild<QPushButton *>(QStringLiteral("close"));
        QCOMPARE(m_window->focusWidget(), close);
        QTest::keyClick(close, Qt::Key_Tab);
        QTRY_COMPARE(m_window->focusWidget(), refresh);
        // A third amount, so that the change on screen can only come from the key press.
        m_server->setMetrics("ostrel_memory_current_bytes 2147483648\n");
        QTest::keyClick(refresh, Qt::Key_Space);
        QTRY_COMPARE(valueOf(shownRows(dialog), QStringLiteral("In use")), QStringLiteral("2.0 GB"));
        QCOMPARE(m_server->http().requests(QStringLiteral("GET"), QStringLiteral("/metrics")).size(), 3);

        // Close ends the dialog and drops its figures.
        const QString key = dialog->key();
        // The dialog's key was read before this click, because the dialog may no longer exist once
        // it has closed.
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("close")), Qt::LeftButton);
        QTRY_COMPARE(DialogHost::of(m_window.get())->openCount(), 0);
        // The figures live in a provider entry under the dialog's key. The entry may go a little
        // later than the card, so this polls.
        QTRY_VERIFY(!m_data->scope().container().contains(modelStatsProvider(key)));
    }

    // What stands in place of the server groups when there are no figures.
    void serverNotices_data()
    {
        // Stored as a plain int, which needs no meta-type declaration, and cast back in
        // serverNotices().
        QTest::addColumn<int>("persona");
        QTest::addColumn<QString>("metrics"); // "status:<n>", "never", or a body
        QTest::addColumn<QString>("notice");
        QTest::newRow("generic server") << int(Persona::openAi) << "" << "This server does not publish metrics.";
        QTest::newRow("llama.cpp router") << int(Persona::llamaCpp) << "" << "This server does not publish metrics.";
        // A refusal reads the same as a server that has no metrics at all; the user sees no status
        // code.
        QTest::newRow("metrics refused") << int(Persona::ostrel) << "status:404" << "This server does not publish metrics.";
        QTest::newRow("metrics time out") << int(Persona::ostrel) << "never"
                                          << "Timed out waiting for 127.0.0.1. The server may be busy or asleep.";
        // The notice names both the metric and the text that could not be read as a number.
        QTest::newRow("malformed value") << int(Persona::ostrel) << "ostrel_memory_current_bytes 1.2.3\n"
                                         << "Invalid number \"1.2.3\" for ostrel_memory_current_bytes";
    }

    void serverNotices()
    {
        QFETCH(int, persona);
        QFETCH(QString, metrics);
        QFETCH(QString, notice);
        // The server has to exist before its /metrics answer can be overridden below. An empty
        // metrics column leaves the persona's own answer in place.
        startServer(Persona(persona));
        if (metrics == QLatin1String("never"))
            m_server->http().on(QStringLiteral("GET"), QStringLiteral("/metrics")).reply(FakeReply::never());
        else if (metrics.startsWith(QLatin1String("status:")))
            m_server->http().on(QStringLiteral("GET"), QStringLiteral("/metrics"))
                .reply(FakeReply::error(metrics.mid(7).toInt(), QStringLiteral("no")));
        else if (!metrics.isEmpty())
            m_server->setMetrics(metrics.toUtf8());
        // The conversation names its own model, so the dialog shows that name. The context window
        // is expected to be a dash, as no size is known for it.
        const QString chat = addChat(m_profile, QStringLiteral("chosen-model"));
        addReplies(chat, {{10, 12.0, 100, 1000, 10, 10, 0}});

        auto *dialog = open(chat);
        QVERIFY(dialog && settled(dialog));
        // Only the model group and the reply group are left. The figures from the store must
        // survive whatever went wrong with the server, which the average speed below confirms.
        QCOMPARE(shownTitles(dialog).size(), 2);
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Model")), QStringLiteral("chosen-model"));
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Context window")), QStringLiteral("–"));
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Average speed")), QStringLiteral("12.0 tok/s"));
        auto *line = dialog->findChild<QLabel *>(QStringLiteral("notice"));
        QVERIFY(line);
        QCOMPARE(line->text(), notice);
    }

    // A profile without a client: no server list, no adapter, no notice from the server.
    void profileWithoutClient()
    {
        // This conversation is never stored. It is handed straight to the dialog, so open(), which
        // reads its row from the database, cannot be used here.
        Conversation chat;
        chat.id = newId();
        chat.profileId = newId(); // no such profile
        (void)showModelStats(m_window->centralWidget(), chat);
        auto *dialog = qobject_cast<ModelStatsDialog *>(DialogHost::of(m_window.get())->topCard());
        QVERIFY(dialog && settled(dialog));
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Model")), QStringLiteral("(server default)"));
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Context window")), QStringLiteral("–"));
        // The reply group is shown even with nothing to count.
        QCOMPARE(shownTitles(dialog).at(1), QStringLiteral("YOUR LAST 7 DAYS (0 REPLIES)"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("notice"))->text(), QStringLiteral("No server metrics."));
    }

    // An unreachable server: an empty model list and the connection failure in the notice.
    void serverGone()
    {
        startServer(Persona::ostrel);
        const QString chat = addChat(m_profile);
        // The profile keeps the old address, so the dialog tries it and fails to connect.
        // cleanup() copes with the missing server.
        m_server.reset(); // nothing listens on that port any more
        auto *dialog = open(chat);
        QVERIFY(dialog && settled(dialog));
        // With no list from the server and no model in the conversation there is no name to show,
        // so the placeholder appears.
        QCOMPARE(valueOf(shownRows(dialog), QStringLiteral("Model")), QStringLiteral("(server default)"));
        const QString notice = dialog->findChild<QLabel *>(QStringLiteral("notice"))->text();
        // Only the start of the text is fixed; the whole notice is printed if the check fails.
        QVERIFY2(notice.startsWith(QLatin1String("Cannot reach 127.0.0.1")), qPrintable(notice));
    }

    // A failing message query fails the whole computation: its text in the error colour.
    void storeFailureShowsTheError()
    {
        startServer(Persona::openAi);
        const QString chat = addChat(m_profile);
        // Read while the store is still whole. The dialog is then opened with this copy, since
        // open() would query the database again.
        const Conversation row = chatRow(chat);
        waitTask(m_db->run([](DbContext &ctx) {
            ctx.connection().exec(QStringLiteral("DROP TABLE attachments"));
            ctx.connection().exec(QStringLiteral("DROP TABLE messages"));
        }));
        (void)showModelStats(m_window->centralWidget(), row);
        auto *dialog = qobject_cast<ModelStatsDialog *>(DialogHost::of(m_window.get())->topCard());
        QVERIFY(dialog && settled(dialog));
        auto *error = dialog->findChild<QLabel *>(QStringLiteral("error"));
        // The text shown has to name the missing table, so the cause reaches the user and is not
        // replaced by a general message.
        QVERIFY2(error->text().contains(QLatin1String("messages")), qPrintable(error->text()));
        QVERIFY(error->isVisible());
        QCOMPARE(error->palette().color(QPalette::WindowText), KvTheme::kv().danger);
        // No rows at all, unlike a server failure, which leaves the model and reply groups
        // standing.
        QVERIFY(dialog->findChildren<QLabel *>(QStringLiteral("rowValue")).isEmpty());
    }

    void screenshots()
    {
        startServer(Persona::ostrel);
        m_server->setMetrics(kMetrics);
        const QString chat = addChat(m_profile);
        addReplies(chat, {{60, 38.4, 640, 5200, 12400, 830, 1500}, {600, 41.0, 420, 3100, 9000, 410, 0}});
        shoot(QStringLiteral("model_stats_dark"), Brightness::Dark, chat);
        shoot(QStringLiteral("model_stats_light"), Brightness::Light, chat);
        // Replaces the metrics answer set above, so it has to come after the two pictures that
        // show the server groups.
        m_server->http().on(QStringLiteral("GET"), QStringLiteral("/metrics")).reply(FakeReply::error(404, "no"));
        shoot(QStringLiteral("model_stats_no_metrics_dark"), Brightness::Dark, chat);
    }
};

// Supplies main() with a QApplication. The moc output is included below because the test class is
// defined in this source file.
QTEST_MAIN(TestModelStats)
#include "tst_model_stats_gui.moc"
