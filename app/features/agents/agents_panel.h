#pragma once
#include "adapters/model_manager.h"
#include "agents/agent_records.h"
#include "data/records.h"
#include "kv_export.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QListView;
class QPushButton;

namespace kv {

class IconButton;

// One run card's texts and colours, from the stored row and, when the run has one in this
// process, its live state.
struct KV_APP_EXPORT RunCardView {
    AgentStatus status{};
    int step = 0;
    int stepLimit = 0;
    bool active = false;     // running or queued: a stop control and a progress bar
    QString statusLine;
    QString dotRole;         // "ok", "warn", "muted", "danger"
    bool failedLine = false; // the status line in the danger colour
    std::optional<double> progress;

    [[nodiscard]] static RunCardView of(const AgentRun &run, const std::optional<AgentLiveState> &live,
                                        const QDateTime &now);
    // "45s", "1m 5s"; none without a start.
    [[nodiscard]] static std::optional<QString> elapsed(const AgentRun &run, const QDateTime &now);
};

// The runs of agentRunsProvider with their live states. A live change repaints its own row.
class KV_APP_EXPORT AgentRunsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { RunRole = Qt::UserRole + 1, LiveRole, ViewRole, SelectedRole };
    explicit AgentRunsModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] const QList<AgentRun> &runs() const { return m_runs; }
    [[nodiscard]] std::optional<AgentLiveState> liveOf(const QString &runId) const;
    [[nodiscard]] int activeCount() const;

private:
    void setRuns(const QList<AgentRun> &runs);
    void setLive(const AgentsState &state);
    void setSelected(const std::optional<QString> &conversationId);

    QList<AgentRun> m_runs;
    AgentsState m_live;
    std::optional<QString> m_selected;
};

// Paints a run card: status dot, task, steps, stop control, progress and status line.
class KV_APP_EXPORT RunCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 112;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The stop control's tooltip.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
    // Where the stop control of an active card sits in a card's rectangle.
    [[nodiscard]] static QRect stopRect(const QRect &card);
};

// The model server summary of the active profile: memory, model and context. Watches the
// profile's poller only while shown.
class KV_APP_EXPORT ServerBlock : public QWidget {
    Q_OBJECT
public:
    explicit ServerBlock(QWidget *parent = nullptr);
    void setProfile(const std::optional<Profile> &profile);
    [[nodiscard]] QString memoryText() const;
    [[nodiscard]] std::optional<double> memoryFill() const;
    [[nodiscard]] QString modelText() const;
    [[nodiscard]] QString contextText() const;
    [[nodiscard]] bool watching() const { return bool(m_watch); }
    [[nodiscard]] ModelManagerPoller *poller() const { return m_watch.poller(); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    std::optional<Profile> m_profile;
    ModelManagerWatch m_watch;
    QMetaObject::Connection m_changed;
    QLabel *m_memory;
    QLabel *m_model;
    QLabel *m_context;
    QWidget *m_bar;
};

// The agents side panel: its header with the running count, "+" and "Cancel all", the run cards
// newest first, a hint, and the active profile's server block.
class KV_APP_EXPORT AgentsPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 312;
    static constexpr int kMinWidth = 280; // where the window is short of room
    explicit AgentsPanel(QWidget *parent = nullptr);

    [[nodiscard]] QListView *list() const { return m_list; }
    [[nodiscard]] AgentRunsModel *model() const { return m_model; }
    [[nodiscard]] QLabel *badge() const { return m_badge; }
    [[nodiscard]] QLabel *info() const { return m_info; }
    [[nodiscard]] IconButton *addButton() const { return m_add; }
    [[nodiscard]] QPushButton *cancelAllButton() const { return m_cancelAll; }
    [[nodiscard]] IconButton *closeButton() const { return m_close; }
    [[nodiscard]] ServerBlock *serverBlock() const { return m_server; }
    // What a click on the card of this row does (tests call it like the view does).
    void clickCard(int row, QPoint pos = {});

private:
    void refresh();

    AgentRunsModel *m_model;
    QListView *m_list;
    QLabel *m_badge;
    QLabel *m_info;
    IconButton *m_add;
    QPushButton *m_cancelAll;
    IconButton *m_close;
    ServerBlock *m_server;
};

// The panel's place in the workspace: a 1 px divider and the panel, shown while
// agentsPanelOpenProvider is true. The panel is built the first time it opens.
class KV_APP_EXPORT AgentsPanelSlot : public QWidget {
    Q_OBJECT
public:
    explicit AgentsPanelSlot(QWidget *parent = nullptr);
    // Null until the panel has been open once.
    [[nodiscard]] AgentsPanel *panel() const { return m_panel; }

private:
    void follow(bool open);

    AgentsPanel *m_panel = nullptr;
};

} // namespace kv
