#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "tools/notes/notes_store.h"

#include <memory>

namespace kv {

// Whether the notes panel is shown; false at start.
class KV_APP_EXPORT NotesPanelOpen : public Notifier<bool> {
public:
    // Flips the flag and gives the new state.
    bool toggle()
    {
        setState(!state());
        return state();
    }

protected:
    bool build(Ref) override { return false; }
};

extern KV_APP_EXPORT const NotifierProvider<NotesPanelOpen> notesPanelOpenProvider;

// The notes of the open chat: its project folder's (the bookmark's answer when it has one) and
// the global ones; only global ones without a project.
extern KV_APP_EXPORT const FutureProvider<std::shared_ptr<const NotesStore>> notesStoreProvider;

} // namespace kv
