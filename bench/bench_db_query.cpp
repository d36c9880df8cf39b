// db_query against the real PostgreSQL that scripts/test-env.sh starts: a statement with its own
// LIMIT 1000000 over a 1,000,000-row table, asked for 50 rows, beside libpq reading the same
// statement whole. peak_MB is how far the process's peak resident memory rose during the run.
// BM_MariaDbCutShort: 1,000,000 MariaDB rows asked for 5, each call on a fresh session (a cut-short
// session is not reused), the rest of the answer dropped unread.
#include "core/platform/secret_store.h"
#include "tools/db/db_pool.h"
#include "tools/db/db_tools.h"
#include "tools/db/postgres_driver.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>

#include <libpq-fe.h>

namespace {

// Measures what a small row limit saves when the statement itself would return a huge answer. The
// PostgreSQL runs share a table that prepare() fills once per process; one goes through the
// db_query tool and its pool, the other straight through libpq, and both report time and memory
// rise. The MariaDB run needs no table of its own and reports time alone. Server ports come from
// the environment, and a run without its port is skipped with a message.
constexpr int kRows = 1000000;

// An unset or non-numeric variable fails the conversion and gives nullopt, which prepare() turns
// into a skip.
std::optional<int> pgPort()
{
    bool ok = false;
    const int port = qEnvironmentVariable("KV_PG_PORT").toInt(&ok);
    return ok ? std::optional<int>(port) : std::nullopt;
}

kv::DbConnectionConfig benchConfig(int port)
{
    kv::DbConnectionConfig c;
    c.id = QStringLiteral("bench");
    c.name = QStringLiteral("bench");
    c.driver = QStringLiteral("postgres");
    c.port = port;
    c.database = QStringLiteral("kvtest");
    c.user = QStringLiteral("kv");
    return c;
}

// The peak resident size is reset before each run, so the counter shows that run's own rise.
qint64 residentKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // For a line such as "VmRSS:   51234 kB", dropping the field name, trimming and taking the
    // first word leaves 51234. A field that is not found gives 0.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// The id condition sets how many rows match. The LIMIT is never below that number, so it cuts
// nothing and the tool's own limit has to.
QString statementFor(int tableRows)
{
    return QStringLiteral("SELECT * FROM kv_bench WHERE id <= %1 LIMIT 1000000").arg(tableRows);
}

bool prepared = false;

bool prepare(benchmark::State &state)
{
    const auto port = pgPort();
    if (!port) {
        state.SkipWithError("no PostgreSQL here: run it through scripts/run-benchmarks.sh");
        return false;
    }
    if (!prepared) {
        // The table is dropped and rebuilt, so one left by an earlier process cannot affect the
        // figures.
        auto driver = kv::PostgresDriver::open(benchConfig(*port), QStringLiteral("kvpw"));
        (void)driver->execute(QStringLiteral("DROP TABLE IF EXISTS kv_bench"));
        (void)driver->execute(QStringLiteral("CREATE TABLE kv_bench (id INT PRIMARY KEY, name TEXT, note TEXT)"));
        (void)driver->execute(QStringLiteral("INSERT INTO kv_bench SELECT g, 'row ' || g, md5(g::text) "
                                             "FROM generate_series(1, %1) g").arg(kRows));
        (void)driver->execute(QStringLiteral("ANALYZE kv_bench"));
        // The driver above is handed the password directly, but the tool gets only a SecretStore,
        // so the password is stored under the same id that benchConfig() sets.
        QCoro::waitFor(kv::SecretStore().write(kv::DbKeys::password(QStringLiteral("bench")), QStringLiteral("kvpw")));
        prepared = true;
    }
    return true;
}

void BM_DbQueryLimit50(benchmark::State &state)
{
    if (!prepare(state))
        return;
    const int tableRows = int(state.range(0));
    // Declared before the access object, which keeps a plain pointer to it, so the pool is
    // destroyed after it.
    kv::DbPool pool;
    const auto access = std::make_shared<const kv::DbAccess>(QList<kv::DbConnectionConfig>{benchConfig(*pgPort())},
                                                             std::make_shared<kv::SecretStore>(), &pool, std::nullopt,
                                                             false);
    const auto tool = kv::dbTools(access, true).front();
    const kv::ToolArgs args{{"sql", statementFor(tableRows).toStdString()}, {"limit", 50}};
    (void)QCoro::waitFor(tool->execute(args, kv::ToolContext{})); // connects once, outside the timing
    // Read after the warm-up call, so the connection's memory belongs to the base. A base of 60000
    // kB and a peak of 61024 kB report 1.0 MB.
    const qint64 base = residentKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        const kv::ToolResult result = QCoro::waitFor(tool->execute(args, kv::ToolContext{}));
        if (!result.content.contains(QLatin1String("50 rows")))
            state.SkipWithError(result.content.left(200).toStdString().c_str());
    }
    state.counters["peak_MB"] = double(residentKb("VmHWM:") - base) / 1024.0;
    QCoro::waitFor(pool.closeAll());
}
// Two sizes show whether time and memory grow with the matching rows although 50 are asked for
// each time.
BENCHMARK(BM_DbQueryLimit50)->Arg(100000)->Arg(kRows)->Unit(benchmark::kMillisecond);

void BM_LibpqWholeResult(benchmark::State &state)
{
    if (!prepare(state))
        return;
    const int tableRows = int(state.range(0));
    const QByteArray conninfo = QStringLiteral("host=127.0.0.1 port=%1 dbname=kvtest user=kv password=kvpw")
                                    .arg(*pgPort())
                                    .toUtf8();
    PGconn *conn = PQconnectdb(conninfo.constData());
    const QByteArray sql = statementFor(tableRows).toUtf8();
    const qint64 base = residentKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        // PQexec collects the complete result in client memory before it returns, which is the
        // cost being compared. Without PQclear the results would pile up over the iterations and
        // inflate the peak.
        PGresult *res = PQexec(conn, sql.constData());
        benchmark::DoNotOptimize(PQntuples(res));
        PQclear(res);
    }
    state.counters["peak_MB"] = double(residentKb("VmHWM:") - base) / 1024.0;
    PQfinish(conn);
}
BENCHMARK(BM_LibpqWholeResult)->Arg(100000)->Arg(kRows)->Unit(benchmark::kMillisecond);

void BM_MariaDbCutShort(benchmark::State &state)
{
    bool ok = false;
    const int port = qEnvironmentVariable("KV_MARIADB_PORT").toInt(&ok);
    if (!ok) {
        state.SkipWithError("no MariaDB here: run it through scripts/run-benchmarks.sh");
        return;
    }
    kv::DbConnectionConfig config = benchConfig(port);
    // An id of its own keeps this password entry apart from the PostgreSQL one.
    config.id = QStringLiteral("bench-mariadb");
    config.driver = QStringLiteral("mysql");
    QCoro::waitFor(kv::SecretStore().write(kv::DbKeys::password(config.id), QStringLiteral("kvpw")));
    kv::DbPool pool;
    const auto access = std::make_shared<const kv::DbAccess>(QList<kv::DbConnectionConfig>{config},
                                                             std::make_shared<kv::SecretStore>(), &pool, std::nullopt,
                                                             false);
    const auto tool = kv::dbTools(access, true).front();
    // seq_1_to_1000000 is a virtual table of MariaDB's Sequence engine, so there is nothing to
    // create or fill first.
    const kv::ToolArgs args{{"sql", "SELECT seq FROM seq_1_to_1000000 LIMIT 1000000"}, {"limit", 5}};
    // There is no warm-up call: connecting is part of each call here, so it belongs in the timing.
    for (auto _ : state) {
        const kv::ToolResult result = QCoro::waitFor(tool->execute(args, kv::ToolContext{}));
        // The marker shows that the answer really was cut short; otherwise the start of the tool's
        // reply becomes the error message.
        if (!result.content.contains(QLatin1String("(cut at 5)")))
            state.SkipWithError(result.content.left(200).toStdString().c_str());
    }
    QCoro::waitFor(pool.closeAll());
}
BENCHMARK(BM_MariaDbCutShort)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
