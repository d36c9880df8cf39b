#pragma once
#include "core/client/chat_once.h"
#include "core/client/openai_client.h"
#include "engine/compaction/compactor.h"
#include "kv_export.h"
#include "core/async/cancellation_token.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kv {

// The budgets of one compaction, from the context window L (8192 when unknown).
struct KV_APP_EXPORT CompactionBudget {
    int words = 0;            // L × 0.1 × 0.75, 200 … 1200
    qint64 chunkTokens = 0;   // L × 0.55, 2000 … 20000
    qint64 keptTokens = 0;    // L × 0.35
    int replyTokens = 0;      // summaryMaxTokens(words)

    [[nodiscard]] static CompactionBudget forWindow(std::optional<qint64> window);
};

// 3 × words, 600 … 4000.
[[nodiscard]] KV_APP_EXPORT int summaryMaxTokens(int words);

// A summary the token limit cut off: back to its last line break or sentence end, when that lies
// in the second half; otherwise unchanged (trailing white space dropped).
[[nodiscard]] KV_APP_EXPORT QString trimCutSummary(const QString &text);

// Stop ended a compaction, its notes pass or its summary; nothing was written.
class KV_APP_EXPORT CompactionStopped : public std::runtime_error {
public:
    CompactionStopped() : std::runtime_error("stopped") {}
};

inline const QString kSummaryTimeoutMessage =
    QStringLiteral("The summary request did not finish in 4 minutes; the server may have restarted.");

// The summary request: temperature 0.2, thinking off, no effort and no tools, the whole stream
// bounded by limit. Throws the stream's error, a TimeoutException, a ConnectionException for a
// reply of reasoning only, or CompactionStopped.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<SummaryResult>
summariseWith(OpenAiClient client, std::optional<QString> model, QList<ChatMessageInput> messages, int words,
              CancellationTokenPtr stop = {}, std::chrono::milliseconds limit = std::chrono::minutes(4));

} // namespace kv
