#include "features/chat/header/project_folder.h"

#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "core/state/conversation_providers.h"

#include <QPointer>
#include <QTimer>

namespace kv {

namespace {

constexpr std::chrono::milliseconds kGitInterval{5000};

// One read, then the next one 5 s after it finished, so slow disks never stack reads up.
// A failed read ends the stream with its error.
QCoro::Task<> readAndRearm(StreamRef<GitInfo> ref, QPointer<QTimer> timer, QString path)
{
    std::optional<GitInfo> info;
    std::exception_ptr error;
    try {
        info = co_await GitInfo::read(path);
    } catch (...) {
        error = std::current_exception();
    }
    if (!ref.mounted() || !timer)
        co_return;
    if (error) {
        ref.addError(error);
        co_return;
    }
    ref.add(*info);
    timer->start();
}

QCoro::Task<> followFolder(StreamRef<GitInfo> ref, std::shared_ptr<NativeBridge> bridge, QString path,
                           std::optional<QString> bookmark)
{
    if (bookmark && bridge) {
        try {
            // Opens the process's access to the folder; the answer itself is not needed here.
            (void)co_await bridge->resolveBookmark(*bookmark);
        } catch (...) {
            if (ref.mounted())
                ref.addError(std::current_exception());
            co_return;
        }
        if (!ref.mounted())
            co_return;
    }
    // The timer lives with this build: disposing the stream stops the polling.
    auto *timer = new QTimer(ref.context());
    timer->setSingleShot(true);
    timer->setInterval(kGitInterval);
    QPointer<QTimer> guard(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [ref, guard, path] { (void)readAndRearm(ref, guard, path); });
    (void)readAndRearm(ref, guard, path);
}


} // namespace

const StreamProviderFamily<GitInfo> projectGitProvider{
    [](StreamRef<GitInfo> ref, QString conversationId) {
        auto bridge = ref.watch(nativeBridgeProvider);
        const AsyncValue<std::optional<Conversation>> row = ref.watch(conversationProvider(conversationId));
        if (row.isLoading() && !row.hasValue())
            return; // built again when the row arrives
        const std::optional<Conversation> conversation = row.hasError() ? std::nullopt : row.valueOr(std::nullopt);
        if (!conversation || !conversation->projectPath) {
            ref.add(GitInfo{});
            return;
        }
        (void)followFolder(ref, bridge, *conversation->projectPath, conversation->projectBookmark);
    },
    QStringLiteral("projectGitProvider")};

QCoro::Task<> ProjectFolder::attach(ConversationSettings settings, QString conversationId, QString path)
{
    std::optional<QString> bookmark;
    try {
        const std::shared_ptr<NativeBridge> bridge = nativeBridgeProvider.read();
        bookmark = co_await bridge->createBookmark(path);
    } catch (const std::exception &) {
        // Without a bookmark the folder is still attached; later access rests on its permissions.
    }
    ConversationPatch change;
    change.projectPath = std::optional<QString>(path);
    change.projectBookmark = bookmark;
    (void)co_await settings.update(conversationId, change);
}

QCoro::Task<> ProjectFolder::detach(ConversationSettings settings, QString conversationId)
{
    ConversationPatch change;
    change.projectPath = std::optional<QString>();
    change.projectBookmark = std::optional<QString>();
    (void)co_await settings.update(conversationId, change);
}

} // namespace kv
