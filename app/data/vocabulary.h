#pragma once
#include <QString>
#include <QStringView>

#include <utility>

// The words the store keeps as text, as enums. Text becomes an enum when a row is read and an enum
// becomes text when one is written; wire formats convert the same way at their own edge.
// Every enum starts with `Unknown`, for a stored word this version does not know (written by a newer
// one) and for a value never set: it compares unequal to every known value, and is never written back.

namespace kv {

enum class MessageRole { Unknown, User, Assistant, Tool, Summary, System };
enum class MessageStatus { Unknown, Complete, Streaming, Interrupted, Stopped, Error };
enum class AgentStatus { Unknown, Queued, Running, Done, Failed, Cancelled };
enum class ConversationKind { Unknown, Chat, Agent };
// The patch server's engines, by the key its API and the profiles' server_engine use.
enum class ServerEngine { Unknown, Ostrel, Router, Searxng };

template<typename E>
struct Vocabulary;

#define KV_VOCABULARY(E, ...)                                                 \
    template<>                                                                \
    struct Vocabulary<E> {                                                    \
        static constexpr std::pair<E, const char *> words[] = {__VA_ARGS__}; \
    };

KV_VOCABULARY(MessageRole, {MessageRole::User, "user"}, {MessageRole::Assistant, "assistant"},
              {MessageRole::Tool, "tool"}, {MessageRole::Summary, "summary"},
              {MessageRole::System, "system"})
KV_VOCABULARY(MessageStatus, {MessageStatus::Complete, "complete"}, {MessageStatus::Streaming, "streaming"},
              {MessageStatus::Interrupted, "interrupted"}, {MessageStatus::Stopped, "stopped"},
              {MessageStatus::Error, "error"})
KV_VOCABULARY(AgentStatus, {AgentStatus::Queued, "queued"}, {AgentStatus::Running, "running"},
              {AgentStatus::Done, "done"}, {AgentStatus::Failed, "failed"}, {AgentStatus::Cancelled, "cancelled"})
KV_VOCABULARY(ConversationKind, {ConversationKind::Chat, "chat"}, {ConversationKind::Agent, "agent"})
KV_VOCABULARY(ServerEngine, {ServerEngine::Ostrel, "ostrel"}, {ServerEngine::Router, "router"},
              {ServerEngine::Searxng, "searxng"})

#undef KV_VOCABULARY

template<typename E>
concept VocabularyEnum = requires { Vocabulary<E>::words; };

// The stored word; "unknown" for Unknown, which is never stored.
template<VocabularyEnum E>
[[nodiscard]] QString wordOf(E value)
{
    for (const auto &[v, word] : Vocabulary<E>::words) {
        if (v == value)
            return QString::fromLatin1(word);
    }
    return QStringLiteral("unknown");
}

// The value of a stored word (exact match); Unknown for any other text.
template<VocabularyEnum E>
[[nodiscard]] E fromWord(QStringView word)
{
    for (const auto &[v, w] : Vocabulary<E>::words) {
        if (word == QLatin1String(w))
            return v;
    }
    return E::Unknown;
}

} // namespace kv
