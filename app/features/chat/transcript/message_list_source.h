#pragma once
#include "kv_export.h"
#include "ui/chat_colors.h"
#include "features/chat/transcript/message_tile_data.h"
#include "features/chat/transcript/transcript_view.h"

#include <QHash>

#include <vector>

namespace kv {

// Transcript items made of message rows, each shown by a MessageTile. The chat screen feeds
// it from the watched message list and the live replies; a streamed piece touches one row.
class KV_APP_EXPORT MessageListSource : public TranscriptSource {
public:
    explicit MessageListSource(ChatColors colors, MessageTileActions actions = {});

    void setMessages(std::vector<MessageTileData> messages); // the set of rows changed: reset the view after
    // Replaces one row's data; returns its index (or -1). Tell the view itemChanged(index).
    int update(const MessageTileData &message);
    [[nodiscard]] const MessageTileData &at(int index) const { return m_items[size_t(index)].data; }

    int count() const override { return int(m_items.size()); }
    QString key(int index) const override { return m_items[size_t(index)].data.id; }
    quint64 revision(int index) const override { return m_items[size_t(index)].revision; }
    TranscriptTile *createTile(int index, QVariantMap *state, QWidget *parent) override;
    bool updateTile(TranscriptTile *tile, int index) override;
    int estimateHeight(int index, int width) const override;

private:
    struct Item {
        MessageTileData data;
        quint64 revision = 1;
    };
    ChatColors m_colors;
    MessageTileActions m_actions;
    std::vector<Item> m_items;
    QHash<QString, int> m_index;
};

} // namespace kv
