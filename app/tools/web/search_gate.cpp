/*
 * Answers searches from a timed cache or by asking providers in order, one search at a time for
 * the whole gate. search() joins a run with the same key or starts queued(), which waits for the
 * single turn, calls runProviders(), stores a good outcome, hands the turn on and wakes the
 * callers. Each caller has its own latch, so one can give up while others stay. No lock guards the
 * state, so calls and cancellations must come on one thread.
 */
#include "tools/web/search_gate.h"

#include "core/async/completion_latch.h"
#include "core/client/connection_errors.h"

#include <QTimer>

#include <algorithm>

namespace kv {

namespace {

using std::chrono::milliseconds;

// Returns normally whether the time passed or the token fired, so callers have to look at the
// token afterwards.
QCoro::Task<> timerSleep(milliseconds duration, CancellationTokenPtr cancel)
{
    const auto latch = CompletionLatch::create();
    QTimer::singleShot(duration, Qt::PreciseTimer, [latch] { latch->set(); });
    CancellationToken::Remover removeListener;
    if (cancel)
        removeListener = cancel->onCancel([latch] { latch->set(); });
    co_await latch->wait();
    if (removeListener)
        removeListener();
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A failure that may pass: worth another attempt after a wait.
bool passes(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SearchUnavailable &) {
        return true;
    } catch (const TimeoutException &) {
        return true;
    } catch (const ConnectionException &e) {
        if (e.kind() == ConnectionErrorKind::timeout)
            return true;
        // A failure without a status becomes 0 and, like a 401 or a 500, is not tried again.
        const int status = e.statusCode().value_or(0);
        return status == 429 || status == 502 || status == 503 || status == 504;
    } catch (...) {
        return false;
    }
}

} // namespace

// One search as it runs, shared by every caller with the same key.
struct SearchGate::Run {
    QString key;
    SearchProviders providers;
    QString query;
    int count = 0;
    std::optional<qint64> deadline;
    bool unbounded = false; // a caller without a deadline joined
    CancellationTokenPtr token = CancellationToken::create();
    std::shared_ptr<CompletionLatch> turn = CompletionLatch::create();
    int callers = 0;
    bool granted = false; // the queue gave it its turn; it must hand the turn on
    bool finished = false;
    std::optional<SearchOutcome> outcome;
    std::exception_ptr failure;
    std::vector<std::shared_ptr<CompletionLatch>> waiters;

    // The run keeps the latest deadline: 5000 and then 8000 give 8000. One caller without a
    // deadline removes it for good. runProviders() reads it afresh for each provider, so a join
    // can extend a run under way.
    void join(const Call &call)
    {
        ++callers;
        if (!call.deadline) {
            unbounded = true;
            deadline.reset();
        } else if (!unbounded) {
            deadline = deadline ? std::max(*deadline, *call.deadline) : *call.deadline;
        }
    }
};

SearchFailed::SearchFailed(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

SearchGate::SearchGate(Sleep sleep, Now now, Limits limits)
    : m_sleep(sleep ? std::move(sleep) : Sleep(&timerSleep))
    , m_now(now ? std::move(now) : Now(&steadyMs))
    , m_limits(limits)
{
}

std::shared_ptr<SearchGate> SearchGate::create(Sleep sleep, Now now, Limits limits)
{
    return std::make_shared<SearchGate>(std::move(sleep), std::move(now), limits);
}

std::shared_ptr<SearchGate> SearchGate::instance()
{
    static const std::shared_ptr<SearchGate> gate = create();
    return gate;
}

// The order of providers matters, the query's letter case and spacing do not: brave and tavily
// with count 5 and "Qt   Coro" give "brave+tavily|5|qt coro".
QString SearchGate::key(const SearchProviders &providers, const QString &query, int count)
{
    QStringList ids;
    for (const auto &p : providers)
        ids.append(p->id());
    return ids.join(QLatin1Char('+')) + QLatin1Char('|') + QString::number(count) + QLatin1Char('|')
        + query.toLower().simplified();
}

QString SearchGate::why(std::exception_ptr failure)
{
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionException &e) {
        text = e.statusCode() == 429 ? QStringLiteral("it is limiting how often it can be asked (HTTP 429)") : e.message();
    } catch (const SearchUnavailable &e) {
        text = e.message();
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    text = text.simplified();
    if (text.size() > 160)
        text = text.left(160) + QChar(0x2026);
    return text;
}

// The pointer leads into m_cache and may dangle after the next change to it, so callers copy the
// outcome at once. An expired entry is passed over here, not removed.
const SearchOutcome *SearchGate::fresh(const QString &key) const
{
    const auto it = m_cache.constFind(key);
    if (it == m_cache.constEnd() || m_now() - it->at >= m_limits.cacheFor.count())
        return nullptr;
    return &it->outcome;
}

// Keys leave in the order they were stored, not by last use. cacheSize must be at least 1, as
// takeFirst() needs a non-empty list.
void SearchGate::store(const QString &key, const SearchOutcome &outcome)
{
    if (m_cacheOrder.size() >= m_limits.cacheSize) {
        m_cache.remove(m_cacheOrder.takeFirst());
    }
    if (!m_cache.contains(key))
        m_cacheOrder.append(key);
    m_cache.insert(key, Cached{m_now(), outcome});
}

bool SearchGate::isDown(const QString &id) const
{
    const auto it = m_downUntil.constFind(id);
    return it != m_downUntil.constEnd() && m_now() < *it;
}

std::chrono::milliseconds SearchGate::gapOf(const QString &id) const
{
    if (id == QLatin1String("brave"))
        return m_limits.braveGap;
    if (id == QLatin1String("tavily"))
        return m_limits.tavilyGap;
    return m_limits.otherGap;
}

QCoro::Task<SearchOutcome> SearchGate::search(SearchProviders providers, QString query, int count, Call call)
{
    const QString k = key(providers, query, count);
    if (const SearchOutcome *hit = fresh(k))
        co_return *hit;
    if (call.cancel && call.cancel->cancelled())
        throw WebRequestCancelled();

    auto self = shared_from_this();
    std::shared_ptr<Run> run = m_inFlight.value(k);
    // A run whose callers all left is on its way out; a new caller starts afresh.
    if (run && run->token->cancelled())
        run.reset();
    const bool starts = !run;
    if (starts) {
        run = std::make_shared<Run>();
        run->key = k;
        run->providers = std::move(providers);
        run->query = std::move(query);
        run->count = count;
        m_inFlight.insert(k, run);
    }
    // The caller is joined and given its latch before queued() starts, because queued() can run
    // straight away and uses the deadline and the waiters.
    run->join(call);

    struct Waiting {
        std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
        bool cancelled = false;
    };
    const auto waiting = std::make_shared<Waiting>();
    run->waiters.push_back(waiting->latch);
    if (starts)
        queued(self, run); // runs on by itself; the callers wait on their latches

    CancellationToken::Remover removeListener;
    if (call.cancel) {
        const std::weak_ptr<SearchGate> weakGate = self;
        const std::weak_ptr<Run> weakRun = run;
        removeListener = call.cancel->onCancel([weakGate, weakRun, waiting] {
            if (waiting->latch->isSet())
                return;
            waiting->cancelled = true;
            waiting->latch->set();
            const auto gate = weakGate.lock();
            const auto r = weakRun.lock();
            // With two callers, the first cancel takes the count to 1 and the run goes on; the
            // second takes it to 0 and ends it.
            if (gate && r && !r->finished && --r->callers == 0)
                gate->leave(r);
        });
    }
    const std::shared_ptr<CompletionLatch> latch = waiting->latch;
    co_await latch->wait();
    if (removeListener)
        removeListener();
    if (waiting->cancelled)
        throw WebRequestCancelled();
    if (run->outcome)
        co_return *run->outcome;
    // A run that left the queue without a turn has neither outcome nor failure.
    std::rethrow_exception(run->failure ? run->failure : std::make_exception_ptr(WebRequestCancelled()));
}

// Every caller gave up: the run stops its request or leaves the queue.
void SearchGate::leave(const std::shared_ptr<Run> &run)
{
    // The token stops a run that is already asking or sleeping. One still queued is taken out and
    // woken with granted false, so queued() ends without passing on a turn it never had.
    run->token->cancel();
    const auto queuedAt = std::find(m_queue.begin(), m_queue.end(), run);
    if (queuedAt != m_queue.end()) {
        m_queue.erase(queuedAt);
        run->turn->set();
    }
}

void SearchGate::releaseTurn()
{
    if (m_queue.empty()) {
        m_busy = false;
        return;
    }
    // m_busy stays true during the handover, so a new search queues instead of starting beside the
    // woken one.
    const std::shared_ptr<Run> next = m_queue.front();
    m_queue.pop_front();
    next->granted = true;
    next->turn->set();
}

QCoro::Task<> SearchGate::queued(std::shared_ptr<SearchGate> self, std::shared_ptr<Run> run)
{
    if (!self->m_busy) {
        self->m_busy = true;
        run->granted = true;
        run->turn->set();
    } else {
        self->m_queue.push_back(run);
    }
    const std::shared_ptr<CompletionLatch> turn = run->turn;
    co_await turn->wait();

    if (run->granted) {
        if (run->token->cancelled()) {
            run->failure = std::make_exception_ptr(WebRequestCancelled());
        } else if (const SearchOutcome *hit = self->fresh(run->key)) {
            // The key was stored while this run waited, so no provider is asked.
            run->outcome = *hit;
        } else {
            // Everything is caught here: a failure that escaped would skip releaseTurn() and leave
            // the queue stuck.
            try {
                run->outcome = co_await runProviders(self, run);
            } catch (...) {
                run->failure = std::current_exception();
            }
            if (run->outcome)
                self->store(run->key, *run->outcome);
        }
        self->releaseTurn();
    }

    run->finished = true;
    // A newer run may have taken over the key of a cancelled one, and its entry must stay.
    if (self->m_inFlight.value(run->key) == run)
        self->m_inFlight.remove(run->key);
    // Comes last because a woken caller reads outcome and failure. With the entry gone, a caller
    // that searches again cannot join this run and add to the list being walked.
    for (const auto &waiter : run->waiters)
        waiter->set();
}

// Keeps calls to one provider a gap apart, measured from start to start: with a gap of 1000 ms and
// a call 400 ms ago, 600 ms remain. Retries pass through here as well.
QCoro::Task<> SearchGate::waitTurn(std::shared_ptr<SearchGate> self, QString id, CancellationTokenPtr token)
{
    if (self->m_lastCall.contains(id)) {
        const qint64 wait = self->gapOf(id).count() - (self->m_now() - self->m_lastCall.value(id));
        if (wait > 0)
            co_await self->m_sleep(milliseconds(wait), token);
    }
    if (token->cancelled())
        throw WebRequestCancelled();
    self->m_lastCall.insert(id, self->m_now());
}

// Returns the first answer. Each provider that fails or is skipped leaves a reason, and if none
// answers, the joined reasons become the SearchFailed that the waiting callers get. An empty
// provider list ends the same way, with an empty message.
QCoro::Task<SearchOutcome> SearchGate::runProviders(std::shared_ptr<SearchGate> self, std::shared_ptr<Run> run)
{
    const Limits &limits = self->m_limits;
    const CancellationTokenPtr token = run->token;
    QStringList reasons;
    const int n = int(run->providers.size());
    for (int i = 0; i < n; ++i) {
        const auto provider = run->providers[size_t(i)];
        const QString id = provider->id();
        // A down mark does not skip the last provider, so the list is not passed over just because
        // all are marked; it only cuts the attempts from three to one.
        const bool last = i == n - 1;
        const bool down = self->isDown(id);
        if (down && !last) {
            reasons.append(id + QStringLiteral(": not answering a moment ago"));
            continue;
        }
        const int attempts = down ? 1 : 3;

        // With a deadline, the time left is shared evenly among the providers still to be asked.
        std::optional<qint64> shareEnd;
        if (run->deadline) {
            // With 9000 ms left and the second of three providers down, the first gets 9000 / 2 =
            // 4500 ms. Time it does not use goes to the third.
            int toAsk = 0;
            for (int j = i; j < n; ++j) {
                if (j == n - 1 || !self->isDown(run->providers[size_t(j)]->id()))
                    ++toAsk;
            }
            const qint64 share = (*run->deadline - self->m_now()) / std::max(toAsk, 1);
            // A provider passed over for lack of time is not marked down, as it was not asked.
            if (share < limits.minShare.count()) {
                reasons.append(id + QStringLiteral(": not asked, time ran out"));
                continue;
            }
            shareEnd = self->m_now() + share;
        }

        std::exception_ptr lastFailure;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            co_await waitTurn(self, id, token);
            SearchCall call;
            call.cancel = token;
            if (shareEnd)
                call.limit = milliseconds(std::max<qint64>(*shareEnd - self->m_now(), 1));
            std::optional<QList<SearchResult>> results;
            try {
                results = co_await provider->search(run->query, run->count, call);
            } catch (...) {
                // Kept for later, because the retry wait below needs co_await, which is not
                // allowed inside a catch block.
                lastFailure = std::current_exception();
            }
            // Checked before the down mark is set, so a cancelled call does not count against the
            // provider.
            if (token->cancelled())
                throw WebRequestCancelled();
            if (results) {
                self->m_downUntil.remove(id);
                co_return SearchOutcome{std::move(*results), id};
            }
            if (!passes(lastFailure) || attempt == attempts - 1)
                break;
            const milliseconds wait = attempt == 0 ? limits.firstRetryWait : limits.secondRetryWait;
            // Skips a retry that would have too little time: with the share ending at 20000, now
            // at 15000 and a wait of 1000, 4000 ms are compared with the minimum.
            if (shareEnd && *shareEnd - (self->m_now() + wait.count()) < limits.minShareForRetry.count())
                break;
            co_await self->m_sleep(wait, token);
            if (token->cancelled())
                throw WebRequestCancelled();
        }
        // Reached by lasting failures as well as by used-up attempts. Until downFor has gone by,
        // later searches pass this provider over unless it is last in their list.
        self->m_downUntil.insert(id, self->m_now() + limits.downFor.count());
        reasons.append(id + QStringLiteral(": ") + why(lastFailure));
    }
    throw SearchFailed(reasons.join(QStringLiteral("; ")));
}

} // namespace kv
