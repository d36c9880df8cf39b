/*
 * Runs the notes operations as coroutines that report their outcome by signal. Listing, opening
 * and creating await the store in effect now, while rereading, saving and removing work on the
 * store the caller hands in. A finished save or removal and a newly written note lead to
 * listNow(), which numbers the listings so that a late one can't replace a newer one. Each
 * coroutine holds a shared pointer to its controller across its waits, so instances must be owned
 * by a shared_ptr.
 */
#include "features/notes/notes_controller.h"

#include "core/providers/async_value.h"
#include "core/providers/await_provider.h"
#include "features/notes/notes_panel_state.h"

namespace kv {

namespace {

// Values of NoteSummary::scope; the panel sorts its rows into two sections by the same strings.
const QString kProject = QStringLiteral("project");
const QString kGlobal = QStringLiteral("global");

} // namespace

std::shared_ptr<NotesController> NotesController::create()
{
    // The constructor is private, so std::make_shared can't reach it.
    return std::shared_ptr<NotesController>(new NotesController);
}

QCoro::Task<std::optional<QList<NoteSummary>>> NotesController::listNow()
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    // Taken before the first wait, so the numbers follow the order of asking, not of finishing.
    const quint64 ticket = ++self->m_listingsAsked;
    std::shared_ptr<const NotesStore> store;
    QList<NoteSummary> listing;
    try {
        store = co_await awaitProvider(notesStoreProvider);
        listing = co_await store->list();
    } catch (const std::exception &e) {
        // If listing 1 fails after listing 2 was shown, 1 > 2 is false and the error stays silent;
        // the caller still gets nullopt.
        if (ticket > self->m_listingShown)
            Q_EMIT self->readFailed(QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
    // A slow read of the previous chat's store must not replace the notes of the chat open now.
    if (ticket < self->m_listingShown)
        co_return listing;
    // A stale listing has gone back to its caller above, but without the signal.
    self->m_listingShown = ticket;
    Q_EMIT self->listed(listing, store->projectRoot().has_value());
    co_return listing;
}

QCoro::Task<> NotesController::refresh()
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    (void)co_await self->listNow();
}

QCoro::Task<> NotesController::reread(NoteSummary listed, std::shared_ptr<const NotesStore> store)
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    std::optional<QString> text;
    try {
        text = co_await store->readListed(listed);
    } catch (const std::exception &) {
    }
    if (text)
        Q_EMIT self->rereadNote(listed, *text, store);
}

QCoro::Task<> NotesController::open(NoteSummary note)
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    std::shared_ptr<const NotesStore> store;
    std::optional<QString> text;
    try {
        store = co_await awaitProvider(notesStoreProvider);
        text = co_await store->readListed(note);
    } catch (const std::exception &e) {
        Q_EMIT self->readFailed(QString::fromUtf8(e.what()));
        co_return;
    }
    // A read that yields no text opens as an empty note. The store travels with the note, so a
    // later save can go where it was read from.
    Q_EMIT self->opened(note, text.value_or(QString()), store);
}

QCoro::Task<> NotesController::save(NoteSummary note, std::shared_ptr<const NotesStore> store, QString text)
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    std::exception_ptr failure;
    try {
        (void)co_await store->writeListed(note, text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Q_EMIT self->saveFailed(exceptionMessage(failure));
        co_return;
    }
    // Comes before the new listing, so the panel clears its unsaved mark first; while that is set,
    // a listing does not reread the open note.
    Q_EMIT self->saved(note, text);
    (void)co_await self->listNow();
}

QCoro::Task<> NotesController::remove(NoteSummary note, std::shared_ptr<const NotesStore> store)
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    try {
        (void)co_await store->removeListed(note);
    } catch (const std::exception &e) {
        Q_EMIT self->failed(QString::fromUtf8(e.what()));
        co_return;
    }
    // The panel closes the note on this signal, before the new listing reaches it.
    Q_EMIT self->removed(note);
    (void)co_await self->listNow();
}

QCoro::Task<> NotesController::create(QString typed)
{
    const std::shared_ptr<NotesController> self = shared_from_this();
    std::shared_ptr<const NotesStore> store;
    try {
        store = co_await awaitProvider(notesStoreProvider);
    } catch (const std::exception &e) {
        Q_EMIT self->failed(QString::fromUtf8(e.what()));
        co_return;
    }
    const std::optional<QString> topic = NotesStore::normalizeTopic(typed);
    if (!topic) {
        Q_EMIT self->failed(QStringLiteral("Topic must be a short name like \"decisions\"."));
        co_return;
    }
    // Picked once, so the lookup, the write and the search afterwards agree.
    const QString scope = store->projectRoot() ? kProject : kGlobal;
    const auto find = [&scope, &topic](const QList<NoteSummary> &notes) -> std::optional<NoteSummary> {
        for (const NoteSummary &n : notes)
            if (n.scope == scope && n.topic == *topic)
                return n;
        return std::nullopt;
    };
    QList<NoteSummary> existing;
    try {
        existing = co_await store->list(scope);
    } catch (const std::exception &) {
    }
    // A topic that is there already opens as it is: writing the heading would replace it.
    if (const auto there = find(existing)) {
        co_await self->open(*there);
        co_return;
    }
    std::exception_ptr failure;
    try {
        (void)co_await store->write(scope, *topic, QStringLiteral("# ") + *topic + QLatin1Char('\n'));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Q_EMIT self->failed(exceptionMessage(failure));
        co_return;
    }
    const std::optional<QList<NoteSummary>> listing = co_await self->listNow();
    // The note is written by now, but without a listing there is no summary to open it with.
    if (!listing)
        co_return;
    if (const auto created = find(*listing))
        co_await self->open(*created);
}

} // namespace kv
