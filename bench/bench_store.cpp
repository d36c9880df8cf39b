// Store speed at the size of a real history (100,000 messages of about 500 characters).
// Prints, in one run, the medians being compared and their ratios.
#include "data/app_database.h"
#include "data/search_index_schema.h"
#include "data/sqlite_connection.h"
#include "data/store_fixtures.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

using namespace kv;

namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesPerConversation = 100;

QTemporaryDir *g_dir = nullptr;
QString g_ours;     // index rows keyed by rowid
QString g_scanning; // the ref_id-scanning triggers
QStringList g_messageIds;
std::map<std::string, std::vector<double>> g_samples; // microseconds per operation

QStringList vocabulary()
{
    static QStringList words;
    if (words.isEmpty()) {
        QRandomGenerator rng(7);
        const QString letters = QStringLiteral("abcdefghijklmnoprstuvwy");
        for (int i = 0; i < 6000; ++i) {
            QString w;
            const int n = 3 + int(rng.bounded(7));
            for (int k = 0; k < n; ++k)
                w += letters[int(rng.bounded(letters.size()))];
            words << w;
        }
        words << QStringLiteral("the") << QStringLiteral("server") << QStringLiteral("model") << QStringLiteral("world");
    }
    return words;
}

QString text(QRandomGenerator &rng, int chars)
{
    const QStringList &words = vocabulary();
    QString s;
    while (s.size() < chars) {
        // A skewed pick: common words come up often, as in real text.
        const double u = rng.generateDouble();
        const int i = int(double(words.size() - 1) * u * u * u);
        s += words[words.size() - 1 - i] + QLatin1Char(' ');
    }
    return s;
}

void buildStores()
{
    g_dir = new QTemporaryDir;
    g_ours = g_dir->filePath(QStringLiteral("ours.sqlite"));
    g_scanning = g_dir->filePath(QStringLiteral("scanning.sqlite"));
    {
        AppDatabase db(g_ours);
        QCoro::waitFor(db.drain());
    }
    QRandomGenerator rng(42);
    SqliteConnection c(g_ours);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    c.exec(QStringLiteral("BEGIN"));
    const QString profile = test::newId();
    const qint64 t0 = 1700000000;
    c.execute(QStringLiteral("INSERT INTO profiles (id, name, base_url, created_at, updated_at) VALUES (?, 'P', 'u', ?, ?)"),
              {profile, t0, t0});
    SqlStatement conv(c, QStringLiteral("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) "
                                        "VALUES (?, ?, ?, ?, ?)"));
    SqlStatement msg(c, QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, created_at, "
                                       "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < kConversations; ++i) {
        const QString cid = test::newId();
        conv.bindAll({cid, profile, text(rng, 30), t0 + i, t0 + i});
        conv.run();
        conv.reset();
        for (int k = 0; k < kMessagesPerConversation; ++k) {
            const QString mid = test::newId();
            g_messageIds << mid;
            msg.bindAll({mid, cid, qint64(k), QString::fromLatin1(k % 2 ? "assistant" : "user"), text(rng, 500),
                         t0 + i, t0 + i});
            msg.run();
            msg.reset();
        }
    }
    c.exec(QStringLiteral("DELETE FROM sync_outbox"));
    c.exec(QStringLiteral("COMMIT"));
    QFile::copy(g_ours, g_scanning);
    SqliteConnection s(g_scanning);
    for (const QString &n : search_index::triggerNames())
        s.exec(QStringLiteral("DROP TRIGGER ") + n);
    for (const QString &st : test::scanningSearchIndexStatements())
        s.exec(st);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One UPDATE per iteration in autocommit, as a streaming flush does. The commit's fsync (tens of
// milliseconds on a busy disk) would hide the statement's own cost, so it is switched off here.
void runUpdates(benchmark::State &state, const QString &path, const QString &sql, bool content, const char *key)
{
    SqliteConnection c(path);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    c.exec(QStringLiteral("PRAGMA synchronous = OFF"));
    SqlStatement st(c, sql);
    QRandomGenerator rng(1);
    auto &samples = g_samples[key];
    for (auto _ : state) {
        state.PauseTiming();
        const QString id = g_messageIds[int(rng.bounded(qsizetype(g_messageIds.size())))];
        const SqlValue value = content ? SqlValue(text(rng, 500)) : SqlValue(QStringLiteral("complete"));
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        st.bindAll({value, id});
        st.run();
        st.reset();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
}

void BM_MessageContentUpdate(benchmark::State &state)
{
    runUpdates(state, g_ours, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"), true, "content update");
}

void BM_MessageStatusUpdate(benchmark::State &state)
{
    runUpdates(state, g_ours, QStringLiteral("UPDATE messages SET status = ? WHERE id = ?"), false, "status-only update");
}

void BM_MessageContentUpdateScanningTriggers(benchmark::State &state)
{
    runUpdates(state, g_scanning, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"), true,
               "content update, ref_id-scanning triggers");
}

} // namespace

BENCHMARK(BM_MessageContentUpdate)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageStatusUpdate)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageContentUpdateScanningTriggers)->Iterations(40)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::fprintf(stderr, "building a store of %d messages...\n", kConversations * kMessagesPerConversation);
    buildStores();
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nmedians at %d messages (synchronous = OFF):\n", kConversations * kMessagesPerConversation);
    for (const auto &[name, v] : g_samples)
        std::printf("  %-45s %10.1f us\n", name.c_str(), median(v));
    const double status = median(g_samples["status-only update"]);
    if (status > 0) {
        std::printf("  content update / status-only update: %.2fx (target <= 3x)\n",
                    median(g_samples["content update"]) / status);
        std::printf("  scanning-trigger content update / status-only update: %.1fx\n",
                    median(g_samples["content update, ref_id-scanning triggers"]) / status);
    }
    benchmark::Shutdown();
    delete g_dir;
    return 0;
}
