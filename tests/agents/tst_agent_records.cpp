// The agents' plain records: setting and pool readers, the pool encoder, placement, live counts
// and the cancel token.
#include "agents/agent_pool.h"
#include "agents/agent_records.h"
#include "agents/agent_settings.h"

#include <QTest>

using namespace kv;

namespace {

// Flattens the settings into one line, so a data row can state its whole expectation as text and a
// failure shows all four values. A missing model prints as "-".
QString describe(const AgentSettings &s)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(s.maxConcurrent)
        .arg(s.maxSteps)
        .arg(s.model.value_or(QStringLiteral("-")), s.agentEffort);
}

// Prints the entries as profile:limit in list order, so the comparison covers the order as well;
// an empty pool gives empty text.
QString describe(const QList<PoolEntry> &entries)
{
    QStringList out;
    for (const PoolEntry &e : entries)
        out << QStringLiteral("%1:%2").arg(e.profile).arg(e.limit);
    return out.join(QLatin1Char(' '));
}

} // namespace

// Checks the value types beneath the agent manager without a database or server. Settings go in as
// plain text maps, and time is passed in as an argument, so nothing here has to wait.
class TestAgentRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settings_data()
    {
        QTest::addColumn<SettingsMap>("map");
        QTest::addColumn<QString>("expected"); // maxConcurrent maxSteps model effort
        // Builds the map from plain literals to keep each row on one line.
        const auto m = [](std::initializer_list<std::pair<const char *, const char *>> pairs) {
            SettingsMap map;
            for (const auto &[k, v] : pairs)
                map.insert(QString::fromLatin1(k), QString::fromLatin1(v));
            return map;
        };
        // With nothing set, two runs at once, 15 steps, no model and low effort apply. The other
        // rows change one key each and so show that the rest keep these values.
        QTest::newRow("defaults") << SettingsMap() << "2 15 - low";
        QTest::newRow("concurrency 0 → 1") << m({{"agents.maxConcurrent", "0"}}) << "1 15 - low";
        // Numbers out of range are pulled to the nearest bound, here 1 and 8, whereas text that is
        // not a number gives the default of 2.
        QTest::newRow("concurrency 12 → 8") << m({{"agents.maxConcurrent", "12"}}) << "8 15 - low";
        QTest::newRow("concurrency abc → default") << m({{"agents.maxConcurrent", "abc"}}) << "2 15 - low";
        QTest::newRow("steps 250 → 100") << m({{"agents.maxSteps", "250"}}) << "2 100 - low";
        QTest::newRow("blank model is none") << m({{"agents.model", "   "}}) << "2 15 - low";
        QTest::newRow("model trimmed") << m({{"agents.model", " m1 "}}) << "2 15 m1 low";
        // A different case is not recognised, so the effort falls back to low.
        QTest::newRow("effort compared exactly") << m({{"thinking.agentEffort", "High"}}) << "2 15 - low";
        QTest::newRow("effort high") << m({{"thinking.agentEffort", "high"}}) << "2 15 - high";
    }
    void settings()
    {
        QFETCH(SettingsMap, map);
        QFETCH(QString, expected);
        QCOMPARE(describe(AgentSettings::fromMap(map)), expected);
    }

    void pool_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        // Traced: a:3 is taken, the second a is a duplicate, the empty name is skipped, and b has
        // no limit and gets 1.
        QTest::newRow("first wins, empty skipped, limit defaults")
            << R"([{"profile":"a","limit":3},{"profile":"a","limit":5},{"profile":"","limit":2},{"profile":"b"}])"
            << "a:3 b:1";
        // 20 is lowered to 8, and 2.9 loses its fraction and becomes 2, not 3.
        QTest::newRow("limits clamped and truncated") << R"([{"profile":"a","limit":20},{"profile":"b","limit":2.9}])"
                                                      << "a:8 b:2";
        // A null limit counts as absent and gives 1. The number, the profile that is not text and
        // the entry without a profile are dropped one by one, and the rest survives.
        QTest::newRow("null limit, odd items skipped")
            << R"([{"profile":"a","limit":null},7,{"profile":3},{"limit":2}])" << "a:1";
        // Unlike a null, a limit of the wrong type discards the whole list, not just its own
        // entry.
        QTest::newRow("string limit empties the pool") << R"([{"profile":"a","limit":"3"}])" << "";
        QTest::newRow("not JSON") << "[{" << "";
        QTest::newRow("not an array") << R"({"profile":"a"})" << "";
    }
    void pool()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(describe(AgentPoolSettings::fromMap({{QStringLiteral("agents.pool"), json}})), expected);
    }

    void encodeClampsAndKeepsKeyOrder()
    {
        // Limits are clamped on writing too: 0 is stored as 1 and 9 as 8.
        const QString text = AgentPoolSettings::encode({{QStringLiteral("a"), 0}, {QStringLiteral("b"), 4}, {QStringLiteral("c"), 9}});
        QCOMPARE(text, QStringLiteral(R"([{"profile":"a","limit":1},{"profile":"b","limit":4},{"profile":"c","limit":8}])"));
        // Reading the text back gives the same clamped entries in the same order.
        QCOMPARE(describe(AgentPoolSettings::fromMap({{QStringLiteral("agents.pool"), text}})), QStringLiteral("a:1 b:4 c:8"));
    }

    void pickPlacesOwnThenPoolInOrder()
    {
        AgentPool pool;
        const QDateTime now = QDateTime::currentDateTime();
        const QList<PoolEntry> entries{{QStringLiteral("own"), 5}, {QStringLiteral("b"), 1}, {QStringLiteral("c"), 2}};
        // The limit for the own profile is the argument 1, not the 5 of its pool entry. After one
        // start it is full, although the entry would allow four more.
        QCOMPARE(pool.pick(QStringLiteral("own"), 1, entries, now), QStringLiteral("own"));
        pool.started(QStringLiteral("own"));
        // The own profile in the pool is never an overflow target.
        QCOMPARE(pool.pick(QStringLiteral("own"), 1, entries, now), QStringLiteral("b"));
        pool.coolDown(QStringLiteral("b"), now.addSecs(120));
        // One second before the end b is still passed over for c; at exactly 120 seconds it is
        // available again, so the end of the rest is not part of it.
        QCOMPARE(pool.pick(QStringLiteral("own"), 1, entries, now.addSecs(119)), QStringLiteral("c"));
        QCOMPARE(pool.pick(QStringLiteral("own"), 1, entries, now.addSecs(120)), QStringLiteral("b"));
        // Now own has 1 of 1, b 1 of 1 and c 2 of 2, so no place is left and pick returns nothing.
        pool.started(QStringLiteral("b"));
        pool.started(QStringLiteral("c"));
        pool.started(QStringLiteral("c"));
        QCOMPARE(pool.pick(QStringLiteral("own"), 1, entries, now), std::nullopt);
        pool.finished(QStringLiteral("c"));
        QCOMPARE(pool.running(QStringLiteral("c")), 1);
        pool.finished(QStringLiteral("c"));
        // A third finish for two starts leaves the count at 0. A negative count would let more
        // runs start than the limit allows.
        pool.finished(QStringLiteral("c"));
        QCOMPARE(pool.running(QStringLiteral("c")), 0);
    }

    void activeCountsRunningAndQueued()
    {
        AgentsState state;
        int n = 0;
        for (const char *status : {"queued", "running", "done", "failed", "cancelled"}) {
            const QString id = QString::number(n++);
            // The lambda copies the current map, adds one run and returns it as the new value, so
            // the earlier entries are carried along in each round.
            state = state.copyWith([&] {
                auto runs = state.runs;
                runs.insert(id, AgentLiveState{id, fromWord<AgentStatus>(QString::fromLatin1(status)), 0, 15, {}, 0, 0, {}});
                return runs;
            }());
        }
        // Of the five states only queued and running count; done, failed and cancelled do not.
        QCOMPARE(state.activeCount(), 2);
        const AgentLiveState live{QStringLiteral("r"), AgentStatus::Running, 1, 5, QStringLiteral("x"), 1, 2,
                                  QStringLiteral("B")};
        // Only the named fields change. A field left out means keep, not clear, so step goes from
        // 1 to 2 while the prompt tokens stay at 1.
        const AgentLiveState next = live.copyWith({.activity = QStringLiteral("y"), .step = 2});
        QCOMPARE(next.server, QStringLiteral("B")); // kept, never cleared
        QCOMPARE(next.activity, QStringLiteral("y"));
        QCOMPARE(next.step, 2);
        QCOMPARE(next.promptTokens, 1);
    }
};

QTEST_GUILESS_MAIN(TestAgentRecords)
#include "tst_agent_records.moc"
