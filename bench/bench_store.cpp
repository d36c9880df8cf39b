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
// A common word: in one message of twenty, spread over the conversations.
constexpr const char *kCommonWord = "kubernetes";
// Compared with a draw from 0 to 99: the five values 0 to 4 pass, so about 5,000 of the 100,000
// messages get the word.
constexpr int kCommonWordPercent = 5;

// Created by buildStores() and deleted at the end of main(), which removes the folder with the
// three database files.
QTemporaryDir *g_dir = nullptr;
QString g_ours;     // index rows keyed by rowid
QString g_scanning; // the ref_id-scanning triggers
QString g_rollback; // ours, switched back to the rollback journal
// Filled by fill() for the first store. The other two are file copies of it, so the same ids are
// valid in all three.
QStringList g_messageIds;
// The key is also the label in the report, and main() looks the medians up by the same strings. A
// key spelled differently there would silently create an empty entry with a median of 0.
std::map<std::string, std::vector<double>> g_samples; // microseconds per operation

// Made once from its own fixed seed, so the words do not depend on which caller comes first.
// Random words have 3 to 9 letters and so can never equal the ten-letter kCommonWord.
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
        // The order matters because text() favours the end of the list: "world" becomes the most
        // frequent word, followed by "model", "server" and "the".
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
        // With 6,004 words, u = 0.5 gives i = int(6003 * 0.125) = 750, which is counted back from
        // the end to index 5253. i is 0, the last word, for u below about 0.055, or one pick in
        // eighteen.
        const int i = int(double(words.size() - 1) * u * u * u);
        s += words[words.size() - 1 - i] + QLatin1Char(' ');
    }
    return s;
}

void fill();

// The steps build on each other: the store is created and closed, filled through a plain
// connection, copied, and only then are the copies altered. All three thus start with identical
// rows and differ only in triggers or journal.
void buildStores()
{
    g_dir = new QTemporaryDir;
    g_ours = g_dir->filePath(QStringLiteral("ours.sqlite"));
    g_scanning = g_dir->filePath(QStringLiteral("scanning.sqlite"));
    g_rollback = g_dir->filePath(QStringLiteral("rollback.sqlite"));
    {
        AppDatabase db(g_ours);
        QCoro::waitFor(db.drain());
    }
    fill();
    // Copied once the last connection closed, so the write-ahead log is in the file.
    QFile::copy(g_ours, g_scanning);
    QFile::copy(g_ours, g_rollback);
    SqliteConnection rollback(g_rollback);
    // Write-ahead logging is recorded in the database file, so the copy would stay in that mode
    // without this switch.
    rollback.exec(QStringLiteral("PRAGMA journal_mode = DELETE"));
    SqliteConnection s(g_scanning);
    // The named triggers are dropped before the scanning ones are created, so that the two sets do
    // not both do the index work for one update.
    for (const QString &n : search_index::triggerNames())
        s.exec(QStringLiteral("DROP TRIGGER ") + n);
    for (const QString &st : test::scanningSearchIndexStatements())
        s.exec(st);
}

void fill()
{
    // The fixed seed gives the same texts and the same spread of the common word in each run.
    QRandomGenerator rng(42);
    SqliteConnection c(g_ours);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    // All rows go in under one transaction, because 100,000 separate commits would dominate the
    // set-up.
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
            // Recorded in insertion order; the update benchmarks draw their targets from this
            // list.
            g_messageIds << mid;
            QString body = text(rng, 500);
            if (int(rng.bounded(100)) < kCommonWordPercent)
                body.insert(int(rng.bounded(400)), QLatin1String(" ") + QLatin1String(kCommonWord) + QLatin1String(" "));
            msg.bindAll({mid, cid, qint64(k), QString::fromLatin1(k % 2 ? "assistant" : "user"), body, t0 + i, t0 + i});
            msg.run();
            msg.reset();
        }
    }
    // Emptied within the same transaction, so the benchmarks start from a store with no entries
    // waiting there.
    c.exec(QStringLiteral("DELETE FROM sync_outbox"));
    c.exec(QStringLiteral("COMMIT"));
}

// Works on a copy, so the samples stay in the order they were taken. For an even count it returns
// the upper middle value, v[200] of 400, and for an empty list 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Says what runUpdates() binds to the statement's first parameter: fresh random text, the word
// "complete", or the text that the row already holds.
enum class Value { NewText, Status, SameText };

// One UPDATE per iteration in autocommit, as a streaming flush does. The commit's fsync (tens of
// milliseconds on a busy disk) would hide the statement's own cost, so it is switched off here.
void runUpdates(benchmark::State &state, const QString &path, const QString &sql, Value kind, const char *key)
{
    SqliteConnection c(path);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    c.exec(QStringLiteral("PRAGMA synchronous = OFF"));
    SqlStatement st(c, sql);
    // Used only for SameText, to read the row's present content before the timed update writes it
    // back.
    SqlStatement current(c, QStringLiteral("SELECT content FROM messages WHERE id = ?"));
    QRandomGenerator rng(1);
    // References into a std::map stay valid when other keys are added, so this one can be held for
    // the whole run.
    auto &samples = g_samples[key];
    for (auto _ : state) {
        // Choosing the row and making its value are kept out of both clocks: the library's is
        // paused, and the sample's own starts only after the pause.
        state.PauseTiming();
        const QString id = g_messageIds[int(rng.bounded(qsizetype(g_messageIds.size())))];
        // Serves as it is for Value::Status; the two other kinds replace it below.
        SqlValue value = QStringLiteral("complete");
        if (kind == Value::NewText) {
            value = text(rng, 500);
        } else if (kind == Value::SameText) {
            current.bind(1, id);
            if (current.step())
                value = current.text(0);
            // Ends the SELECT's read transaction, which would otherwise still be open while the
            // UPDATE is timed.
            current.reset();
        }
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        st.bindAll({value, id});
        st.run();
        st.reset();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
}

// A streaming flush as the store commits it, fsync included: one content update in autocommit,
// journal and synchronous as a connection of that mode has them.
void runFlushes(benchmark::State &state, const QString &path, const char *journal, const char *synchronous,
                const char *key)
{
    SqliteConnection c(path);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    c.exec(QStringLiteral("PRAGMA journal_mode = %1").arg(QLatin1String(journal)));
    // Unlike WAL mode, this setting belongs to the connection and is not stored in the file, so it
    // has to be given on each opening.
    c.exec(QStringLiteral("PRAGMA synchronous = %1").arg(QLatin1String(synchronous)));
    SqlStatement st(c, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"));
    QRandomGenerator rng(3);
    // One reply's message, rewritten at every flush.
    const QString id = g_messageIds[int(rng.bounded(qsizetype(g_messageIds.size())))];
    QString content;
    auto &samples = g_samples[key];
    for (auto _ : state) {
        state.PauseTiming();
        // The reply grows by 20 to 29 characters per flush and is written whole each time. After
        // 200 flushes it has at least 4,000 characters, so the median stands for a reply about
        // half that long.
        content += text(rng, 20);
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        st.bindAll({content, id});
        st.run();
        st.reset();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
}

void BM_FlushRollbackJournal(benchmark::State &state)
{
    runFlushes(state, g_rollback, "DELETE", "FULL", "flush, rollback journal (synchronous FULL)");
}

void BM_FlushWal(benchmark::State &state)
{
    // Works on the main store, so the message it picks is left with the streamed text.
    runFlushes(state, g_ours, "WAL", "NORMAL", "flush, WAL (synchronous NORMAL)");
}

void BM_MessageContentUpdate(benchmark::State &state)
{
    runUpdates(state, g_ours, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"), Value::NewText,
               "content update");
}

void BM_MessageStatusUpdate(benchmark::State &state)
{
    // Leaves the content column alone, which makes it the baseline that main() divides the other
    // updates by.
    runUpdates(state, g_ours, QStringLiteral("UPDATE messages SET status = ? WHERE id = ?"), Value::Status,
               "status-only update");
}

// A reply's last write: its text, unchanged since the last flush, with its status.
void BM_MessageSameTextUpdate(benchmark::State &state)
{
    runUpdates(state, g_ours, QStringLiteral("UPDATE messages SET content = ?, status = 'complete' WHERE id = ?"),
               Value::SameText, "same-text update with status");
}

// The index work a content update leaves: reading one changed message's text into the index, as
// the next search or the idle store does.
void BM_IndexCatchUp(benchmark::State &state)
{
    SqliteConnection c(g_ours);
    c.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    c.exec(QStringLiteral("PRAGMA synchronous = OFF"));
    // Clears whatever earlier updates left for the index, so that the first sample, like the later
    // ones, covers a single changed message.
    search_index::catchUp(c);
    SqlStatement st(c, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"));
    QRandomGenerator rng(5);
    auto &samples = g_samples["index catch-up of one changed message"];
    for (auto _ : state) {
        state.PauseTiming();
        // The update that creates the index work is done while the timing is paused; only the
        // catch-up after it is sampled.
        st.bindAll({text(rng, 500), g_messageIds[int(rng.bounded(qsizetype(g_messageIds.size())))]});
        st.run();
        st.reset();
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        search_index::catchUp(c);
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
}

void BM_MessageContentUpdateScanningTriggers(benchmark::State &state)
{
    // The same statement and value kind as the plain content update, and the same seed for
    // choosing rows, so the triggers are what sets the two apart.
    runUpdates(state, g_scanning, QStringLiteral("UPDATE messages SET content = ? WHERE id = ?"), Value::NewText,
               "content update, ref_id-scanning triggers");
}

// The sidebar search of a common word: the conversation hits with their snippets.
void BM_SearchCommonWordPrefix(benchmark::State &state)
{
    // Opened once for all iterations, so the samples contain the search but not the opening of the
    // store.
    AppDatabase db(g_ours);
    auto &samples = g_samples["search, common word prefix"];
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        // The first four letters, "kube", are searched, as if the word were half typed. Each
        // iteration starts a new live query and waits for its first delivery.
        auto live = db.watchSearch(QString::fromLatin1(kCommonWord).left(4));
        while (live->deliveries() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
        // The error is checked first, so the value is read only from a delivery without one. An
        // empty result counts as a failure too, because fill() has put the word into thousands of
        // messages.
        if (live->hasError() || live->value()->isEmpty()) {
            state.SkipWithError("search failed");
            break;
        }
        state.counters["hits"] = double(live->value()->size());
    }
}

// A prefix of a word found in nearly every message (the worst case, for comparison).
void BM_SearchEverywhereWordPrefix(benchmark::State &state)
{
    AppDatabase db(g_ours);
    auto &samples = g_samples["search, word in nearly every message"];
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        // A prefix of "world", the last and so most frequent word of the vocabulary.
        auto live = db.watchSearch(QStringLiteral("worl"));
        while (live->deliveries() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
        // A delivery without a value is reported as 0 hits here and does not stop the benchmark.
        state.counters["hits"] = double(live->value() ? live->value()->size() : 0);
    }
}

// The same question answered by scanning every message with LIKE.
void BM_SearchLikeScan(benchmark::State &state)
{
    SqliteConnection c(g_ours);
    // DISTINCT gives one row per conversation, and LIMIT lets the scan end early once 300 of them
    // are found.
    SqlStatement st(c, QStringLiteral("SELECT DISTINCT m.conversation_id FROM messages m JOIN conversations c ON c.id = "
                                      "m.conversation_id WHERE c.kind = 'chat' AND m.content LIKE ? LIMIT 300"));
    auto &samples = g_samples["search, LIKE scan"];
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        // The leading % rules out an index lookup, so the text itself has to be read. It also
        // matches "kube" inside a word, where the prefix search looks at word beginnings.
        st.bindAll({QStringLiteral("%") + QString::fromLatin1(kCommonWord).left(4) + QStringLiteral("%")});
        int n = 0;
        // SQLite produces rows as it is stepped, so the scan's work happens in this loop and has
        // to be inside the timing.
        while (st.step())
            ++n;
        st.reset();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
        state.counters["hits"] = n;
    }
}

} // namespace

// Registration order is the default running order. The searches come first because they need the
// text as built: the content updates overwrite random messages with text that lacks the common
// word, and they leave work for the index.
BENCHMARK(BM_SearchCommonWordPrefix)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEverywhereWordPrefix)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLikeScan)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageContentUpdate)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageStatusUpdate)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageSameTextUpdate)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexCatchUp)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageContentUpdateScanningTriggers)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushRollbackJournal)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushWal)->Iterations(200)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Goes to stderr, which keeps it out of the results on stdout.
    std::fprintf(stderr, "building a store of %d messages...\n", kConversations * kMessagesPerConversation);
    // Has to come before the benchmarks run, since they take their paths and message ids from the
    // globals it fills.
    buildStores();
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nmedians at %d messages (synchronous = OFF unless named):\n", kConversations * kMessagesPerConversation);
    // The map is sorted by label, so the list is alphabetical and not in running order.
    for (const auto &[name, v] : g_samples)
        std::printf("  %-45s %10.1f us\n", name.c_str(), median(v));
    const double status = median(g_samples["status-only update"]);
    // The median is 0 when a filter left the baseline out, and the ratios are then skipped.
    if (status > 0) {
        std::printf("  content update / status-only update: %.2fx (target <= 3x)\n",
                    median(g_samples["content update"]) / status);
        // Adds the medians of two separate benchmarks: the update as the writer sees it and the
        // index work put off until later.
        std::printf("  content update with its index catch-up / status-only update: %.2fx\n",
                    (median(g_samples["content update"]) + median(g_samples["index catch-up of one changed message"]))
                        / status);
        std::printf("  same-text update with status / status-only update: %.2fx\n",
                    median(g_samples["same-text update with status"]) / status);
        std::printf("  scanning-trigger content update / status-only update: %.1fx\n",
                    median(g_samples["content update, ref_id-scanning triggers"]) / status);
    }
    // Samples are in microseconds, hence the division by 1000: a median of 12,000 prints as 12.0
    // ms.
    std::printf("  search of a common word: %.1f ms (target <= 15 ms), LIKE scan %.1f ms\n",
                median(g_samples["search, common word prefix"]) / 1000, median(g_samples["search, LIKE scan"]) / 1000);
    std::printf("  search of a word in nearly every message: %.1f ms (target <= 50 ms)\n",
                median(g_samples["search, word in nearly every message"]) / 1000);
    const double rollbackFlush = median(g_samples["flush, rollback journal (synchronous FULL)"]);
    const double walFlush = median(g_samples["flush, WAL (synchronous NORMAL)"]);
    // These two medians include the fsync behaviour of their modes, so they are compared with each
    // other and not with the updates above, which ran with synchronous off.
    std::printf("  streaming flush with its commit: rollback journal %.2f ms, WAL %.2f ms (%.1fx)\n",
                rollbackFlush / 1000, walFlush / 1000, walFlush > 0 ? rollbackFlush / walFlush : 0.0);
    benchmark::Shutdown();
    // The benchmarks' connections were local to their functions and are closed by now, so the
    // folder can be removed with its files.
    delete g_dir;
    return 0;
}
