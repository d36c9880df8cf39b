/*
 * Holds the pane state of each conversation in one map and converts the pane height to and from
 * its setting. The changing methods go through set, which publishes an altered copy of the map;
 * the height is a single value for all conversations.
 */
#include "features/terminal/terminal_pane_state.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"

#include <algorithm>
#include <cmath>

namespace kv {

const NotifierProvider<TerminalPanes> terminalPaneProvider{QStringLiteral("terminalPaneProvider")};

TerminalPaneState TerminalPanes::set(const QString &conversationId, TerminalPaneState next)
{
    QMap<QString, TerminalPaneState> map = state();
    map.insert(conversationId, next);
    setState(std::move(map));
    return next;
}

TerminalPaneState TerminalPanes::toggle(const QString &conversationId)
{
    TerminalPaneState s = of(conversationId);
    s.visible = !s.visible;
    return set(conversationId, s);
}

TerminalPaneState TerminalPanes::hide(const QString &conversationId)
{
    // Replaces the whole entry with a default state, whereas toggle keeps the maximized flag.
    return set(conversationId, TerminalPaneState{});
}

TerminalPaneState TerminalPanes::toggleMaximized(const QString &conversationId)
{
    TerminalPaneState s = of(conversationId);
    // Maximizing from hidden also shows the pane.
    s.visible = true;
    s.maximized = !s.maximized;
    return set(conversationId, s);
}

double terminalHeightFrom(const SettingsMap &settings)
{
    bool ok = false;
    double height = settings.value(QStringLiteral("ui.terminalHeight")).toDouble(&ok);
    // Text such as "nan" parses successfully and would pass through the clamp, so it needs its own
    // test.
    if (!ok || !std::isfinite(height))
        height = kTerminalDefaultHeight;
    return std::clamp(height, kTerminalMinHeight, kTerminalMaxHeight);
}

namespace {

// Taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<> writeHeight(QString value)
{
    try {
        co_await databaseProvider.read()->setSetting(QStringLiteral("ui.terminalHeight"), value);
    } catch (const std::exception &) {
    }
}

} // namespace

void storeTerminalHeight(double height)
{
    (void)writeHeight(QString::number(static_cast<qint64>(std::round(height))));
}

} // namespace kv
