/*
 * Turns one conversation, its messages and their attachments into text: Markdown for reading, or
 * JSON with a format name and version for programs. Both forms walk the messages in the order
 * given and look up each one's attachments by message id. The JSON side is put together from small
 * helpers that each build one object, with empty optional values written as null. Nothing here
 * reads the store or writes a file; the caller hands in the records and takes the text.
 */
#include "features/conversations/conversation_exporter.h"

#include "core/client/generation_stats.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace kv {

namespace {

using nlohmann::ordered_json;

QString shortDate(const QDateTime &t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Qt keeps milliseconds only, so the fraction always has three digits.
std::string isoDate(const QDateTime &t)
{
    // The T stands in quotes so that it is taken as a plain letter of the format. The time is
    // local and written without an offset.
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString();
}

std::string utf8(const QString &s) { return s.toStdString(); }

// Keeps the key with null for an empty value, so a reader finds the same keys in each object. The
// conversion runs only when there is a value.
template<typename T, typename F>
ordered_json orNull(const std::optional<T> &v, F convert)
{
    return v ? ordered_json(convert(*v)) : ordered_json(nullptr);
}

ordered_json textOrNull(const std::optional<QString> &v)
{
    return orNull(v, [](const QString &s) { return utf8(s); });
}

template<typename T>
ordered_json valueOrNull(const std::optional<T> &v)
{
    return orNull(v, [](const T &x) { return x; });
}

QString roleLabel(MessageRole role)
{
    if (role == MessageRole::User)
        return QStringLiteral("You");
    if (role == MessageRole::Assistant)
        return QStringLiteral("Assistant");
    if (role == MessageRole::Summary)
        return QStringLiteral("Summary");
    if (role == MessageRole::Tool)
        return QStringLiteral("Tool result");
    // Roles without a label of their own show their stored word.
    return wordOf(role);
}

// A stored list that is not JSON is kept as its text, so the export still has it.
ordered_json toolCalls(const std::optional<QString> &text)
{
    if (!text)
        return nullptr;
    const std::string raw = utf8(*text);
    // With exceptions off, a failed parse gives a discarded value instead of throwing: "[]"
    // becomes an array, while "[{" comes out as that string.
    ordered_json parsed = ordered_json::parse(raw, nullptr, false);
    if (parsed.is_discarded())
        return raw;
    return parsed;
}

ordered_json conversationObject(const Conversation &c)
{
    // ordered_json keeps the order of insertion, so the order of these lines is the order of the
    // keys in the export.
    ordered_json o = ordered_json::object();
    o["id"] = utf8(c.id);
    o["title"] = utf8(c.title);
    o["kind"] = utf8(wordOf(c.kind));
    o["model"] = textOrNull(c.model);
    o["systemPrompt"] = textOrNull(c.systemPrompt);
    o["temperature"] = valueOrNull(c.temperature);
    o["maxTokens"] = valueOrNull(c.maxTokens);
    o["thinkingEnabled"] = c.thinkingEnabled;
    o["pinned"] = c.pinned;
    o["createdAt"] = isoDate(c.createdAt);
    o["updatedAt"] = isoDate(c.updatedAt);
    return o;
}

ordered_json attachmentObject(const Attachment &a)
{
    // Only the description and the extracted text go in; the stored path and the file's bytes are
    // left out.
    ordered_json o = ordered_json::object();
    o["name"] = utf8(a.name);
    o["mime"] = utf8(a.mime);
    o["sizeBytes"] = a.sizeBytes;
    o["kind"] = utf8(a.kind);
    o["extractedText"] = textOrNull(a.extractedText);
    return o;
}

ordered_json messageObject(const Message &m, const QList<Attachment> &attachments)
{
    ordered_json o = ordered_json::object();
    o["id"] = utf8(m.id);
    o["seq"] = m.seq;
    o["role"] = utf8(wordOf(m.role));
    o["content"] = utf8(m.content);
    o["reasoning"] = textOrNull(m.reasoning);
    o["toolCalls"] = toolCalls(m.toolCallsJson);
    o["toolCallId"] = textOrNull(m.toolCallId);
    o["status"] = utf8(wordOf(m.status));
    o["error"] = textOrNull(m.error);
    o["model"] = textOrNull(m.model);
    // The prompt count decides whether there is a usage object at all: without it usage is null,
    // even if a completion count is present.
    if (m.promptTokens) {
        ordered_json usage = ordered_json::object();
        usage["promptTokens"] = *m.promptTokens;
        usage["completionTokens"] = valueOrNull(m.completionTokens);
        usage["reasoningTokens"] = valueOrNull(m.reasoningTokens);
        o["usage"] = usage;
    } else {
        o["usage"] = nullptr;
    }
    o["tokensPerSecond"] = valueOrNull(m.tokensPerSecond);
    o["timeToFirstTokenMs"] = valueOrNull(m.timeToFirstTokenMs);
    o["durationMs"] = valueOrNull(m.durationMs);
    o["compacted"] = m.compacted;
    o["createdAt"] = isoDate(m.createdAt);
    // Created as an array up front, so a message without attachments gets [] and not null.
    ordered_json list = ordered_json::array();
    for (const Attachment &a : attachments)
        list.push_back(attachmentObject(a));
    o["attachments"] = list;
    return o;
}

} // namespace

// Builds a file name without extension from the local creation date and the title. The title "Fix:
// Qt Build!" becomes "fix-qt-build-" and, after trimming the edges, "fix-qt-build". A title with
// no ASCII letter or digit leaves nothing and gives "chat".
QString ConversationExporter::fileStem(const Conversation &conversation)
{
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    // Lower case comes first, because the pattern would treat capitals as separators.
    QString slug = conversation.title.toLower();
    slug.replace(separators, QStringLiteral("-"));
    slug.remove(edges);
    const QString date = conversation.createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
    return date + QLatin1Char('-') + (slug.isEmpty() ? QStringLiteral("chat") : slug);
}

QString ConversationExporter::markdown(const AttachmentsByMessage &attachments, const Conversation &conversation,
                                       const QList<Message> &messages, const QString &profileName)
{
    QString out;
    // Called without text it writes a blank line, which Markdown needs between blocks.
    auto line = [&out](const QString &text = {}) {
        out += text;
        out += QLatin1Char('\n');
    };
    line(QStringLiteral("# ") + conversation.title);
    line();
    line(QStringLiteral("- Profile: ") + profileName);
    if (conversation.model)
        line(QStringLiteral("- Model: ") + *conversation.model);
    line(QStringLiteral("- Created: ") + shortDate(conversation.createdAt));
    line(QStringLiteral("- Updated: ") + shortDate(conversation.updatedAt));
    if (conversation.systemPrompt && !conversation.systemPrompt->trimmed().isEmpty()) {
        line();
        line(QStringLiteral("## System prompt"));
        line();
        line(conversation.systemPrompt->trimmed());
    }
    for (const Message &m : messages) {
        line();
        line(QStringLiteral("## ") + roleLabel(m.role));
        line();
        // A message id without an entry gives an empty list.
        const QList<Attachment> files = attachments.value(m.id);
        for (const Attachment &a : files)
            line(QStringLiteral("- Attachment: %1 (%2, %3)").arg(a.name, a.mime, formatBytes(a.sizeBytes)));
        if (!files.isEmpty())
            line();
        if (m.reasoning && !m.reasoning->trimmed().isEmpty()) {
            line(QStringLiteral("<details><summary>Thinking</summary>"));
            // The blank lines inside the details element end the HTML block, so that the reasoning
            // between them is rendered as Markdown.
            line();
            line(m.reasoning->trimmed());
            line();
            line(QStringLiteral("</details>"));
            line();
        }
        if (!m.content.isEmpty())
            line(m.content.trimmed());
        // The closing line in italics, present only when there is something to say: a finished
        // message with 120 prompt tokens, no completion count and a speed of 8.54 gives "_120 in /
        // ? out · 8.5 tok/s_". The status shows only when it is not Complete.
        QStringList figures;
        if (m.status != MessageStatus::Complete)
            figures << wordOf(m.status);
        // A server that reports only the prompt count leaves the other one unknown.
        if (m.promptTokens)
            figures << QStringLiteral("%1 in / %2 out")
                           .arg(*m.promptTokens)
                           .arg(m.completionTokens ? QString::number(*m.completionTokens) : QStringLiteral("?"));
        if (m.tokensPerSecond)
            figures << QString::number(*m.tokensPerSecond, 'f', 1) + QStringLiteral(" tok/s");
        if (!figures.isEmpty()) {
            line();
            line(QLatin1Char('_') + figures.join(QStringLiteral(" · ")) + QLatin1Char('_'));
        }
    }
    return out;
}

QString ConversationExporter::json(const AttachmentsByMessage &attachments, const Conversation &conversation,
                                   const QList<Message> &messages, const QString &profileName,
                                   const QDateTime &exportedAt)
{
    ordered_json doc = ordered_json::object();
    doc["format"] = "korvane/conversation";
    doc["version"] = 1;
    doc["exportedAt"] = isoDate(exportedAt);
    doc["profile"] = utf8(profileName);
    doc["conversation"] = conversationObject(conversation);
    ordered_json list = ordered_json::array();
    for (const Message &m : messages)
        list.push_back(messageObject(m, attachments.value(m.id)));
    doc["messages"] = list;
    // Indents by two spaces and leaves non-ASCII characters unescaped. The replace handler puts a
    // replacement character where a string holds invalid UTF-8; the default handler would throw
    // and lose the whole export.
    return QString::fromStdString(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

} // namespace kv
