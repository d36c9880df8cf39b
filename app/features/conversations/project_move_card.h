#pragma once
#include "kv_export.h"
#include "features/conversations/conversation_actions.h"
#include "ui/dialog_host.h"

#include <QAbstractButton>

namespace kv {

// One option of the move dialog: a folder glyph (filled for the current folder), the folder's
// name over its path, and the chat count at the end.
class KV_APP_EXPORT ProjectOptionRow : public QAbstractButton {
    Q_OBJECT
public:
    ProjectOptionRow(ProjectEntry entry, bool current, QWidget *parent = nullptr);
    [[nodiscard]] const ProjectEntry &entry() const { return m_entry; }
    [[nodiscard]] bool isCurrent() const { return m_current; }
    QSize sizeHint() const override { return {420, 48}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    ProjectEntry m_entry;
    bool m_current;
    bool m_hovered = false;
};

// "Move "<title>" to a project": the folders in use, then "Other folder…". Finishes with the
// chosen entry's index, or "other".
class KV_APP_EXPORT ProjectMoveCard : public DialogCard {
    Q_OBJECT
public:
    ProjectMoveCard(const Conversation &conversation, const QList<ProjectEntry> &entries, QWidget *parent = nullptr);
    [[nodiscard]] QList<ProjectOptionRow *> rows() const;
    [[nodiscard]] QAbstractButton *otherFolder() const { return m_other; }
    [[nodiscard]] bool hasDivider() const { return m_divider != nullptr; }

private:
    QAbstractButton *m_other = nullptr;
    QWidget *m_divider = nullptr;
};

} // namespace kv
