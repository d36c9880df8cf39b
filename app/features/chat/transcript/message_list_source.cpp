/*
 * Keeps the transcript's message rows in order and makes, refills and measures tiles for them. A
 * table from id to index lets a changed message reach its row directly, and that row's revision
 * number rises with each change. Callers must pass an index below count().
 */
#include "features/chat/transcript/message_list_source.h"

#include "features/chat/transcript/message_tile.h"

namespace kv {

MessageListSource::MessageListSource(ChatColors colors, MessageTileActions actions)
    : m_colors(std::move(colors)), m_actions(std::move(actions))
{
}

void MessageListSource::setMessages(std::vector<MessageTileData> messages)
{
    m_items.clear();
    m_index.clear();
    m_items.reserve(messages.size());
    for (auto &m : messages) {
        // If an id occurs twice, both rows stay but update reaches only the later one.
        m_index.insert(m.id, int(m_items.size()));
        m_items.push_back(Item{std::move(m), 1});
    }
}

int MessageListSource::update(const MessageTileData &message)
{
    const int i = m_index.value(message.id, -1);
    if (i < 0)
        return -1;
    m_items[size_t(i)].data = message;
    ++m_items[size_t(i)].revision;
    return i;
}

TranscriptTile *MessageListSource::createTile(int index, QVariantMap *state, QWidget *parent)
{
    return new MessageTile(m_items[size_t(index)].data, state, m_colors, m_actions, parent);
}

bool MessageListSource::updateTile(TranscriptTile *tile, int index)
{
    auto *mt = qobject_cast<MessageTile *>(tile);
    if (!mt)
        return false;
    mt->setData(m_items[size_t(index)].data);
    return true;
}

int MessageListSource::estimateHeight(int index, int width) const
{
    // Roughly: lines of body text at the column width, plus the footer.
    const MessageTileData &m = m_items[size_t(index)].data;
    const int column = qMax(200, qMin(820, width - 48));
    const int charsPerLine = qMax(20, column / 7);
    // At width 868 the column is 820 and a line holds 117 characters; 300 characters with two line
    // breaks give 2 + 2 + 1 = 5 lines, so 170 px for a user message.
    const int lines = int(m.shownText().size()) / charsPerLine + int(m.shownText().count(QLatin1Char('\n'))) + 1;
    return lines * 22 + (m.isUser() ? 60 : 70);
}

} // namespace kv
