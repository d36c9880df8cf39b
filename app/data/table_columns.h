/*
 * Describes the database schema as lists that call a macro X once per column, so a user of a list
 * defines X for the piece of code wanted and expands the list with it. The references form two
 * chains below profiles: conversations, messages, attachments, and conversations, agent_runs,
 * agent_steps. Where foreign keys are enforced, rows go in from the top of a chain and come out
 * from the bottom. Defaults are SQL literals inside C strings, so a text default carries its own
 * single quotes ("'auto'") and a number does not ("0").
 */
#pragma once
// The nine tables as column lists, in column order. Each entry:
//   X(field, sql name, kind, nullness, default literal or nullptr, reference or nullptr)
// kinds: Text, Integer, Real, Boolean, DateTime, or a vocabulary enum stored as its word
// (MessageRole, MessageStatus, AgentStatus, ConversationKind, ServerEngine); nullness: Required (NOT NULL, no default),
// Defaulted (NOT NULL with a default), Optional (NULL), Generated (key assigned by SQLite).
// Records, row patches, definitions, binders and readers are all generated from these lists.

#define KV_PROFILES_COLUMNS(X)                                                 \
    X(id, "id", Text, Required, nullptr, nullptr)                              \
    X(name, "name", Text, Required, nullptr, nullptr)                          \
    X(baseUrl, "base_url", Text, Required, nullptr, nullptr)                   \
    X(serverType, "server_type", Text, Defaulted, "'auto'", nullptr)           \
    X(detectedType, "detected_type", Text, Optional, nullptr, nullptr)         \
    X(defaultModel, "default_model", Text, Optional, nullptr, nullptr)         \
    X(sortOrder, "sort_order", Integer, Defaulted, "0", nullptr)               \
    X(serverId, "server_id", Text, Optional, nullptr, nullptr)                 \
    X(serverEngine, "server_engine", ServerEngine, Optional, nullptr, nullptr) \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)           \
    X(updatedAt, "updated_at", DateTime, Required, nullptr, nullptr)

// No list declares a reference to this table: server_id in profiles has nullptr in that place, so
// the schema does not stop a servers row from being deleted while a profile still holds its id. An
// insert that leaves out key_version gets 1. The other columns apart from ssh_user and
// package_version have neither a default nor permission to be null, so an insert must supply them.
#define KV_SERVERS_COLUMNS(X)                                              \
    X(id, "id", Text, Required, nullptr, nullptr)                          \
    X(name, "name", Text, Required, nullptr, nullptr)                      \
    X(host, "host", Text, Required, nullptr, nullptr)                      \
    X(controlUrl, "control_url", Text, Required, nullptr, nullptr)         \
    X(sshUser, "ssh_user", Text, Optional, nullptr, nullptr)               \
    X(packageVersion, "package_version", Text, Optional, nullptr, nullptr) \
    X(keyVersion, "key_version", Integer, Defaulted, "1", nullptr)         \
    X(pairedAt, "paired_at", DateTime, Required, nullptr, nullptr)         \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)       \
    X(updatedAt, "updated_at", DateTime, Required, nullptr, nullptr)

// A conversation cannot exist without a profile_id, so a profile's conversations have to be moved
// or removed before the profile itself. An insert that names just the required columns gives a
// chat titled New chat, with thinking and tools on and not pinned. Agent conversations therefore
// have to set kind and tools_enabled themselves, as AgentManager::spawn does. A null in model,
// temperature, max_tokens or context_limit means no value was chosen, which is different from 0 or
// empty text.
#define KV_CONVERSATIONS_COLUMNS(X)                                                 \
    X(id, "id", Text, Required, nullptr, nullptr)                                   \
    X(profileId, "profile_id", Text, Required, nullptr, "REFERENCES profiles (id)") \
    X(title, "title", Text, Defaulted, "'New chat'", nullptr)                       \
    X(kind, "kind", ConversationKind, Defaulted, "'chat'", nullptr)                 \
    X(systemPrompt, "system_prompt", Text, Optional, nullptr, nullptr)              \
    X(model, "model", Text, Optional, nullptr, nullptr)                             \
    X(temperature, "temperature", Real, Optional, nullptr, nullptr)                 \
    X(maxTokens, "max_tokens", Integer, Optional, nullptr, nullptr)                 \
    X(thinkingEnabled, "thinking_enabled", Boolean, Defaulted, "1", nullptr)        \
    X(reasoningEffort, "reasoning_effort", Text, Optional, nullptr, nullptr)        \
    X(toolsEnabled, "tools_enabled", Boolean, Defaulted, "1", nullptr)              \
    X(pinned, "pinned", Boolean, Defaulted, "0", nullptr)                           \
    X(contextLimit, "context_limit", Integer, Optional, nullptr, nullptr)           \
    X(projectPath, "project_path", Text, Optional, nullptr, nullptr)                \
    X(projectBookmark, "project_bookmark", Text, Optional, nullptr, nullptr)        \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)                \
    X(updatedAt, "updated_at", DateTime, Required, nullptr, nullptr)

// seq has no default, so the writer must work out the message's place in its conversation before
// inserting. role must be given too, while status falls back to 'complete': a message stored while
// it is still being produced has to say so explicitly. The token counts and timings may be null,
// which keeps "not measured" apart from a measured 0. compacted_into holds text without a declared
// reference, so the schema does not check that what it names exists.
#define KV_MESSAGES_COLUMNS(X)                                                                     \
    X(id, "id", Text, Required, nullptr, nullptr)                                                  \
    X(conversationId, "conversation_id", Text, Required, nullptr, "REFERENCES conversations (id)") \
    X(seq, "seq", Integer, Required, nullptr, nullptr)                                             \
    X(role, "role", MessageRole, Required, nullptr, nullptr)                                       \
    X(content, "content", Text, Defaulted, "''", nullptr)                                          \
    X(reasoning, "reasoning", Text, Optional, nullptr, nullptr)                                    \
    X(toolCallsJson, "tool_calls_json", Text, Optional, nullptr, nullptr)                          \
    X(toolCallId, "tool_call_id", Text, Optional, nullptr, nullptr)                                \
    X(name, "name", Text, Optional, nullptr, nullptr)                                              \
    X(toolMetaJson, "tool_meta_json", Text, Optional, nullptr, nullptr)                            \
    X(sourcesJson, "sources_json", Text, Optional, nullptr, nullptr)                               \
    X(status, "status", MessageStatus, Defaulted, "'complete'", nullptr)                           \
    X(error, "error", Text, Optional, nullptr, nullptr)                                            \
    X(model, "model", Text, Optional, nullptr, nullptr)                                            \
    X(promptTokens, "prompt_tokens", Integer, Optional, nullptr, nullptr)                          \
    X(completionTokens, "completion_tokens", Integer, Optional, nullptr, nullptr)                  \
    X(reasoningTokens, "reasoning_tokens", Integer, Optional, nullptr, nullptr)                    \
    X(tokensPerSecond, "tokens_per_second", Real, Optional, nullptr, nullptr)                      \
    X(timeToFirstTokenMs, "time_to_first_token_ms", Integer, Optional, nullptr, nullptr)           \
    X(durationMs, "duration_ms", Integer, Optional, nullptr, nullptr)                              \
    X(compacted, "compacted", Boolean, Defaulted, "0", nullptr)                                    \
    X(compactedInto, "compacted_into", Text, Optional, nullptr, nullptr)                           \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)                               \
    X(updatedAt, "updated_at", DateTime, Required, nullptr, nullptr)

// The reference to messages means attachment rows have to be deleted before their message. kind is
// plain Text here, unlike the kind of a conversation, so it does not pass through a vocabulary
// enum and an unfamiliar word is kept as it is. size_bytes has no default: leaving it out makes
// the insert fail instead of recording 0. There is a created_at but no updated_at column.
#define KV_ATTACHMENTS_COLUMNS(X)                                                   \
    X(id, "id", Text, Required, nullptr, nullptr)                                   \
    X(messageId, "message_id", Text, Required, nullptr, "REFERENCES messages (id)") \
    X(kind, "kind", Text, Required, nullptr, nullptr)                               \
    X(name, "name", Text, Required, nullptr, nullptr)                               \
    X(mime, "mime", Text, Required, nullptr, nullptr)                               \
    X(sizeBytes, "size_bytes", Integer, Required, nullptr, nullptr)                 \
    X(storedPath, "stored_path", Text, Required, nullptr, nullptr)                  \
    X(extractedText, "extracted_text", Text, Optional, nullptr, nullptr)            \
    X(textTruncated, "text_truncated", Boolean, Defaulted, "0", nullptr)            \
    X(extractError, "extract_error", Text, Optional, nullptr, nullptr)              \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)

// A run points at two conversations. conversation_id is the run's own, required and referenced, so
// that conversation must be inserted first; parent_conversation_id is the requester's, optional
// and without a reference, so the schema lets a run outlast it. The default '[]' of tools_json is
// also what AgentManager::spawn writes when no tools are listed. Counters start at 0 instead of
// null, so they can be added to directly. started_at and finished_at may be null, since a queued
// run has neither.
#define KV_AGENT_RUNS_COLUMNS(X)                                                                   \
    X(id, "id", Text, Required, nullptr, nullptr)                                                  \
    X(parentConversationId, "parent_conversation_id", Text, Optional, nullptr, nullptr)            \
    X(parentMessageId, "parent_message_id", Text, Optional, nullptr, nullptr)                      \
    X(toolCallId, "tool_call_id", Text, Optional, nullptr, nullptr)                                \
    X(conversationId, "conversation_id", Text, Required, nullptr, "REFERENCES conversations (id)") \
    X(task, "task", Text, Required, nullptr, nullptr)                                              \
    X(toolsJson, "tools_json", Text, Defaulted, "'[]'", nullptr)                                   \
    X(status, "status", AgentStatus, Defaulted, "'queued'", nullptr)                               \
    X(model, "model", Text, Optional, nullptr, nullptr)                                            \
    X(stepLimit, "step_limit", Integer, Defaulted, "15", nullptr)                                  \
    X(stepsUsed, "steps_used", Integer, Defaulted, "0", nullptr)                                   \
    X(promptTokens, "prompt_tokens", Integer, Defaulted, "0", nullptr)                             \
    X(completionTokens, "completion_tokens", Integer, Defaulted, "0", nullptr)                     \
    X(result, "result", Text, Optional, nullptr, nullptr)                                          \
    X(error, "error", Text, Optional, nullptr, nullptr)                                            \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)                               \
    X(startedAt, "started_at", DateTime, Optional, nullptr, nullptr)                               \
    X(finishedAt, "finished_at", DateTime, Optional, nullptr, nullptr)

// INDEX is a reserved word in SQLite, so SQL that uses this column has to quote it: SELECT "index"
// FROM agent_steps works, and without the quotes it is a syntax error. The run must be stored
// before its steps and deleted after them. Token counts may be null here, while the counters of
// the same name in agent_runs start at 0, so code that adds up steps has to allow for null.
#define KV_AGENT_STEPS_COLUMNS(X)                                                 \
    X(id, "id", Text, Required, nullptr, nullptr)                                 \
    X(runId, "run_id", Text, Required, nullptr, "REFERENCES agent_runs (id)")     \
    X(index, "index", Integer, Required, nullptr, nullptr)                        \
    X(kind, "kind", Text, Required, nullptr, nullptr)                             \
    X(title, "title", Text, Optional, nullptr, nullptr)                           \
    X(content, "content", Text, Defaulted, "''", nullptr)                         \
    X(promptTokens, "prompt_tokens", Integer, Optional, nullptr, nullptr)         \
    X(completionTokens, "completion_tokens", Integer, Optional, nullptr, nullptr) \
    X(createdAt, "created_at", DateTime, Required, nullptr, nullptr)

// The key takes the place of an id, and the row carries no timestamps. value cannot be null, so a
// setting that is not set is a missing row, which getSetting can report as an empty optional; an
// empty text is a set value. Numbers, flags and structures have to be turned into text by whoever
// writes them.
#define KV_SETTINGS_COLUMNS(X)                      \
    X(key, "key", Text, Required, nullptr, nullptr) \
    X(value, "value", Text, Required, nullptr, nullptr)

// created_at is a plain integer here (seconds, as the capture triggers write it).
#define KV_SYNC_OUTBOX_COLUMNS(X)                        \
    X(id, "id", Integer, Generated, nullptr, nullptr)    \
    X(tbl, "tbl", Text, Required, nullptr, nullptr)      \
    X(rowId, "row_id", Text, Required, nullptr, nullptr) \
    X(op, "op", Text, Required, nullptr, nullptr)        \
    X(createdAt, "created_at", Integer, Required, nullptr, nullptr)
