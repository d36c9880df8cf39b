#include "features/tools/permission_prompt_listener.h"

#include "features/tools/permission_sheet.h"
#include "tools/state/permission_prompts.h"
#include "ui/dialog_host.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace kv {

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
        static QPointer<PermissionPromptListener> listener;
        return listener;
    }

private:
    void changed(const std::optional<PendingPermission> &next)
    {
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
