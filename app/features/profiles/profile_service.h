#pragma once
#include "core/client/connection_errors.h"
#include "core/client/probe.h"
#include "core/client/server_types.h"
#include "data/records.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QUrl>

#include <optional>

namespace kv {

// What the profile editor asks to be stored: the fields as typed, the profile being edited (none
// for a new connection) and the last connection test's result.
struct KV_APP_EXPORT ProfileDraft {
    std::optional<Profile> profile;
    QString name;
    QString baseUrl;
    ServerType serverType = ServerType::auto_;
    QString apiKey;
    std::optional<ProbeResult> lastResult;
};

// The profile's heir, or what failed while looking for it.
struct KV_APP_EXPORT ProfileHeir {
    std::optional<Profile> heir;
    std::optional<QString> failure;
};

// What a connection test came to: the probe's result or its error.
struct KV_APP_EXPORT ProfileTest {
    std::optional<ProbeResult> result;
    std::optional<ConnectionException> error;
};

// Stores, reads and deletes connection profiles with their keys. Never throws: a failure comes
// back as its message in the user's words, none when everything landed. Nothing here touches a
// widget, so a caller may go away while a call runs and the call still completes.
class KV_APP_EXPORT ProfileService {
public:
    // The row a draft becomes, with the id it is stored under and the time of the save.
    [[nodiscard]] static ProfilePatch rowFor(const ProfileDraft &draft, const QString &id, const QDateTime &now);

    // Writes the row and the key, makes everything that read the old connection read it again
    // and, for a new profile, makes it the active one.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> save(ProfileDraft draft);
    // The profile that inherits profileId's chats when it is deleted; none when it is the only one.
    [[nodiscard]] static QCoro::Task<ProfileHeir> heirOf(QString profileId);
    // Deletes the profile (its chats go to the heir, or with it) and then its key.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> remove(QString profileId);
    // The stored profile; none when there is no such row or it cannot be read.
    [[nodiscard]] static QCoro::Task<std::optional<Profile>> find(QString profileId);
    // Probes the server at url with key as the editor's Test connection does.
    [[nodiscard]] static QCoro::Task<ProfileTest> test(QString key, QUrl url, ServerType type);
    // The stored key; none when there is none or the keyring cannot be read.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> readKey(QString profileId);
};

} // namespace kv
