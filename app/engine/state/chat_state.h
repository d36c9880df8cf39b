#pragma once
#include "core/state/attachment_service.h"
#include "core/client/generation_stats.h"
#include "kv_export.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace kv {

// The text of a reply step while it is being generated.
struct KV_APP_EXPORT LiveMessage {
    QString content;
    QString reasoning;
    QDateTime startedAt;
    std::optional<QDateTime> firstTokenAt;

    // The speed shown while the reply streams (both texts, counted from the first token).
    [[nodiscard]] std::optional<double> estimatedTokensPerSecond() const
    {
        return GenerationStats::estimate(content.size() + reasoning.size(), firstTokenAt);
    }
    friend bool operator==(const LiveMessage &, const LiveMessage &) = default;
};

// Replacements for ChatState::copyWith; unset members carry over.
struct KV_APP_EXPORT ChatStateChanges {
    std::optional<QSet<QString>> runningTools{};
    std::optional<QMap<QString, LiveMessage>> live{};
    std::optional<QMap<QString, QString>> streamingByConversation{};
    std::optional<QMap<QString, QList<PendingAttachment>>> pending{};
    std::optional<QString> attachError{};
    bool clearAttachError = false;
    std::optional<QMap<QString, QString>> modelLoading{};
    std::optional<QSet<QString>> compacting{};
    std::optional<QString> compactionError{};
    bool clearCompactionError = false;
    std::optional<QSet<QString>> busy{};
};

// What the chat engine shows beyond the stored rows. A value: every change publishes a new one.
struct KV_APP_EXPORT ChatState {
    QSet<QString> runningTools;                       // tool-call ids running now
    QMap<QString, LiveMessage> live;                  // assistant message id → live text
    QMap<QString, QString> streamingByConversation;   // conversation id → assistant message id
    QMap<QString, QList<PendingAttachment>> pending;  // conversation id → picked attachments
    std::optional<QString> attachError;
    QMap<QString, QString> modelLoading;              // conversation id → model being loaded
    QSet<QString> compacting;
    std::optional<QString> compactionError;
    QSet<QString> busy; // conversations whose send, retry or resend has not ended yet

    [[nodiscard]] ChatState copyWith(ChatStateChanges changes) const;
    [[nodiscard]] QList<PendingAttachment> pendingFor(const QString &conversationId) const
    {
        return pending.value(conversationId);
    }
    [[nodiscard]] bool isStreaming(const QString &conversationId) const
    {
        return streamingByConversation.contains(conversationId);
    }
    // Busy covers the moments before a reply streams and between its steps.
    [[nodiscard]] bool isBusy(const QString &conversationId) const
    {
        return busy.contains(conversationId) || isStreaming(conversationId);
    }
};

} // namespace kv
