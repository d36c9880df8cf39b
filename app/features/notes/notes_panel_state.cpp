/*
 * Defines the notes panel's on/off flag and a store provider that first awaits the active
 * project's root, then awaits the store for that root, which may be absent.
 */
#include "features/notes/notes_panel_state.h"

#include "tools/state/active_project.h"

namespace kv {

const NotifierProvider<NotesPanelOpen> notesPanelOpenProvider{QStringLiteral("notesPanelOpenProvider")};

const FutureProvider<std::shared_ptr<const NotesStore>> notesStoreProvider{
    [](Ref ref) -> QCoro::Task<std::shared_ptr<const NotesStore>> {
        const std::optional<QString> root = co_await ref.future(activeProjectRootProvider);
        co_return std::make_shared<const NotesStore>(co_await NotesStore::forApp(root));
    },
    QStringLiteral("notesStoreProvider")};

} // namespace kv
