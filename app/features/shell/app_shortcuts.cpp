/*
 * Turns key presses in one window into actions. A filter on the application drops presses that
 * belong elsewhere, then handle() walks a static table and runs the first entry whose modifiers
 * and key match. A true result keeps the press from the focused control, a false one lets it
 * travel on. The actions find their targets through the providers or the window they are given, at
 * the moment of the press. The help dialog draws on a separate list of rows.
 */
#include "features/shell/app_shortcuts.h"

#include "agents/agent_panels.h"
#include "core/state/conversation_providers.h"
#include "core/state/profile_providers.h"
#include "engine/chat_controller.h"
#include "features/models/model_manager.h"
#include "features/notes/notes_panel_state.h"
#include "features/settings/settings_dialog.h"
#include "features/shell/new_chat.h"
#include "features/shell/sidebar_layout.h"
#include "features/shell/sidebar_search.h"
#include "features/terminal/terminal_pane_state.h"
#include "features/terminal/terminal_view.h"
#include "ui/dialog_host.h"
#include "ui/key_caps.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// The backquote key on X11, whatever symbol the layout puts on it.
constexpr quint32 kBackquoteKeycode = 49;

// Without an open chat nothing runs, yet handle() still reports the press as matched and the
// focused control does not get it.
void withOpenChat(const std::function<void(const QString &)> &act)
{
    if (const std::optional<QString> id = activeConversationIdProvider.read())
        act(*id);
}

} // namespace

// Built on the first call and shared from then on. Since modifiers must match exactly, Ctrl+N and
// Ctrl+Shift+N can both be here in either order. The third value decides whether the entry also
// works in the terminal.
const QList<AppShortcuts::Entry> &AppShortcuts::entries()
{
    static const QList<Entry> table{
        {{Qt::Key_N}, Qt::ControlModifier, false,
         [](QWidget *) {
             if (const std::optional<Profile> p = activeProfileProvider.read())
                 (void)startNewChat(p->id);
         }},
        {{Qt::Key_F}, Qt::ControlModifier, false, [](QWidget *) { searchFocusProvider.read()->requestFocus(); }},
        {{Qt::Key_K}, Qt::ControlModifier, false, [](QWidget *) { searchFocusProvider.read()->requestFocus(); }},
        {{Qt::Key_Comma}, Qt::ControlModifier, false, [](QWidget *w) { (void)showSettingsDialog(w); }},
        {{Qt::Key_M}, Qt::ControlModifier | Qt::ShiftModifier, true,
         [](QWidget *w) {
             if (const std::optional<Profile> p = activeProfileProvider.read())
                 (void)showModelManager(w, *p);
         }},
        {{Qt::Key_A}, Qt::ControlModifier | Qt::ShiftModifier, true,
         [](QWidget *) { agentsPanelOpenProvider.notifier().toggle(); }},
        {{Qt::Key_N}, Qt::ControlModifier | Qt::ShiftModifier, true,
         [](QWidget *) { notesPanelOpenProvider.notifier().toggle(); }},
        {{Qt::Key_QuoteLeft}, Qt::ControlModifier, true,
         [](QWidget *) { withOpenChat([](const QString &id) { terminalPaneProvider.notifier().toggle(id); }); }},
        {{Qt::Key_QuoteLeft, Qt::Key_AsciiTilde}, Qt::ControlModifier | Qt::ShiftModifier, true,
         [](QWidget *) {
             withOpenChat([](const QString &id) { terminalPaneProvider.notifier().toggleMaximized(id); });
         }},
        {{Qt::Key_Period}, Qt::ControlModifier, false,
         [](QWidget *) { withOpenChat([](const QString &id) { chatControllerProvider.notifier().stop(id); }); }},
        {{Qt::Key_Slash}, Qt::ControlModifier, false, [](QWidget *w) { (void)showShortcutsHelp(w); }},
        {{Qt::Key_S}, Qt::ControlModifier | Qt::AltModifier, true,
         [](QWidget *) { (void)sidebarVisibleProvider.notifier().toggle(); }},
        // Quit, as the application menu offers it elsewhere: closing the window is the exit request.
        {{Qt::Key_Q}, Qt::ControlModifier, false, [](QWidget *w) { w->window()->close(); }},
    };
    return table;
}

AppShortcuts::AppShortcuts(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    // The filter sits on the application because one on the window would miss presses that a
    // focused child handles itself.
    qApp->installEventFilter(this);
}

AppShortcuts::~AppShortcuts()
{
    qApp->removeEventFilter(this);
}

bool AppShortcuts::handle(QKeyEvent *event, QWidget *focus)
{
    // A held key repeats its press; acting on each one would flip a panel open and shut. Repeats
    // go on to the focused control.
    if (event->type() != QEvent::KeyPress || event->isAutoRepeat())
        return false;
    // Masking removes flags such as the keypad's, which would otherwise spoil the exact comparison
    // below.
    const Qt::KeyboardModifiers held =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool inTerminal = qobject_cast<TerminalView *>(focus) != nullptr;
    for (const Entry &e : entries()) {
        if (held != e.modifiers)
            continue;
        // Dead-key layouts give the backquote key no symbol of its own; its keycode still counts.
        const bool backquote = e.keys.contains(Qt::Key_QuoteLeft) && event->nativeScanCode() == kBackquoteKeycode;
        // With Shift held a US layout reports the backquote key as a tilde, which is why the
        // maximise entry lists both.
        if (!e.keys.contains(event->key()) && !backquote)
            continue;
        // The search ends here and the press goes on to the terminal: Ctrl+N there reaches the
        // shell and opens no chat.
        if (inTerminal && !e.inTerminal)
            return false;
        e.action(m_window.data());
        return true;
    }
    return false;
}

bool AppShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    // The pointer empties when the window is destroyed, and from then on presses pass through
    // untouched.
    if (event->type() != QEvent::KeyPress || !m_window)
        return false;
    // Only presses meant for this window, once (the event also passes its parents).
    auto *target = qobject_cast<QWidget *>(watched);
    // Qt also shows the filter the press on its way to the QWindow, which the cast turns away. A
    // dialog that is a top-level window of its own has another window() and keeps its keys.
    if (!target || target->window() != m_window->window())
        return false;
    QWidget *focus = QApplication::focusWidget();
    // A press the focused control ignores is offered to its parents in turn. They differ from the
    // focus widget, so the same press cannot act twice. With no focus widget the receiver itself
    // is accepted.
    if (focus && target != focus)
        return false;
    return handle(static_cast<QKeyEvent *>(event), target);
}

// Written out by hand and not derived from entries(), so a changed shortcut needs an edit in both
// places. Some rows, such as Send and Paste, describe keys that are handled outside that table.
QList<std::pair<QString, QString>> shortcutsHelpRows()
{
    return {
        {QStringLiteral("Ctrl+N"), QStringLiteral("New chat")},
        {QStringLiteral("Ctrl+K / Ctrl+F"), QStringLiteral("Search chats")},
        {QStringLiteral("Ctrl+,"), QStringLiteral("Settings")},
        {QStringLiteral("Ctrl+Shift+M"), QStringLiteral("Models")},
        {QStringLiteral("Ctrl+Shift+A"), QStringLiteral("Agents panel")},
        {QStringLiteral("Ctrl+Shift+N"), QStringLiteral("Notes panel")},
        {QStringLiteral("Ctrl+`"), QStringLiteral("Show or hide the terminal")},
        {QStringLiteral("Ctrl+Shift+`"), QStringLiteral("Maximise or restore the terminal")},
        {QStringLiteral("Ctrl+."), QStringLiteral("Stop generating")},
        {QStringLiteral("Ctrl+Alt+S"), QStringLiteral("Show or hide the sidebar")},
        {QStringLiteral("↩"), QStringLiteral("Send")},
        {QStringLiteral("⇧↩"), QStringLiteral("New line")},
        {QStringLiteral("Ctrl+V"), QStringLiteral("Paste text, image or file")},
    };
}

QCoro::Task<> showShortcutsHelp(QWidget *context)
{
    if (!context)
        co_return;
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("shortcutsHelp"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    auto *title = new QLabel(QStringLiteral("Keyboard shortcuts"), card);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(title);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    // 120 px for the keys, wider when a row's caps need it ("Ctrl+K / Ctrl+F").
    int keyWidth = 120;
    QList<KeyCaps *> caps;
    const auto rows = shortcutsHelpRows();
    for (int i = 0; i < rows.size(); ++i) {
        auto *keys = new KeyCaps(rows.at(i).first, card);
        // The widest row sets the column for all rows, so the descriptions line up.
        keyWidth = qMax(keyWidth, keys->sizeHint().width());
        caps.append(keys);
        auto *text = new QLabel(rows.at(i).second, card);
        grid->addWidget(keys, i, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(text, i, 1);
    }
    grid->setColumnMinimumWidth(0, keyWidth);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    auto *close = new QPushButton(QStringLiteral("Close"), card);
    close->setObjectName(QStringLiteral("close"));
    close->setProperty("kvButton", QStringLiteral("filled"));
    close->setAutoDefault(false);
    QObject::connect(close, &QPushButton::clicked, card, [card] { card->finish(); });
    layout->addWidget(close, 0, Qt::AlignRight);
    // The sum is the key column, both 24 px margins, the 12 px gap and 210 px for the
    // descriptions. With the narrowest key column it is 120 + 48 + 12 + 210 = 390, already above
    // the 380 floor.
    card->setMinimumWidth(qMax(380, keyWidth + 48 + 12 + 210));
    (void)co_await DialogHost::of(context)->open(card);
}

} // namespace kv
