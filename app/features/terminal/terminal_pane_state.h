#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/settings_map.h"

#include <QMap>
#include <QString>

namespace kv {

struct KV_APP_EXPORT TerminalPaneState {
    bool visible = false;
    bool maximized = false;
    friend bool operator==(const TerminalPaneState &, const TerminalPaneState &) = default;
};

// Whether each conversation's terminal pane is shown and maximised; kept for the run, never stored.
class KV_APP_EXPORT TerminalPanes : public Notifier<QMap<QString, TerminalPaneState>> {
public:
    [[nodiscard]] TerminalPaneState of(const QString &conversationId) const { return state().value(conversationId); }
    // Shows or hides; the maximised flag is kept for the next showing.
    TerminalPaneState toggle(const QString &conversationId);
    TerminalPaneState hide(const QString &conversationId);
    // Shows the pane and flips maximised (from hidden: shown maximised at once).
    TerminalPaneState toggleMaximized(const QString &conversationId);

protected:
    QMap<QString, TerminalPaneState> build(Ref) override { return {}; }

private:
    TerminalPaneState set(const QString &conversationId, TerminalPaneState next);
};

extern KV_APP_EXPORT const NotifierProvider<TerminalPanes> terminalPaneProvider;

inline constexpr double kTerminalMinHeight = 120;
inline constexpr double kTerminalMaxHeight = 800;
inline constexpr double kTerminalDefaultHeight = 280;

// "ui.terminalHeight" as a number, 280 when missing or not a number, within 120..800.
[[nodiscard]] KV_APP_EXPORT double terminalHeightFrom(const SettingsMap &settings);
// Stores the height other panes start from, rounded; a failed write goes unreported.
KV_APP_EXPORT void storeTerminalHeight(double height);

} // namespace kv
