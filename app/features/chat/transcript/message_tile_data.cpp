/*
 * Turns a message's stored fields into the strings shown in its footer and source chips. The
 * functions keep no state and work from their arguments alone, so the layout can call them both to
 * measure parts and to compare two versions of a message. Optional fields that are absent simply
 * drop out, and source text that cannot be parsed gives an empty list instead of an exception.
 */
#include "features/chat/transcript/message_tile_data.h"

#include <QLocale>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>

namespace kv {

QStringList footerFigures(const MessageTileData &m)
{
    QStringList out;
    // A fixed locale keeps the digit grouping the same on every system. For example, 12340 ms,
    // 1234 tokens and 45.6 tokens per second give "12.3s", "1,234 tok" and "46 tok/s".
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    if (m.durationMs)
        out << QString::number(double(*m.durationMs) / 1000.0, 'f', 1) + QStringLiteral("s");
    if (m.completionTokens)
        out << en.toString(*m.completionTokens) + QStringLiteral(" tok");
    if (m.tokensPerSecond)
        out << QString::number(qint64(std::round(*m.tokensPerSecond))) + QStringLiteral(" tok/s");
    if (m.effort) {
        // "off" needs both an effort of "none" and no reasoning tokens. If the model reported some
        // anyway, the text is "thinking · none", so the figure does not deny reasoning that took
        // place.
        if (*m.effort == QLatin1String("none") && m.reasoningTokens.value_or(0) == 0)
            out << QStringLiteral("thinking · off");
        else
            out << QStringLiteral("thinking · ") + *m.effort;
    }
    return out;
}

std::optional<FooterStatus> footerStatus(const MessageTileData &m, bool showActions)
{
    using Tone = FooterStatus::Tone;
    if (m.status == MessageStatus::Interrupted)
        return FooterStatus{QStringLiteral("Interrupted (app closed mid-reply)"), Tone::Warning, false};
    if (m.status == MessageStatus::Stopped)
        return FooterStatus{QStringLiteral("Stopped"), Tone::Faint, false};
    if (m.status == MessageStatus::Error)
        return FooterStatus{m.error.value_or(QStringLiteral("Error")), Tone::Error, false};
    // A reply that hit the step budget still counts as complete, so it is recognised by its error
    // text. This is the one status that can offer "Continue", and then only if the caller also
    // shows the actions.
    if (m.status == MessageStatus::Complete && m.error == QStringLiteral("step-budget"))
        return FooterStatus{QStringLiteral("Tool step budget for one reply reached; the model wrapped up."), Tone::Warning,
                            showActions};
    return std::nullopt;
}

bool footerShowsActions(const MessageTileData &m) { return m.lastReply && !m.streaming && !m.busy && !m.readOnly; }

QStringList messageSources(const std::optional<QString> &sourcesJson)
{
    if (!sourcesJson)
        return {};
    // The false argument turns off exceptions: bad JSON comes back as a discarded value, which the
    // next check handles. The ordered type keeps object keys in their written order when an
    // element is dumped below.
    const auto parsed = nlohmann::ordered_json::parse(sourcesJson->toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return {};
    QStringList out;
    // A string is taken without its quotes, while another kind of element is kept as its JSON
    // text, so the list has one entry per array element and chip numbers match array positions.
    for (const auto &el : parsed)
        out << (el.is_string() ? QString::fromStdString(el.get<std::string>()) : QString::fromStdString(el.dump()));
    return out;
}

QString sourceChipLabel(int position, const QString &source)
{
    QString host;
    // Strict parsing rejects malformed text instead of repairing it; such a source is then shown
    // whole in place of a host.
    const QUrl url(source, QUrl::StrictMode);
    if (url.isValid()) {
        host = url.host();
        const int www = int(host.indexOf(QLatin1String("www.")));
        if (www >= 0)
            host.remove(www, 4);
    } else {
        host = source;
    }
    return QString::number(position) + QStringLiteral("  ") + host;
}

} // namespace kv
