#pragma once
#include "core/client/openai_client.h"
#include "data/records.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kv {

// Before older turns fold into a summary, the model gets one chance to save what is worth
// keeping through the notes tools. Nothing happens for a chat with tools off.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<> saveNotesBeforeCompaction(OpenAiClient client, Conversation conversation,
                                                                   std::optional<QString> projectRoot,
                                                                   std::chrono::milliseconds limit,
                                                                   CancellationTokenPtr stop);

// Up to four rounds in which the model saves the finished work as notes; the topics it wrote.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<QStringList> wrapUpNotes(OpenAiClient client, Conversation conversation,
                                                                std::optional<QString> projectRoot,
                                                                std::chrono::milliseconds limit);

} // namespace kv
