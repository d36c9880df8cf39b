/*
 * Checks how a tool call is shown in a chat, first as plain data and then as a widget.
 * ToolCallTileData combines the call, its optional result row and two flags, streaming and
 * dispatching, and works out summary, state, badges and figures from them; the table tests need no
 * window for that. The later tests show real tiles, click them and watch the action callbacks and
 * the state map that carries expansion from one tile to the next. The theme is shared by all
 * tests, so a test that changes it has to put it back.
 */
#include "features/chat/tool_call_summary.h"
#include "features/chat/tool_call_tile.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace kv;

namespace {

// The default id is the one toolRow() answers to, so a call and a row made with these helpers
// belong together.
ToolCall call(QString name, QString arguments, QString id = QStringLiteral("call_1"))
{
    return ToolCall{id, name, arguments};
}

// A stored tool row as the chat controller writes it.
Message toolRow(QString content, QString status, std::optional<ToolMeta> meta)
{
    Message m;
    m.id = QStringLiteral("t1");
    m.conversationId = QStringLiteral("c1");
    m.role = QStringLiteral("tool");
    m.toolCallId = QStringLiteral("call_1");
    m.content = content;
    m.status = status;
    // Without meta the field stays unset, which is a different case from meta that is present but
    // cannot be parsed.
    if (meta)
        m.toolMetaJson = QString::fromStdString(meta->toJson().dump());
    return m;
}

// The flags and the log path default to a plain, finished run. An exit code or duration of nullopt
// means that it is not known, as for a tool that starts no process.
ToolMeta meta(std::optional<int> exit, std::optional<qint64> ms, bool truncated = false, bool timedOut = false,
              bool cancelled = false, std::optional<QString> log = std::nullopt)
{
    ToolMeta m;
    m.exitCode = exit;
    m.durationMs = ms;
    m.truncated = truncated;
    m.timedOut = timedOut;
    m.cancelled = cancelled;
    m.logPath = log;
    return m;
}

} // namespace

class TestToolCallTile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Dark is the starting theme for all tests and has to be set before the first tile is built.
    void initTestCase() { applyKvTheme(kvThemeData(Brightness::Dark)); }

    void summaries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("summary");
        QTest::newRow("search") << "web_search" << "{\"query\":\"qt 6\"}" << "Searched for \"qt 6\"";
        // A tool without a phrase of its own is shown as a function with the names of its
        // arguments; the values are left out.
        QTest::newRow("unknown tool") << "lint" << "{\"files\":[\"a\"],\"fix\":true}" << "lint(files, fix)";
        QTest::newRow("unknown blank") << "lint" << "" << "lint()";
        // Arguments that cannot be parsed count as none, so the tile still has a heading. This
        // also covers a call whose arguments are still being streamed.
        QTest::newRow("invalid json") << "lint" << "{oops" << "lint()";
        QTest::newRow("git commit") << "git" << "{\"action\":\"commit\",\"message\":\"wip\"}" << "git commit \"wip\"";
        QTest::newRow("git checkout") << "git" << "{\"action\":\"checkout\",\"ref\":\"main\"}" << "git checkout main";
        // The doubled backslashes keep the escapes for the JSON parser, which turns them into a
        // real newline and tab. Each run of white space then shrinks to one space, so that the
        // query fits on a single line.
        QTest::newRow("db_query lines") << "db_query" << "{\"sql\":\"SELECT *\\n  FROM t\\tWHERE x\"}"
                                        << "Query: SELECT * FROM t WHERE x";
        QTest::newRow("create without name") << "create_file" << "{}" << "Created a file";
        QTest::newRow("list in path") << "list_files" << "{\"path\":\"src\"}" << "Listed files in src";
        QTest::newRow("list") << "list_files" << "{}" << "Listed files";
        QTest::newRow("tests") << "run_tests" << "{\"filter\":\"a\",\"failed_only\":true}"
                               << "Ran tests for \"a\" (failed only)";
        QTest::newRow("docker") << "docker" << "{\"action\":\"exec\",\"container\":\"web\",\"cmd\":\"ls\"}"
                                << "docker exec web \"ls\"";
        QTest::newRow("schema") << "db_schema" << "{}" << "Listed tables";
        QTest::newRow("note") << "notes_read" << "{\"topic\":\"plans\"}" << "Read note plans";
        // A number where text is expected is shown as its digits and not treated as missing.
        QTest::newRow("number") << "read_file" << "{\"path\":12}" << "Read 12";
        QTest::newRow("command") << "run_command" << "{\"command\":\"make\"}" << "$ make";
    }

    void summaries()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        QFETCH(QString, summary);
        // No row and both flags off: the summary is taken from the call alone.
        ToolCallTileData d{call(name, arguments), std::nullopt, false, false};
        QCOMPARE(d.summary(), summary);
    }

    // The values lie on both sides of each change of format. The same number is read once as
    // milliseconds and once as a count of characters.
    void figures_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("size");
        QTest::newRow("999") << qint64(999) << "999ms" << "999 chars";
        QTest::newRow("1000") << qint64(1000) << "1.0s" << "1.0k chars";
        // Still below ten seconds, so one decimal is kept, and 9.999 rounds to 10.0. One
        // millisecond more and the duration is in whole seconds, "10s", while the size keeps its
        // decimal at any of these values.
        QTest::newRow("9999") << qint64(9999) << "10.0s" << "10.0k chars";
        QTest::newRow("10000") << qint64(10000) << "10s" << "10.0k chars";
        QTest::newRow("48200") << qint64(48200) << "48s" << "48.2k chars";
    }

    void figures()
    {
        QFETCH(qint64, value);
        QFETCH(QString, duration);
        QFETCH(QString, size);
        QCOMPARE(toolCallDuration(value), duration);
        QCOMPARE(toolCallSize(value), size);
    }

    void statesFromRows_data()
    {
        QTest::addColumn<bool>("hasRow");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("metaJson"); // "" none, "bad" invalid
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("dispatching");
        // The state travels through the table as a number, with a cast on either side.
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("cancellable");
        QTest::addColumn<QStringList>("badges");
        QTest::addColumn<QStringList>("figures");
        using S = ToolCallTileData::State;
        // Every flag is set and the exit code is not zero, so this one row brings out all the
        // badges and fixes their order.
        const QString exit1 = QString::fromStdString(meta(1, 2500, true, true, true).toJson().dump());
        const QString exit0 = QString::fromStdString(meta(0, 850).toJson().dump());
        // Without a result row, streaming decides between running and not run. Cancel needs more:
        // the call must also have been dispatched, as the next row shows.
        QTest::newRow("running") << false << "" << "" << true << false << int(S::running) << false << QStringList{}
                                 << QStringList{};
        QTest::newRow("running, dispatched") << false << "" << "" << true << true << int(S::running) << true
                                             << QStringList{} << QStringList{};
        // The dispatched flag has no effect once streaming has ended; a call left without a row
        // then counts as not run and cannot be cancelled.
        QTest::newRow("not run") << false << "" << "" << false << true << int(S::notRun) << false << QStringList{}
                                 << QStringList{"not run"};
        // A result row outweighs the streaming flag: this call is done although the reply around
        // it is still going on. Exit code 0 earns no badge.
        QTest::newRow("done, exit 0") << true << "complete" << exit0 << true << false << int(S::done) << false
                                      << QStringList{} << QStringList{"850ms", "2 chars"};
        QTest::newRow("failed, every badge") << true << "error" << exit1 << false << false << int(S::failed) << false
                                             << QStringList{"truncated", "timeout", "cancelled", "exit 1"}
                                             << QStringList{"2.5s", "2 chars"};
        // Unreadable meta costs the tile its duration and badges, but the size is taken from the
        // content, so "2 chars" for "ok" remains.
        QTest::newRow("invalid meta") << true << "complete" << "bad" << false << false << int(S::done) << false
                                      << QStringList{} << QStringList{"2 chars"};
    }

    void statesFromRows()
    {
        QFETCH(bool, hasRow);
        QFETCH(QString, status);
        QFETCH(QString, metaJson);
        QFETCH(bool, streaming);
        QFETCH(bool, dispatching);
        QFETCH(int, state);
        QFETCH(bool, cancellable);
        QFETCH(QStringList, badges);
        QFETCH(QStringList, figures);
        ToolCallTileData d{call(QStringLiteral("run_command"), "{\"command\":\"make\"}"), std::nullopt, streaming,
                           dispatching};
        if (hasRow) {
            Message row = toolRow(QStringLiteral("ok"), status, std::nullopt);
            // An empty string leaves the meta unset and "bad" becomes broken JSON; any other text
            // is used as it is.
            if (!metaJson.isEmpty())
                row.toolMetaJson = metaJson == QLatin1String("bad") ? QStringLiteral("{nope") : metaJson;
            d.result = row;
        }
        QCOMPARE(int(d.state()), state);
        QCOMPARE(d.cancellable(), cancellable);
        // Only the text of each badge is compared, not the second value of the pair.
        QStringList got;
        for (const auto &b : d.badges())
            got << b.first;
        QCOMPARE(got, badges);
        QCOMPARE(d.figures(), figures);
    }

    void headerClicksExpandAndCancel()
    {
        QStringList cancelled;
        ToolCallTileActions actions;
        actions.cancel = [&](const QString &id) { cancelled << id; };
        // Belongs to the test and not to the tile, so it can outlive one tile and be handed to the
        // next.
        QVariantMap state;
        // Streaming and dispatched without a row is the one combination in which Cancel is
        // offered.
        ToolCallTileData d{call(QStringLiteral("run_command"), "{\"command\":\"make all\"}"), std::nullopt, true, true};
        ToolCallTile tile(d, actions, &state);
        tile.resize(640, tile.heightAtWidth(640));
        tile.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tile));
        // Collapsed, the tile is its header plus 6 pixels.
        QCOMPARE(tile.height(), ToolCallTile::kHeaderHeight + 6);

        QVERIFY(!tile.cancelRect().isNull());
        QTest::mouseClick(&tile, Qt::LeftButton, {}, tile.cancelRect().center());
        QCOMPARE(cancelled, QStringList{"call_1"});
        // The Cancel area lies inside the header, so its click must be used up there and not also
        // open the tile.
        QVERIFY(!tile.isExpanded());

        // A point in the header away from Cancel, which toggles the tile.
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(100, 10));
        QVERIFY(tile.isExpanded());
        // The change is written to the map at once, and that is where a later tile picks it up.
        QVERIFY(state.value("expanded").toBool());
        QVERIFY(tile.heightAtWidth(640) > ToolCallTile::kHeaderHeight + 40);
        auto *input = tile.findChild<QPlainTextEdit *>(QStringLiteral("input"));
        // The arguments are shown as indented JSON and not in the compact form of the call.
        QCOMPARE(input->toPlainText(), QStringLiteral("{\n  \"command\": \"make all\"\n}"));
        QCOMPARE(tile.findChild<QPlainTextEdit *>(QStringLiteral("result"))->toPlainText(), QString());

        // The reply stops without a row: not run, no Cancel, the text says why.
        d.streaming = false;
        // The dispatched flag is still set here, so it is the end of streaming alone that removes
        // Cancel. The tile is open during the update, and its result text must change in place.
        tile.setData(d);
        QVERIFY(tile.cancelRect().isNull());
        QCOMPARE(tile.findChild<QPlainTextEdit *>(QStringLiteral("result"))->toPlainText(),
                 QStringLiteral("Not run: the chat stopped before this call could execute."));

        // A recycled tile for the same key opens expanded.
        ToolCallTile again(d, actions, &state);
        QVERIFY(again.isExpanded());
    }

    void logLinksAndScreenshots()
    {
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            // Set before the widgets are made, so that each round builds and draws its tiles in
            // one theme.
            applyKvTheme(kvThemeData(b));
            QStringList opened;
            ToolCallTileActions actions;
            actions.openPath = [&](const QString &p) { opened << "open " + p; };
            actions.revealPath = [&](const QString &p) { opened << "reveal " + p; };
            QWidget column;
            // A bare widget would be drawn in the system's window colour; filling it with the
            // theme's background makes the picture look like the chat.
            column.setAutoFillBackground(true);
            QPalette pal = column.palette();
            pal.setColor(QPalette::Window, KvTheme::kv().bg);
            column.setPalette(pal);
            auto *layout = new QVBoxLayout(&column);
            layout->setSpacing(0);
            // One map for each tile, so that opening the failed one does not open the others.
            QVariantMap s1, s2, s3, s4;
            auto *running = new ToolCallTile({call("web_search", "{\"query\":\"qt layouts\"}"), std::nullopt, true, true},
                                             actions, &s1);
            // The only tile with a log path. Exit code 2, a cut output and 12400 ms also put
            // badges and a duration in whole seconds into the picture.
            auto *failed = new ToolCallTile(
                {call("run_command", "{\"command\":\"make test\"}"),
                 toolRow("FAILED 3 tests", "error", meta(2, 12400, true, false, false, QStringLiteral("/tmp/x.log"))),
                 false, false},
                actions, &s2);
            auto *agent = new ToolCallTile({call("spawn_agent", "{\"task\":\"review the patch\"}"),
                                            toolRow("done", "complete", meta(std::nullopt, 850)), false, false},
                                           actions, &s3);
            auto *notRun = new ToolCallTile({call("git", "{\"action\":\"commit\",\"message\":\"wip\"}"), std::nullopt,
                                             false, false},
                                            actions, &s4);
            // The links to the log are in the body, so the tile has to be open before they can be
            // seen and clicked.
            failed->setExpanded(true);
            for (ToolCallTile *t : {running, failed, agent, notRun}) {
                t->setFixedHeight(t->heightAtWidth(680));
                layout->addWidget(t);
            }
            column.resize(700, 420);
            column.show();
            QVERIFY(QTest::qWaitForWindowExposed(&column));
            // The first heights were worked out for a guessed width of 680. Once the window is
            // shown the layout has set the real width, and the text may wrap differently, so the
            // heights are worked out again.
            for (ToolCallTile *t : {running, failed, agent, notRun})
                t->setFixedHeight(t->heightAtWidth(t->width()));
            // Gives the layout time to move the tiles to their new places; the clicks below need
            // the final positions.
            QTest::qWait(30);
            auto *open = failed->findChild<QWidget *>(QStringLiteral("open"));
            QVERIFY(open && open->isVisible());
            QTest::mouseClick(open, Qt::LeftButton);
            QTest::mouseClick(failed->findChild<QWidget *>(QStringLiteral("reveal")), Qt::LeftButton);
            // Both actions get the path from the row's meta, and each click fires exactly one of
            // them.
            QCOMPARE(opened, (QStringList{"open /tmp/x.log", "reveal /tmp/x.log"}));
            // A finished spawn_agent call offers a way to the agent's transcript.
            QVERIFY(!agent->transcriptRect().isNull());
            // The pictures go to a folder next to the one that holds the test program. They are
            // for looking at: nothing compares them, and a failed save does not fail the test.
            const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
            QDir().mkpath(dir);
            column.grab().save(dir + (b == Brightness::Dark ? "/tool_call_tiles_dark.png" : "/tool_call_tiles_light.png"));
        }
        // The loop ends in the light theme, so the dark one is restored for whatever runs next.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }
};

// Widgets need a full application object, so this test uses the main function that creates one.
QTEST_MAIN(TestToolCallTile)
#include "tst_tool_call_tile_gui.moc"
