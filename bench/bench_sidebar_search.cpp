// The sidebar search at the size of a long history (100,000 messages in 2,000 chats): from a
// changed query (the typing pause skipped) to painted results, beside the store's search alone,
// for "the" (in nearly every message), a common word (about half the messages) and a rare word
// (one message in 311 chats and the titles of 40 others).
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data/sqlite_connection.h"
#include "features/shell/sidebar_search.h"
#include "new_id.h"
#include "ui/theme.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>

using namespace kv;

namespace {

// 2,000 chats of 50 messages make the 100,000 messages. The zephyr counts in fill() depend on
// kChats as well.
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 50;
// The position in this list is both the benchmark argument and the key of the maps below, so the
// ranges registered further down must cover exactly these indexes.
const QStringList kQueries{QStringLiteral("the"), QStringLiteral("model"), QStringLiteral("zephyr")};

std::map<int, std::vector<double>> g_store;   // by query
std::map<int, std::vector<double>> g_painted; // by query
// Number of results from the last store search of that query, or -1 when it delivered no value.
std::map<int, int> g_hits;                    // by query

// Adds whole words until the length is reached, so the result has at least chars characters and
// ends in a space.
QString text(QRandomGenerator &rng, int chars)
{
    static QStringList words;
    if (words.isEmpty()) {
        // The letters lack q, x and z, so no random word can be "zephyr" and the rare word appears
        // only where fill() puts it. The vocabulary has its own seed, which makes it independent
        // of the caller's generator.
        const QString letters = QStringLiteral("abcdefghijklmnoprstuvwy");
        QRandomGenerator w(7);
        for (int i = 0; i < 6000; ++i) {
            QString s;
            for (int k = 0, n = 3 + int(w.bounded(7)); k < n; ++k)
                s += letters[int(w.bounded(letters.size()))];
            words << s;
        }
        // The last word is the most frequent: "the" is in nearly every message, "model" in about half.
        words << QStringLiteral("server") << QStringLiteral("model") << QStringLiteral("the");
    }
    QString s;
    while (s.size() < chars) {
        const double u = rng.generateDouble();
        // Cubing u favours the end of the list. With 6,003 words, u = 0.5 gives 6002 - 750 = index
        // 5252, while a u below about 0.055 gives index 6002, "the", which is roughly one pick in
        // eighteen.
        s += words[words.size() - 1 - int(double(words.size() - 1) * u * u * u)] + QLatin1Char(' ');
    }
    return s;
}

void fill(const QString &path)
{
    {
        // The store is opened and closed again in this scope before the plain connection below
        // starts to write to the same file.
        AppDatabase db(path);
        QCoro::waitFor(db.drain());
    }
    QRandomGenerator rng(42);
    SqliteConnection c(path);
    // One transaction holds the whole filling; otherwise each insert would be a commit of its own.
    c.exec(QStringLiteral("BEGIN"));
    const QString profile = test::newId();
    const qint64 t0 = 1700000000;
    c.execute(QStringLiteral("INSERT INTO profiles (id, name, base_url, created_at, updated_at) VALUES (?, 'P', 'u', ?, ?)"),
              {profile, t0, t0});
    SqlStatement conv(c, QStringLiteral("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) "
                                        "VALUES (?, ?, ?, ?, ?)"));
    SqlStatement msg(c, QStringLiteral("INSERT INTO messages (id, conversation_id, seq, role, content, created_at, "
                                       "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    int zephyrChats = 0;
    for (int i = 0; i < kChats; ++i) {
        const QString cid = test::newId();
        QString title = text(rng, 30);
        // True for i = 49, 99, ... 1999, which makes 40 titles.
        if (i % 50 == 49)
            title += QStringLiteral(" zephyr");
        conv.bindAll({cid, profile, title, t0 + i, t0 + i});
        conv.run();
        conv.reset();
        for (int k = 0; k < kMessagesPerChat; ++k) {
            QString body = text(rng, 500);
            // Eight chats in each block of 50 qualify, 320 in all, and the counter stops at 311.
            // Their remainders, 0 to 7, never meet the 49 of the titles, so 351 different chats
            // hold the word.
            if (k == 20 && i % 50 < 8 && zephyrChats < 311) {
                // The offset is at most 399 and the body has at least 500 characters, so it lies
                // inside the text. The spaces keep the word whole even when it lands in the middle
                // of another.
                body.insert(int(rng.bounded(400)), QStringLiteral(" zephyr "));
                ++zephyrChats;
            }
            msg.bindAll({test::newId(), cid, qint64(k), QStringLiteral("user"), body, t0 + i, t0 + i});
            msg.run();
            msg.reset();
        }
    }
    c.exec(QStringLiteral("DELETE FROM sync_outbox"));
    c.exec(QStringLiteral("COMMIT"));
}

double ms(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_StoreSearch(benchmark::State &state)
{
    const int query = int(state.range(0));
    const std::shared_ptr<AppDatabase> db = databaseProvider.read();
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        auto live = db->watchSearch(kQueries.at(query));
        // Zero deliveries means that the first result is still to come. Waiting for events sleeps
        // between turns instead of spinning.
        while (live->deliveries() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        g_store[query].push_back(ms(t));
        g_hits[query] = live->value() ? int(live->value()->size()) : -1;
    }
    state.SetLabel(kQueries.at(query).toStdString());
}

void BM_PaintedResults(benchmark::State &state)
{
    const int query = int(state.range(0));
    SearchResults view;
    view.resize(236, 600);
    view.show();
    for (auto _ : state) {
        // Clearing the query first makes the later set a real change in each iteration, also when
        // the same word is searched again.
        sidebarSearchProvider.notifier().set(QString());
        QCoreApplication::processEvents();
        bool shown = false;
        // Connected before the query changes, so a result that arrives during searchNow() is
        // noticed too.
        auto c = QObject::connect(&view, &SearchResults::resultsShown, [&shown] { shown = true; });
        const auto t = std::chrono::steady_clock::now();
        sidebarSearchProvider.notifier().set(kQueries.at(query));
        view.searchNow();
        while (!shown)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // repaint() paints at once, inside the timing, where update() would only queue a paint
        // event.
        view.viewport()->repaint();
        g_painted[query].push_back(ms(t));
        // The lambda refers to this iteration's shown, so the connection must not outlive it.
        QObject::disconnect(c);
    }
    state.SetLabel(kQueries.at(query).toStdString());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

BENCHMARK(BM_StoreSearch)->DenseRange(0, 2)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintedResults)->DenseRange(0, 2)->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    // Set before the store's default path is asked for, so the run works in the temporary folder
    // and not in the user's own data.
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    applyKvTheme(kvThemeData(Brightness::Dark));
    fill(AppDatabase::defaultPath());
    {
        // Both benchmarks read providers, so they run inside this scope. The report below needs
        // only the global samples.
        ProviderScope scope;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::printf("\nmedians at %d messages in %d chats:\n", kChats * kMessagesPerChat, kChats);
    std::printf("  %-8s %6s %14s %22s\n", "query", "chats", "store search", "changed query to paint");
    for (int q = 0; q < int(kQueries.size()); ++q) {
        // A query that a filter left out gets an empty list here, and its median prints as 0.
        const double store = median(g_store[q]);
        const double painted = median(g_painted[q]);
        std::printf("  %-8s %6d %11.1f ms %11.1f ms (%.2fx)\n", qPrintable(kQueries.at(q)), g_hits[q], store, painted,
                    store > 0 ? painted / store : 0.0);
    }
    std::printf("  targets: store search <= 100 ms for a word in nearly every message; paint <= 1.5x the store\n");
    return 0;
}
