/*
 * Queues permission questions and has them answered one at a time. ask() appends an entry and
 * suspends its caller on a completion shared with that entry, while the notifier's state holds the
 * question now due. The listener turns each newly published entry into a sheet, and the sheet's
 * result goes back through resolve(), which wakes the caller and publishes the next entry. The
 * resolver provider connects this queue to the approval setting.
 */
#include "features/tools/permission_prompts.h"

#include "core/state/app_providers.h"
#include "features/tools/permission_sheet.h"
#include "core/async/completion_latch.h"
#include "tools/tool_settings.h"
#include "ui/dialog_host.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace kv {

PermissionCompletion::PermissionCompletion() : m_latch(CompletionLatch::create()) {}

void PermissionCompletion::complete(PermissionDecision decision)
{
    // The first decision stands; a later call changes nothing.
    if (m_decision)
        return;
    // Stored before the latch is set, so that a woken waiter finds the decision in place.
    m_decision = decision;
    m_latch->set();
}

// Takes the shared pointer by value: the coroutine frame then keeps the completion alive while it
// is suspended.
QCoro::Task<PermissionDecision> PermissionCompletion::wait(std::shared_ptr<PermissionCompletion> self)
{
    auto latch = self->m_latch;
    co_await latch->wait();
    co_return self->m_decision.value_or(PermissionDecision::deny);
}

QCoro::Task<PermissionDecision> PermissionPrompts::ask(PermissionRequest request)
{
    auto completion = std::make_shared<PermissionCompletion>();
    // The queue entry and this coroutine share one completion, which is how an answer given to the
    // entry reaches the caller.
    PendingPermission entry{std::move(request), completion};
    m_queue.push_back(entry);
    // Published at once only if no question is due; otherwise it waits in the queue until
    // resolve() reaches it.
    if (!state())
        setState(entry);
    // The notifier lives for the run; only the completion is awaited.
    co_return co_await completion->wait(completion);
}

void PermissionPrompts::resolve(PermissionDecision decision)
{
    if (!state())
        return;
    // A copy, so the entry stays valid while the queue and the state change. With A and B queued,
    // resolve(allow) removes A, completes it with allow and publishes B; the next call leaves the
    // state empty.
    const PendingPermission head = *state();
    std::erase(m_queue, head);
    head.completion->complete(decision);
    if (m_queue.empty())
        setState(std::nullopt);
    else
        setState(m_queue.front());
}

const NotifierProvider<PermissionPrompts> permissionPromptsProvider{QStringLiteral("permissionPromptsProvider")};

const Provider<std::shared_ptr<SettingsPermissionResolver>> permissionResolverProvider{
    [](Ref) {
        // Reads the settings on each call, so a changed approval mode counts without rebuilding
        // the resolver. Without a settings value, an empty map is used.
        SettingsPermissionResolver::AutoApprove autoApprove = [] {
            const auto settings = settingsMapProvider.read().valueOr({});
            return ToolSettings::fromMap(settings).approval == QLatin1String("auto");
        };
        SettingsPermissionResolver::Ask ask = [](PermissionRequest request) {
            return permissionPromptsProvider.notifier().ask(std::move(request));
        };
        return std::make_shared<SettingsPermissionResolver>(std::move(autoApprove), std::move(ask));
    },
    QStringLiteral("permissionResolverProvider")};

namespace {

// The registration of one workspace: shows the head on a sheet, one sheet at a time.
class PermissionPromptListener : public QObject {
public:
    explicit PermissionPromptListener(QWidget *workspace) : QObject(workspace), m_workspace(workspace)
    {
        permissionPromptsProvider.listen(this, [this](const std::optional<PendingPermission> &next) {
            changed(next);
        });
        // A question already waiting would otherwise never be answered.
        if (const auto head = permissionPromptsProvider.read())
            changed(head);
    }

    static QPointer<PermissionPromptListener> &current()
    {
        // The QPointer turns null when the workspace deletes its child listener, so a later
        // registration doesn't touch a dead object.
        static QPointer<PermissionPromptListener> listener;
        return listener;
    }

private:
    void changed(const std::optional<PendingPermission> &next)
    {
        // The same head announced twice starts one sheet. An empty state is remembered too, so
        // whatever comes next counts as new.
        if (!next || (m_previous && *m_previous == *next)) {
            m_previous = next;
            return;
        }
        m_previous = next;
        const PendingPermission entry = *next;
        QPointer<QWidget> workspace = m_workspace;
        // After the current frame; the queue outlives this listener, so it is the timer's context.
        QTimer::singleShot(0, qApp, [workspace, entry] { (void)showSheet(workspace, entry); });
    }

    static QCoro::Task<> showSheet(QPointer<QWidget> workspace, PendingPermission entry)
    {
        auto &prompts = permissionPromptsProvider.notifier();
        // Shared by all calls: a new registration announces the waiting head again, and this keeps
        // a second sheet from opening for it. Being weak, it doesn't prolong the completion's
        // life.
        static std::weak_ptr<PermissionCompletion> onScreen;
        if (entry.completion->isCompleted() || onScreen.lock() == entry.completion)
            co_return;
        DialogHost *host = workspace ? DialogHost::of(workspace) : nullptr;
        if (!host) {
            // Nobody can answer it here: the caller gets the answer of every unanswered close.
            if (prompts.state() && *prompts.state() == entry)
                prompts.resolve(PermissionDecision::deny);
            co_return;
        }
        auto *sheet = new PermissionSheet(entry.request);
        DialogOptions options;
        options.closeOnOutsideClick = false;
        onScreen = entry.completion;
        const QVariant result = co_await host->open(sheet, options);
        onScreen.reset();
        const PermissionDecision decision = PermissionSheet::decisionFrom(result);
        auto &after = permissionPromptsProvider.notifier();
        // The head may have changed while the sheet was open, and resolve() answers whatever is
        // head. If it is no longer this entry, the decision goes straight to the entry's own
        // completion.
        if (after.state() && *after.state() == entry)
            after.resolve(decision);
        else
            entry.completion->complete(decision);
    }

    QPointer<QWidget> m_workspace;
    std::optional<PendingPermission> m_previous;
};

} // namespace

void listenForPermissionPrompts(QWidget *workspace)
{
    if (!workspace)
        return;
    auto &listener = PermissionPromptListener::current();
    if (listener && listener->parent() == workspace)
        return;
    delete listener.data();
    listener = new PermissionPromptListener(workspace);
}

} // namespace kv
