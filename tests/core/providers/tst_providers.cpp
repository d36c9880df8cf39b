/*
 * Checks when providers build, rebuild, announce changes and are disposed, largely by counting.
 * The providers are shared constants, while their values live in the ProviderScope that init()
 * creates afresh; build functions record what they do in the global c. sourceProvider feeds the
 * synchronous ones, and setting it starts their updates. Apart from the failing one, asynchronous
 * builds depend on a Gate, so a test decides when a result arrives and can read the new state as
 * soon as open() returns.
 */
#include "core/providers/providers.h"
#include "drain_events.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using namespace kv;

namespace {

// A door a build can wait at; the test opens it.
class Gate : public QObject {
    Q_OBJECT
public:
    // Awaiting a signal resumes through a queued call: deliver it before returning.
    void open(int v)
    {
        Q_EMIT opened(v);
        QCoreApplication::sendPostedEvents();
    }
Q_SIGNALS:
    void opened(int value);
};

// Build and dispose counts for the current test; init() replaces the whole set. That also clears
// gate, which must be set again before a gated provider is built.
struct Counters {
    int source = 0, doubled = 0, reader = 0, parity = 0, family = 0, slow = 0, failing = 0, chained = 0, rows = 0;
    int disposed = 0;
    QStringList disposeOrder;
    Gate *gate = nullptr;
    bool fail = true;
};
Counters c;
// Keeps the refs of past builds as well, so a test can speak through one whose build is over.
std::vector<StreamRef<int>> streamRefs;

class Source : public Notifier<int> {
public:
    int build(Ref) override { ++c.source; return 1; }
    void set(int v) { setState(v); }
};
const NotifierProvider<Source> sourceProvider{"sourceProvider"};

const Provider<int> doubledProvider{[](Ref ref) {
    ++c.doubled;
    ref.onDispose([] { ++c.disposed; c.disposeOrder << QStringLiteral("doubled"); });
    return ref.watch(sourceProvider) * 2;
}};

// read() takes the value without subscribing, so later changes of the source leave this result as
// it is.
const Provider<int> readerProvider{[](Ref ref) {
    ++c.reader;
    return ref.read(sourceProvider) * 10;
}};

// Depends on the selected bool, not on the number: going from 1 to 3 keeps false and causes no
// rebuild.
const Provider<bool> parityProvider{[](Ref ref) {
    ++c.parity;
    return ref.watch(sourceProvider, [](int v) { return v % 2 == 0; });
}};

const ProviderFamily<QString> greetingProvider{[](Ref ref, QString id) {
    ++c.family;
    return id + QLatin1Char(':') + QString::number(ref.watch(sourceProvider));
}};

// A screen's state: rows of one chat, and a summary built from them.
const ProviderFamily<int> rowsProvider{[](Ref ref, QString id) {
    ++c.rows;
    ref.onDispose([id] { c.disposeOrder << QStringLiteral("rows:") + id; });
    return ref.watch(sourceProvider) + int(id.size());
}};

const ProviderFamily<int> summaryProvider{[](Ref ref, QString id) {
    ref.onDispose([id] { c.disposeOrder << QStringLiteral("summary:") + id; });
    return ref.watch(rowsProvider(id)) * 100;
}};

// Waits for the gate; the build number tells which build a result came from.
const FutureProvider<QString> slowProvider{[](Ref ref) -> QCoro::Task<QString> {
    // Both the number and the gate are taken when the build starts. A later build raises c.slow
    // but not this copy, and replacing c.gate does not move a build that already waits.
    const int build = ++c.slow;
    const int v = co_await qCoro(c.gate, &Gate::opened);
    co_return QStringLiteral("build%1=%2").arg(build).arg(v);
}};

const FutureProvider<int> failingProvider{[](Ref) -> QCoro::Task<int> {
    ++c.failing;
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // Looked at after the sleep, so a test must let a build settle before it changes the flag.
    if (c.fail)
        throw std::runtime_error("Cannot reach example.test");
    co_return 7;
}};

const FutureProvider<QString> chainedProvider{[](Ref ref) -> QCoro::Task<QString> {
    ++c.chained;
    // Waits for the data of slowProvider and also makes this provider depend on it.
    const QString slow = co_await ref.future(slowProvider);
    co_return QStringLiteral("chained(") + slow + QLatin1Char(')');
}};

const StreamProvider<int> streamProvider{[](StreamRef<int> ref) {
    streamRefs.push_back(ref);
    // The connection is tied to the context of this build. Negative numbers stand for errors, so
    // one gate can drive both kinds of result.
    QObject::connect(c.gate, &Gate::opened, ref.context(), [ref](int v) {
        if (v < 0)
            ref.addError(std::make_exception_ptr(std::runtime_error("query failed")));
        else
            ref.add(v);
    });
}};

class Selection : public AsyncNotifier<QString> {
public:
    QCoro::Task<QString> build(Ref ref) override
    {
        const int v = co_await qCoro(c.gate, &Gate::opened);
        co_return QStringLiteral("stored%1").arg(v);
    }
    void select(QString id) { setState(std::move(id)); }
};
const AsyncNotifierProvider<Selection> selectionProvider;

// Reading starts the build if there is none. A reload counts as loading too, so this also waits
// for the new result after invalidate(). After 5 s without a result it returns the state as it is.
template <class P>
AsyncValue<typename P::Data> waitForSettled(const P &p)
{
    QTest::qWaitFor([&p] { return !p.read().isLoading(); }, 5000);
    return p.read();
}

} // namespace

class TestProviders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        c = Counters{};
        streamRefs.clear();
        m_gate = std::make_unique<Gate>();
        // Set before the scope exists, so no build can meet the null gate of the fresh counters.
        c.gate = m_gate.get();
        m_scope = std::make_unique<ProviderScope>();
    }
    // The scope goes before init() replaces the gate, so no provider outlives the gate it listens
    // to.
    void cleanup() { m_scope.reset(); }

    void createdLazilyOnFirstUse()
    {
        // Asking contains() must not create the provider, or the count checked next would be 1.
        QVERIFY(!m_scope->container().contains(doubledProvider));
        QCOMPARE(c.doubled, 0);
        QCOMPARE(doubledProvider.read(), 2);
        QCOMPARE(doubledProvider.read(), 2);
        QCOMPARE(c.doubled, 1);
        QCOMPARE(c.source, 1);
        QVERIFY(m_scope->container().contains(sourceProvider));
    }

    void watchRecomputesReadDoesNot()
    {
        QCOMPARE(doubledProvider.read(), 2);
        QCOMPARE(readerProvider.read(), 10);
        QSignalSpy doubledChanged(doubledProvider.node(), &ProviderNodeBase::changed);
        QSignalSpy readerChanged(readerProvider.node(), &ProviderNodeBase::changed);

        sourceProvider.notifier().set(5);
        QCOMPARE(doubledChanged.count(), 1);
        QCOMPARE(readerChanged.count(), 0);
        QCOMPARE(doubledProvider.read(), 10);
        QCOMPARE(readerProvider.read(), 10); // taken once, not recomputed
        QCOMPARE(c.doubled, 2);
        QCOMPARE(c.reader, 1);

        sourceProvider.notifier().set(5); // same value: nothing changes
        QCOMPARE(doubledChanged.count(), 1);
    }

    void listenDeliversNewValues()
    {
        QList<int> seen;
        QObject context;
        // true asks for the present value at once, which gives the leading 2; 3 and 4 then give 6
        // and 8.
        doubledProvider.listen(&context, [&seen](int v) { seen << v; }, true);
        sourceProvider.notifier().set(3);
        sourceProvider.notifier().set(4);
        QCOMPARE(seen, (QList<int>{2, 6, 8}));
    }

    void listenWithSelectorFiresOnlyWhenSelectionChanges()
    {
        QList<bool> seen;
        QObject context;
        doubledProvider.listen(&context, [](int v) { return v % 4 == 0; }, [&seen](bool even) { seen << even; }, true);
        sourceProvider.notifier().set(3); // 6: still not a multiple of 4
        sourceProvider.notifier().set(4); // 8
        sourceProvider.notifier().set(6); // 12: unchanged selection
        sourceProvider.notifier().set(5); // 10
        // The first false comes from the present value 2; of the four changes only 8 and 10 alter
        // the selection.
        QCOMPARE(seen, (QList<bool>{false, true, false}));
    }

    void selectorRebuildsOnlyWhenSelectionChanges()
    {
        QCOMPARE(parityProvider.read(), false);
        sourceProvider.notifier().set(3);
        QCOMPARE(parityProvider.read(), false);
        QCOMPARE(c.parity, 1);
        sourceProvider.notifier().set(4);
        QCOMPARE(parityProvider.read(), true);
        QCOMPARE(c.parity, 2);
    }

    void familiesKeepOneInstancePerKey()
    {
        QCOMPARE(greetingProvider(QStringLiteral("a")).read(), QStringLiteral("a:1"));
        QCOMPARE(greetingProvider(QStringLiteral("a")).read(), QStringLiteral("a:1"));
        QCOMPARE(greetingProvider(QStringLiteral("b")).read(), QStringLiteral("b:1"));
        QCOMPARE(c.family, 2);
        QCOMPARE(greetingProvider(QStringLiteral("a")).node(), greetingProvider(QStringLiteral("a")).node());
        QVERIFY(greetingProvider(QStringLiteral("a")).node() != greetingProvider(QStringLiteral("b")).node());

        greetingProvider(QStringLiteral("a")).invalidate();
        QCOMPARE(greetingProvider(QStringLiteral("a")).read(), QStringLiteral("a:1"));
        QCOMPARE(greetingProvider(QStringLiteral("b")).read(), QStringLiteral("b:1"));
        QCOMPARE(c.family, 3); // only "a" was built again
    }

    void invalidateReloadsKeepingPreviousData()
    {
        QVERIFY(slowProvider.read().isLoading());
        c.gate->open(1);
        QCOMPARE(slowProvider.read().requireValue(), QStringLiteral("build1=1"));

        QSignalSpy changed(slowProvider.node(), &ProviderNodeBase::changed);
        slowProvider.invalidate();
        // Going into reload is itself a change; the arrival of the new data below is the second.
        QCOMPARE(changed.count(), 1);
        const auto reloading = slowProvider.read();
        QVERIFY(reloading.isLoading());
        QVERIFY(reloading.isReloading());
        QCOMPARE(*reloading.valueOrNull(), QStringLiteral("build1=1"));
        c.gate->open(2);
        QCOMPARE(slowProvider.read().requireValue(), QStringLiteral("build2=2"));
        QCOMPARE(changed.count(), 2);
    }

    void outdatedResultsAreDropped()
    {
        // Two builds wait at once; the first one's late answer must not replace the second's.
        auto gate1 = std::make_unique<Gate>();
        c.gate = gate1.get();
        QVERIFY(slowProvider.read().isLoading());
        // The first build keeps waiting at gate1 and the second will wait at m_gate, so they can
        // be answered in reverse order.
        c.gate = m_gate.get();
        slowProvider.invalidate();
        QVERIFY(slowProvider.read().isLoading());
        QCOMPARE(c.slow, 2);

        m_gate->open(20);
        QCOMPARE(slowProvider.read().requireValue(), QStringLiteral("build2=20"));
        gate1->open(10);
        QCOMPARE(slowProvider.read().requireValue(), QStringLiteral("build2=20"));

        // A stream source that outlives its build cannot deliver into the new one either.
        QCOMPARE(streamProvider.read().isLoading(), true);
        m_gate->open(1);
        QCOMPARE(streamProvider.read().requireValue(), 1);
        streamProvider.invalidate();
        QCOMPARE(streamProvider.read().isReloading(), true);
        QCOMPARE(streamRefs.size(), size_t(2));
        // front() belongs to the first build. It is tried twice: during the reload, where it must
        // not end the loading, and after it, where it must not replace the 2.
        streamRefs.front().add(99);
        QVERIFY(streamProvider.read().isReloading());
        m_gate->open(2);
        QCOMPARE(streamProvider.read().requireValue(), 2);
        streamRefs.front().add(99);
        QCOMPARE(streamProvider.read().requireValue(), 2);
    }

    void errorsBecomeErrorStateWithoutRetry()
    {
        const auto failed = waitForSettled(failingProvider);
        QVERIFY(failed.hasError());
        QCOMPARE(failed.errorMessage(), QStringLiteral("Cannot reach example.test"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, (void)failed.requireValue());
        test::drainEvents(); // a retry would be scheduled from the failure's own handling
        QVERIFY(failingProvider.read().hasError());
        QCOMPARE(c.failing, 1);

        c.fail = false;
        failingProvider.invalidate();
        QCOMPARE(waitForSettled(failingProvider).requireValue(), 7);
        QCOMPARE(c.failing, 2);

        // A later failure keeps the last data readable beside the error.
        c.fail = true;
        failingProvider.invalidate();
        const auto again = waitForSettled(failingProvider);
        QVERIFY(again.hasError());
        QCOMPARE(again.valueOrNull().value_or(0), 7);
    }

    void streamErrorsAndValues()
    {
        QSignalSpy changed(streamProvider.node(), &ProviderNodeBase::changed);
        QVERIFY(streamProvider.read().isLoading());
        m_gate->open(4);
        m_gate->open(-1);
        QVERIFY(streamProvider.read().hasError());
        QCOMPARE(streamProvider.read().errorMessage(), QStringLiteral("query failed"));
        m_gate->open(5);
        QCOMPARE(streamProvider.read().requireValue(), 5);
        // Counted are 4, the error and 5: a stream goes on after an error.
        QCOMPARE(changed.count(), 3);
    }

    void futureWaitsForDataThenFollowsChanges()
    {
        QVERIFY(chainedProvider.read().isLoading());
        m_gate->open(1);
        // open() wakes slowProvider's build, whose result in turn wakes this one before open()
        // returns.
        QCOMPARE(chainedProvider.read().requireValue(), QStringLiteral("chained(build1=1)"));
        QCOMPARE(c.chained, 1); // the dependency's first data did not rebuild it

        slowProvider.invalidate(); // a later change of the dependency does
        QVERIFY(chainedProvider.read().isReloading());
        // The rebuild has begun already and waits for slowProvider's second build, so one opening
        // settles both.
        QCOMPARE(c.chained, 2);
        m_gate->open(2);
        QCOMPARE(chainedProvider.read().requireValue(), QStringLiteral("chained(build2=2)"));
    }

    void asyncNotifierStateSetByHandWins()
    {
        QVERIFY(selectionProvider.read().isLoading());
        // The first build still waits at the gate, so this sets a state before any build has
        // finished.
        selectionProvider.notifier().select(QStringLiteral("p2"));
        QCOMPARE(selectionProvider.read().requireValue(), QStringLiteral("p2"));
        m_gate->open(1); // the first build's late answer is outdated
        QCOMPARE(selectionProvider.read().requireValue(), QStringLiteral("p2"));

        // A hand-set state wins only over the build that was under way; the answer of this new
        // build replaces it.
        selectionProvider.invalidate();
        QVERIFY(selectionProvider.read().isReloading());
        m_gate->open(3);
        QCOMPARE(selectionProvider.read().requireValue(), QStringLiteral("stored3"));
    }

    void disposeRunsCleanupAndDependentsFirstAtExit()
    {
        QCOMPARE(doubledProvider.read(), 2);
        doubledProvider.dispose();
        QCOMPARE(c.disposed, 1);
        QVERIFY(!m_scope->container().contains(doubledProvider));
        // Disposing is not final: the next read builds again, which leaves a live instance for the
        // scope to dispose of.
        QCOMPARE(doubledProvider.read(), 2);
        QCOMPARE(c.doubled, 2);

        // At the end of the scope a pending build is simply dropped.
        QVERIFY(slowProvider.read().isLoading());
        m_scope.reset();
        QCOMPARE(c.disposed, 2);
        // Opens the gate with the scope gone, when the dropped build has nowhere left to deliver.
        m_gate->open(1);
    }

    void disposeUnwatchedDropsOnlyWhatNothingUses()
    {
        const QString a = QStringLiteral("a"), b = QStringLiteral("bb");
        auto screen = std::make_unique<QObject>();
        // The listening lasts as long as screen, which plays a page that shows the summary of a.
        summaryProvider(a).listen(screen.get(), [](int) {});
        QCOMPARE(summaryProvider(a).read(), 200);
        QCOMPARE(rowsProvider(b).read(), 3); // read once, kept by nobody
        QCOMPARE(c.rows, 2);

        ProviderContainer &container = m_scope->container();
        container.disposeUnwatched(a); // listened to, and its rows watched by it
        container.disposeUnwatched(b);
        QCOMPARE(c.disposeOrder, QStringList{QStringLiteral("rows:bb")});

        // With its context gone the listening ends, and nothing uses the summary any more.
        screen.reset();
        container.disposeUnwatched(a);
        // The summary first; then the rows only it watched.
        QCOMPARE(c.disposeOrder, (QStringList{QStringLiteral("rows:bb"), QStringLiteral("summary:a"), QStringLiteral("rows:a")}));
        QVERIFY(!container.contains(summaryProvider(a)));
        QVERIFY(!container.contains(rowsProvider(a)));
        QVERIFY(container.contains(sourceProvider)); // not a member of that key

        // Used again, built afresh from the current source.
        sourceProvider.notifier().set(5);
        // The rows for a are now 5 + 1 = 6, hence 600; the third rows build shows that the old one
        // was not reused.
        QCOMPARE(summaryProvider(a).read(), 600);
        QCOMPARE(c.rows, 3);
    }

private:
    // Declared before m_scope, so the scope is destroyed first if both are still alive.
    std::unique_ptr<Gate> m_gate;
    std::unique_ptr<ProviderScope> m_scope;
};

QTEST_GUILESS_MAIN(TestProviders)
#include "tst_providers.moc"
