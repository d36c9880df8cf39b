/*
 * Counts the tool calls of a reply and judges whether a call should run, be answered from an
 * earlier result or end the reply. check() has to come first, since its counters give the verdict.
 * record() then stores a run's result under the call's signature, where repeated() finds it for
 * the next identical call, and stopMessage() words a stop from the tool cap that check() left
 * behind.
 */
#include "tools/loop_guard.h"

#include <QList>

#include <algorithm>

namespace kv {

namespace {

// Array order, key text and non-string scalars stay as they are, so {"b":" x ","a":1} equals
// {"a":1,"b":"x"} afterwards, while [1,2] and [2,1] stay different.
ToolArgs normalised(const ToolArgs &value)
{
    if (value.is_object()) {
        QList<QPair<QString, const ToolArgs *>> members;
        for (auto it = value.begin(); it != value.end(); ++it)
            members.append({QString::fromStdString(it.key()), &it.value()});
        // QString's order is code-unit order.
        std::stable_sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        ToolArgs out = ToolArgs::object();
        for (const auto &[key, member] : members)
            out[key.toStdString()] = normalised(*member);
        return out;
    }
    if (value.is_array()) {
        ToolArgs out = ToolArgs::array();
        for (const auto &item : value)
            out.push_back(normalised(item));
        return out;
    }
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>()).trimmed().toStdString();
    return value;
}

} // namespace

QString LoopGuard::signature(const ToolCall &call)
{
    QString canonical;
    // Arguments that do not parse still get a signature, so a malformed call sent again counts as
    // a repeat.
    try {
        canonical = QString::fromStdString(dumpJson(normalised(call.parsedArguments())));
    } catch (const std::exception &) {
        canonical = QString::fromStdString(dumpJson(ToolArgs(call.arguments.trimmed().toStdString())));
    }
    return call.name + QLatin1Char(':') + canonical;
}

LoopVerdict LoopGuard::check(const ToolCall &call)
{
    const QString sig = signature(call);
    const int c = ++m_countsBySignature[sig];
    const int t = ++m_countsByTool[call.name];
    // With maxRepeats at 3, the first identical call is fresh, the second and third are repeats,
    // and the fourth stops.
    if (c > maxRepeats)
        return LoopVerdict::stop;
    if (t > maxPerTool) {
        m_cappedTool = call.name;
        return LoopVerdict::stop;
    }
    if (c == 1)
        return LoopVerdict::fresh;
    ++m_repeatCount;
    return LoopVerdict::repeat;
}

ToolResult LoopGuard::record(const ToolCall &call, const ToolResult &result)
{
    m_resultsBySignature.insert(signature(call), result);
    return result;
}

ToolResult LoopGuard::repeated(const ToolCall &call) const
{
    const auto it = m_resultsBySignature.constFind(signature(call));
    // Without a recorded result there is nothing to hand back, so the call is answered with an
    // error.
    if (it == m_resultsBySignature.constEnd())
        return ToolResult::error(QStringLiteral("Not run: ") + stopMessage(call));
    ToolResult r;
    r.content = QStringLiteral("[Repeated call: ") + call.name
        + QStringLiteral(" was already called with exactly these arguments this turn, so it was not run again. "
                         "The earlier result is below. Do not repeat it; use what you have or change approach.]\n")
        + it->content;
    r.isError = it->isError;
    r.sources = it->sources;
    return r;
}

QString LoopGuard::stopMessage(const ToolCall &call) const
{
    if (m_cappedTool && *m_cappedTool == call.name)
        return QStringLiteral("Stopped: more than ") + QString::number(maxPerTool) + QLatin1Char(' ') + call.name
            + QStringLiteral(" calls in one reply.");
    return QStringLiteral("Stopped: the model kept repeating the same ") + call.name
        + QStringLiteral(" call without progress.");
}

} // namespace kv
