#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

class AttachmentFiles;

// What one message tile shows: the stored row's fields it reads, the live entry of a reply
// that streams, and the flags and values the chat screen works out for it.
struct KV_APP_EXPORT MessageTileData {
    // stored row
    QString id;
    QString conversationId;
    MessageRole role{};
    QString content;
    std::optional<QString> reasoning;
    MessageStatus status{};
    std::optional<QString> error;
    QDateTime createdAt;
    std::optional<qint64> durationMs;
    std::optional<qint64> completionTokens;
    std::optional<double> tokensPerSecond;
    std::optional<qint64> reasoningTokens;
    std::optional<QString> sourcesJson;
    QList<Attachment> attachments; // the message's rows, stored order; empty while they load

    // live entry while the reply streams
    bool hasLive = false;
    std::optional<QString> liveContent;
    std::optional<QString> liveReasoning;
    std::optional<double> liveSpeed; // estimated tokens per second, absent at first

    // from the screen
    bool lastReply = false;
    bool streaming = false;  // a reply of this conversation streams
    bool inToolRun = false;  // followed by its tool-call tiles
    bool busy = false;       // a send, retry or continue has started but not yet streams
    std::optional<QString> modelLoading; // model being loaded for this conversation
    std::optional<QString> effort;       // the conversation's effective thinking effort, once loaded
    std::optional<QString> activity;     // activity summary of the reasoning shown
    bool readOnly = false;               // an agent's transcript: nothing offered that changes rows

    [[nodiscard]] QString shownText() const { return liveContent && !liveContent->isEmpty() ? *liveContent : content; }
    [[nodiscard]] QString shownReasoning() const
    {
        if (liveReasoning && !liveReasoning->isEmpty())
            return *liveReasoning;
        return reasoning.value_or(QString());
    }
    [[nodiscard]] bool isUser() const { return role == MessageRole::User; }
    bool operator==(const MessageTileData &) const = default;
};

// What a tile's buttons ask of the chat controller.
struct KV_APP_EXPORT MessageTileActions {
    std::function<void(const MessageTileData &message, const QString &text)> editAndResend;
    std::function<void(const QString &conversationId)> regenerate;
    std::function<void(const QString &conversationId, const QString &text)> send;
    // Stored files behind the attachment views; null: the application's own.
    std::shared_ptr<AttachmentFiles> files;
};

// A status line under a reply and the colour token it takes.
struct KV_APP_EXPORT FooterStatus {
    enum class Tone { Warning, Faint, Error };
    QString text;
    Tone tone = Tone::Faint;
    bool offersContinue = false;
    bool operator==(const FooterStatus &) const = default;
};

[[nodiscard]] KV_APP_EXPORT QStringList footerFigures(const MessageTileData &m);
[[nodiscard]] KV_APP_EXPORT std::optional<FooterStatus> footerStatus(const MessageTileData &m, bool showActions);
// Set on the last reply while nothing of its conversation streams or starts.
[[nodiscard]] KV_APP_EXPORT bool footerShowsActions(const MessageTileData &m);

// The reply's sources: each element of a JSON array, in order; anything else gives none.
[[nodiscard]] KV_APP_EXPORT QStringList messageSources(const std::optional<QString> &sourcesJson);
// "1  example.com": position, two spaces, host without its first "www.".
[[nodiscard]] KV_APP_EXPORT QString sourceChipLabel(int position, const QString &source);

} // namespace kv
