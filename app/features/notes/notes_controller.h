#pragma once
#include "kv_export.h"
#include "tools/notes/notes_store.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace kv {

// The notes panel's reads and writes of the open chat's notes, without widgets. Each result comes
// back as a signal; a call keeps its controller alive until it ends, so a panel that goes away
// meanwhile only stops listening and the write still lands.
class KV_APP_EXPORT NotesController : public QObject, public std::enable_shared_from_this<NotesController> {
    Q_OBJECT
public:
    [[nodiscard]] static std::shared_ptr<NotesController> create();

    // Lists the notes of the store in effect now: listed, or readFailed; nothing when a listing
    // asked for later has been given already.
    QCoro::Task<> refresh();
    // Reads a listed note again after the model changed it: rereadNote; a failed read says nothing.
    QCoro::Task<> reread(NoteSummary listed, std::shared_ptr<const NotesStore> store);
    // opened, or readFailed.
    QCoro::Task<> open(NoteSummary note);
    // Writes into the store the note came from, then lists again: saved, or saveFailed.
    QCoro::Task<> save(NoteSummary note, std::shared_ptr<const NotesStore> store, QString text);
    // removed and a new listing, or failed.
    QCoro::Task<> remove(NoteSummary note, std::shared_ptr<const NotesStore> store);
    // A note named by what the user typed: the project's when the chat has a folder, else global.
    // A topic that exists already opens as it is; a new one is written with its heading, listed
    // and opened. An unusable name or a failed write: failed.
    QCoro::Task<> create(QString typed);

Q_SIGNALS:
    void listed(QList<NoteSummary> notes, bool hasProject);
    void rereadNote(NoteSummary note, QString text, std::shared_ptr<const NotesStore> store);
    void opened(NoteSummary note, QString text, std::shared_ptr<const NotesStore> store);
    void readFailed(QString message);
    void saved(NoteSummary note, QString text);
    void saveFailed(QString message);
    void removed(NoteSummary note);
    void failed(QString message);

private:
    NotesController() = default;
    // The listing, or none after readFailed.
    QCoro::Task<std::optional<QList<NoteSummary>>> listNow();

    // Listings are numbered as asked for; one that ends after a later one was shown is stale and dropped.
    quint64 m_listingsAsked = 0;
    quint64 m_listingShown = 0;
};

} // namespace kv
