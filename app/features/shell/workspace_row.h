#pragma once
#include "kv_export.h"

#include <QLayout>

#include <vector>

namespace kv {

// The workspace row: fixed pieces at the left (the sidebar and its handle), the chat column, and
// the side panels at the right edge. The panels take their own widths while the chat keeps at
// least its minimum; short of room they shrink toward their minimums together, and past that they
// lie over the chat's right part, so that every control of a panel stays on the window.
class KV_APP_EXPORT WorkspaceRow : public QLayout {
public:
    // Below this the chat header's title and the composer's chips no longer read (the chips keep the
    // start of their labels here).
    static constexpr int kChatMinWidth = 520;

    explicit WorkspaceRow(QWidget *parent = nullptr);
    ~WorkspaceRow() override;

    // Left of the chat, at its own width.
    void addFixed(QWidget *widget);
    // The chat column; a later call replaces the widget in place and returns the old one.
    QWidget *setChat(QWidget *widget);
    // Right of the chat, in call order: its width and the least it may shrink to.
    void addPanel(QWidget *widget, int width, int minimum);
    // Whether the panels lie over the chat at the current width.
    [[nodiscard]] bool overlaysChat() const { return m_overlay; }

    void addItem(QLayoutItem *item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    enum class Role { Fixed, Chat, Panel };
    struct Entry {
        QLayoutItem *item;
        Role role;
        int width = 0;
        int minimum = 0;
    };
    [[nodiscard]] static bool shown(const Entry &e) { return !e.item->isEmpty(); }

    std::vector<Entry> m_entries;
    bool m_overlay = false;
};

} // namespace kv
