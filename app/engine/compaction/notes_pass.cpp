/*
 * Lets the model save what matters in a conversation through the notes tools, either before a
 * compaction or when the user wraps up. Both entry points take their tools from notesKit() and
 * their messages from historyOf(), then append an instruction as the last user message.
 * saveNotesBeforeCompaction() sends one request over a recent window and runs the tool calls it
 * gets back. wrapUpNotes() sends the rows without that window and goes on for several rounds,
 * returning tool results to the model.
 */
#include "engine/compaction/notes_pass.h"

#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "engine/request/project_prompt.h"
#include "engine/request/request_builder.h"
#include "engine/compaction/chat_compaction.h"
#include "engine/compaction/context_tracker.h"
#include "engine/compaction/summary_request.h"
#include "tools/notes/notes_store.h"
#include "tools/notes/notes_tools.h"
#include "tools/tier.h"
#include "tools/tool_registry.h"

namespace kv {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kWindowTokens = 20000;
constexpr qint64 kRowOverhead = 8;
constexpr int kNotesPassReplyTokens = 1500;
constexpr int kWrapUpReplyTokens = 3000;

QCoro::Task<std::optional<QString>> notesDigest(std::optional<QString> root)
{
    const auto store = std::make_shared<const NotesStore>(co_await NotesStore::forApp(root));
    co_return co_await notesBootstrap(store);
}

// Takes the place of the byte loader that RequestBuilder::build() expects. It yields an empty
// array for any id, so this pass loads no attachment bytes.
QCoro::Task<QByteArray> noBytes(QString)
{
    co_return QByteArray();
}

// The notes tools of the conversation's store, with no tool log.
struct NotesKit {
    std::shared_ptr<const NotesStore> store;
    std::shared_ptr<ToolRegistry> registry;
    // Stays none when the registry offers no definition list, and the request then goes out
    // without tools.
    std::optional<std::vector<Json>> definitions;
    ToolContext context;
};

QCoro::Task<NotesKit> notesKit(Conversation conversation, std::optional<QString> projectRoot)
{
    NotesKit kit;
    kit.store = std::make_shared<const NotesStore>(co_await NotesStore::forApp(projectRoot));
    // The pass is the user's own wrap-up or compaction: what it writes, global notes included, needs no question.
    QMap<QString, QString> tiers;
    tiers.insert(ToolPermissionKeys::tier(QStringLiteral("notes_write"), QStringLiteral("global")), tierName(Tier::allow));
    kit.registry = std::make_shared<ToolRegistry>(notesTools(kit.store), tiers);
    if (const auto defs = kit.registry->definitions(); defs && defs->is_array())
        kit.definitions = std::vector<Json>(defs->begin(), defs->end());
    kit.context.conversationId = conversation.id;
    // Taken from the store rather than from the argument, so the tools and the store work with the
    // same root.
    kit.context.projectRoot = kit.store->projectRoot();
    co_return kit;
}

// Rebuilds the history with the project system prompt and stale trimming on. verbatimTurns sets
// how many recent turns escape trimming: 1 before a compaction, 2 for a wrap-up.
QCoro::Task<QList<ChatMessageInput>> historyOf(Conversation conversation, std::optional<QString> projectRoot,
                                               QList<Message> rows, int verbatimTurns)
{
    const auto db = databaseProvider.read();
    ProjectPromptInput prompt;
    prompt.systemPrompt = conversation.systemPrompt;
    prompt.projectPath = conversation.projectPath;
    prompt.projectRoot = projectRoot;
    prompt.toolsEnabled = conversation.toolsEnabled;
    prompt.settings = co_await db->getAllSettings();
    prompt.notesDigest = notesDigest;
    const std::optional<QString> system = co_await systemPromptWithProject(prompt);
    RequestOptions options;
    options.trimStale = true;
    options.verbatimTurns = verbatimTurns;
    co_return co_await RequestBuilder::build({}, rows, noBytes, system, options);
}

// Thinking is switched off and the reply capped at maxTokens. The messages arrive as a copy, so
// wrapUpNotes() can keep extending its own list between rounds.
ChatRequest notesRequest(QList<ChatMessageInput> messages, std::optional<QString> model, int maxTokens,
                         std::optional<std::vector<Json>> tools)
{
    ChatRequest request;
    request.messages = std::move(messages);
    request.model = std::move(model);
    request.maxTokens = maxTokens;
    request.thinking = false;
    request.tools = std::move(tools);
    return request;
}

// Reads the topic for the list wrapUpNotes() returns. Blank, malformed or non-object arguments and
// a missing topic give an empty string; a topic that is no string is written as JSON, so the
// number 42 becomes "42".
QString topicArgument(const QString &arguments)
{
    if (arguments.trimmed().isEmpty())
        return {};
    const Json value = Json::parse(arguments.toStdString(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return {};
    const auto topic = value.find("topic");
    if (topic == value.end())
        return {};
    if (topic->is_string())
        return QString::fromStdString(topic->get<std::string>());
    return QString::fromStdString(topic->dump());
}

// Names the project scope when the store has a project root and the global scope otherwise. A
// topic of "parser" asks for a note called "summary-parser".
QString wrapUpPrompt(const QString &topic, bool projectScope)
{
    return QStringLiteral("The user has finished this piece of work. Save it for future sessions using the notes "
                          "tools, then reply \"saved\".\n1. notes_write topic \"summary-")
           + topic + QStringLiteral("\" (mode replace, scope ")
           + (projectScope ? QStringLiteral("project") : QStringLiteral("global"))
           + QStringLiteral(
               ") with: goal; what was done and where (files, tables, commands); decisions and why; open items; "
               "ready-to-run commands or queries. Under 6 KB, headings and bullets.\n2. Append durable facts to "
               "\"decisions\", \"conventions\" or \"architecture\" with mode append where they belong. Skip anything "
               "already recorded.\nDo not repeat the conversation; condense it.");
}

} // namespace

// Walks back from the newest row and prepends, so the window stays in conversation order. With
// costs of 15000, 4000 and 2000 from the newest back, it keeps two rows, as the third would reach
// 21000. The newest uncompacted row is taken whatever its size. A summary is taken even over the
// limit, but one lying behind the row that ends the walk is not reached.
QList<Message> ChatCompaction::recentWindow(const QList<Message> &rows)
{
    QList<Message> window;
    qint64 total = 0;
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        const Message &row = rows[i];
        if (row.compacted)
            continue;
        const qint64 cost = estimateTokens(row.content) + kRowOverhead;
        const bool summary = row.role == MessageRole::Summary;
        if (!window.isEmpty() && total + cost > kWindowTokens && !summary)
            break;
        window.prepend(row);
        total += cost;
    }
    return window;
}

// Does nothing when the conversation has tools disabled. The model gets a single request, so tool
// results are dropped and its text is ignored.
QCoro::Task<> saveNotesBeforeCompaction(OpenAiClient client, Conversation conversation,
                                        std::optional<QString> projectRoot, std::chrono::milliseconds limit,
                                        CancellationTokenPtr stop)
{
    if (!conversation.toolsEnabled)
        co_return;
    const NotesKit kit = co_await notesKit(conversation, projectRoot);
    const QList<Message> rows = co_await databaseProvider.read()->getMessages(conversation.id);
    QList<ChatMessageInput> messages =
        co_await historyOf(conversation, projectRoot, ChatCompaction::recentWindow(rows), 1);
    messages.append(ChatMessageInput{QStringLiteral("user"), ChatCompaction::kNotesPrompt, {}, {}, {}, {}});

    const std::optional<QString> model = co_await ChatCompaction::modelFor(conversation);
    const OneShotReply reply =
        co_await chatOnce(client, notesRequest(messages, model, kNotesPassReplyTokens, kit.definitions), limit, stop);
    if (stop && stop->cancelled())
        throw CompactionStopped();
    for (const ToolCall &call : reply.toolCalls) {
        // Checked before each call, so a stop between two writes skips the remaining ones. Notes
        // written by earlier calls stay.
        if (stop && stop->cancelled())
            throw CompactionStopped();
        (void)co_await kit.registry->dispatch(call, kit.context);
    }
}

// Returns the topics of the successful notes_write calls in call order; a topic written twice
// appears twice. The rounds end when a reply has no tool calls or after kWrapUpRounds requests.
QCoro::Task<QStringList> wrapUpNotes(OpenAiClient client, Conversation conversation,
                                     std::optional<QString> projectRoot, std::chrono::milliseconds limit)
{
    const NotesKit kit = co_await notesKit(conversation, projectRoot);
    // A title that does not normalise to a topic falls back to "chat", so the prompt still names a
    // valid note.
    const QString topic = NotesStore::normalizeTopic(conversation.title).value_or(QStringLiteral("chat"));
    const QList<Message> rows = co_await databaseProvider.read()->getMessages(conversation.id);
    QList<ChatMessageInput> messages = co_await historyOf(conversation, projectRoot, rows, 2);
    messages.append(ChatMessageInput{QStringLiteral("user"),
                                     wrapUpPrompt(topic, kit.store->projectRoot().has_value()), {}, {}, {}, {}});

    QStringList saved;
    for (int round = 0; round < ChatCompaction::kWrapUpRounds; ++round) {
        const std::optional<QString> model = co_await ChatCompaction::modelFor(conversation);
        const OneShotReply reply =
            co_await chatOnce(client, notesRequest(messages, model, kWrapUpReplyTokens, kit.definitions), limit);
        if (reply.toolCalls.isEmpty())
            break;
        std::vector<Json> calls;
        for (const ToolCall &call : reply.toolCalls)
            calls.push_back(call.toJson());
        // The assistant message with its calls must come before the tool messages that answer
        // them. Each result carries the id of its call, which is how the model matches the two in
        // the next round.
        messages.append(ChatMessageInput{QStringLiteral("assistant"), reply.text, {}, calls, {}, {}});
        for (const ToolCall &call : reply.toolCalls) {
            const ToolResult result = co_await kit.registry->dispatch(call, kit.context);
            if (call.name == QLatin1String("notes_write") && !result.isError)
                saved.append(topicArgument(call.arguments));
            // Failed calls are returned as well, which gives the model a chance to correct them in
            // the next round.
            messages.append(ChatMessageInput{QStringLiteral("tool"), result.content, {}, {}, call.id, call.name});
        }
    }
    co_return saved;
}

} // namespace kv
