#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "engine/compaction/context_tracker.h"
#include "ui/kv_colors.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;

namespace kv {

class IconButton;
class ProjectChip;

// The used share of the context window; none without a limit (or a zero one).
[[nodiscard]] KV_APP_EXPORT std::optional<double> contextFraction(const ContextUsage &usage);
// The ring's colour: error at the compaction threshold, warning from 0.8 × threshold, accent below,
// muted text without a fraction.
[[nodiscard]] KV_APP_EXPORT QColor contextMeterColor(std::optional<double> fraction, double threshold,
                                                     const KvColors &colors);
// "5.3k / 32k", "5.3k / ?" without a limit, "compacting…" while the chat is compacted.
[[nodiscard]] KV_APP_EXPORT QString contextMeterLabel(const ContextUsage &usage, bool compacting);
[[nodiscard]] KV_APP_EXPORT QString contextMeterTooltip(const ContextUsage &usage);

// The ring and its label; a click asks for the context dialog.
class KV_APP_EXPORT ContextMeter : public QWidget {
    Q_OBJECT
public:
    explicit ContextMeter(QWidget *parent = nullptr);

    void setUsage(const ContextUsage &usage, double threshold, bool compacting);
    [[nodiscard]] QString label() const;
    [[nodiscard]] QColor ringColor() const;
    [[nodiscard]] bool isSpinning() const;

    [[nodiscard]] QSize sizeHint() const override;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateSpin();

    ContextUsage m_usage;
    double m_threshold = 0.75;
    bool m_compacting = false;
    QTimer *m_spin = nullptr;
    int m_angle = 0;
};

// The bar over one conversation: title with its project chip, context meter, token total and the
// chat menu.
class KV_APP_EXPORT ChatHeader : public QWidget {
    Q_OBJECT
public:
    explicit ChatHeader(const Conversation &conversation, QWidget *parent = nullptr);

    void setConversation(const Conversation &conversation);
    // An empty list while the messages load.
    void setMessages(const QList<Message> &messages);

    [[nodiscard]] const Conversation &conversation() const { return m_conversation; }
    [[nodiscard]] ProjectChip *projectChip() const { return m_chip; }
    [[nodiscard]] ContextMeter *contextMeter() const { return m_meter; }
    [[nodiscard]] QString title() const { return m_conversation.title; }
    // The title as painted: cut with an ellipsis when the bar is too narrow.
    [[nodiscard]] QString shownTitle() const;
    [[nodiscard]] int titleLeft() const;
    [[nodiscard]] QString tokenTotal() const; // empty when hidden
    // The menu's labels in order, "" for separators.
    [[nodiscard]] static QStringList menuLabels();
    // The menu while it is open.
    [[nodiscard]] QMenu *openMenu() const { return m_menu; }

    // The button that shows or hides the sidebar, placed before the title; the header owns it.
    // The workspace provides it, since the sidebar is the workspace's.
    void setSidebarToggle(QWidget *toggle);
    [[nodiscard]] QWidget *sidebarToggle() const { return m_sidebarToggle; }
    // The terminal pane's button, after the sidebar's; the header owns it.
    void setTerminalToggle(QWidget *toggle);
    [[nodiscard]] QWidget *terminalToggle() const { return m_terminalToggle; }

    // Runs the notes wrap-up of this conversation (the menu's "Wrap up" entry, dimmed while unset).
    std::function<void()> onWrapUp;

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void usageChanged();
    void relayout();
    void showMenu();
    void choose(const QString &value);
    void openStats();
    void openModels();
    void openContext();

    Conversation m_conversation;
    qint64 m_promptTotal = 0;
    qint64 m_completionTotal = 0;
    ProjectChip *m_chip;
    ContextMeter *m_meter;
    QWidget *m_total;
    QWidget *m_totalSeparator;
    QWidget *m_menuSeparator;
    IconButton *m_menuButton;
    QPointer<QMenu> m_menu;
    QPointer<QWidget> m_sidebarToggle;
    QPointer<QWidget> m_terminalToggle;
    QRect m_titleRect;
};

} // namespace kv
