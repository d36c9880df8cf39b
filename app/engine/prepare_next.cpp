/*
 * Compares two message lists by their JSON texts and estimates the tokens of the later one beyond
 * their shared beginning. unreadTokens takes the first difference from commonPrefix and adds up
 * estimateTokens from there.
 */
#include "engine/prepare_next.h"

#include <QString>

#include <algorithm>

namespace kv {

namespace {

std::string jsonText(const ChatMessageInput &m)
{
    // Invalid UTF-8 is replaced, as dump would otherwise throw on it.
    return m.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

int PrepareNext::commonPrefix(const QList<ChatMessageInput> &a, const QList<ChatMessageInput> &b)
{
    const qsizetype shorter = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < shorter; ++i) {
        if (jsonText(a[i]) != jsonText(b[i]))
            return static_cast<int>(i);
    }
    return static_cast<int>(shorter);
}

int PrepareNext::estimateTokens(const ChatMessageInput &message)
{
    const auto length = QString::fromStdString(jsonText(message)).size();
    return static_cast<int>((length + 3) / 4);
}

int PrepareNext::unreadTokens(const QList<ChatMessageInput> &sent, const QList<ChatMessageInput> &next)
{
    const int p = commonPrefix(sent, next);
    if (p >= sent.size())
        return 0;
    // Equal messages after the first difference count too: with a change at index 2 of five,
    // messages 2, 3 and 4 are added.
    int total = 0;
    for (qsizetype i = p; i < next.size(); ++i)
        total += estimateTokens(next[i]);
    return total;
}

} // namespace kv
