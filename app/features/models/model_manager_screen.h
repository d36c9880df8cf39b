#pragma once
#include "adapters/model_manager.h"
#include "adapters/server_adapter.h"
#include "data/records.h"
#include "kv_export.h"

#include <QAbstractListModel>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace kv {

class IconButton;

// The models of one snapshot. A poll that lists the same ids in the same order changes rows in
// place, so the view keeps its scroll position and hover.
class KV_APP_EXPORT ManagedModelList : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Control { none, spinner, load, unload };

    using QAbstractListModel::QAbstractListModel;
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;

    void setModels(const QList<ManagedModel> &models);
    // What every row shows beside its model; repaints all rows.
    void setContext(std::optional<QString> defaultModel, QSet<QString> pending, bool canLoad, bool adapterKnown);

    [[nodiscard]] const ManagedModel &model(int row) const { return m_models.at(row); }
    [[nodiscard]] const QList<ManagedModel> &models() const { return m_models; }
    [[nodiscard]] bool isDefault(int row) const { return m_defaultModel && *m_defaultModel == m_models.at(row).id; }
    [[nodiscard]] bool canLoad() const { return m_canLoad; }
    [[nodiscard]] Control control(int row) const;
    [[nodiscard]] bool controlEnabled() const { return m_adapterKnown; }
    [[nodiscard]] QString subtitle(int row) const;

private:
    QList<ManagedModel> m_models;
    std::optional<QString> m_defaultModel;
    QSet<QString> m_pending;
    bool m_canLoad = false;
    bool m_adapterKnown = false;
};

// Paints a model row: status dot, id with the default star, subtitle, the star button and the
// Load/Unload button or a spinner. Clicks on the two buttons come out as signals.
class KV_APP_EXPORT ModelRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 58;

    explicit ModelRowDelegate(ManagedModelList *list, QObject *parent = nullptr);
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    [[nodiscard]] QRect actionRect(const QRect &row) const;
    [[nodiscard]] QRect starRect(const QRect &row) const;
    // The small star after a default model's title, where the row shows one.
    [[nodiscard]] std::optional<QRect> titleStarRect(const QRect &row, int index) const;
    // The tooltip for a point of a row: the stars', else the model id.
    [[nodiscard]] QString toolTipAt(const QRect &row, int index, QPoint at) const;

Q_SIGNALS:
    void starClicked(int row);
    void loadClicked(int row);
    void unloadClicked(int row);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
    [[nodiscard]] QString elidedTitle(const QRect &row, int index) const;

    ManagedModelList *m_list;
};

// A profile's model server: its models with status, size and context, its memory, load and unload
// where the server type allows, and the default model for new chats. It watches the profile's
// poller only while shown, so the embedded settings tab stops polling when another tab shows.
class KV_APP_EXPORT ModelManagerScreen : public QWidget {
    Q_OBJECT
public:
    ModelManagerScreen(Profile profile, bool embedded, QWidget *parent = nullptr);
    ~ModelManagerScreen() override;

    [[nodiscard]] ManagedModelList *list() const { return m_list; }
    [[nodiscard]] ModelRowDelegate *delegate() const { return m_delegate; }
    [[nodiscard]] QListView *view() const { return m_view; }
    [[nodiscard]] const Profile &profile() const { return m_profile; }
    [[nodiscard]] bool watching() const { return bool(m_watch); }

Q_SIGNALS:
    void closeRequested();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void followAdapter();
    [[nodiscard]] bool canLoad() const;
    [[nodiscard]] QList<QString> loadedIds() const;
    void run(QString key, std::function<QCoro::Task<>()> action);
    void makeDefault(const QString &model);
    void load(int row, bool unload);
    void unloadAll();

    Profile m_profile;
    bool m_embedded;
    ModelManagerWatch m_watch;
    QMetaObject::Connection m_pollChanged;
    std::shared_ptr<ServerAdapter> m_adapter;
    QTimer m_spin;

    QLabel *m_title;
    QLabel *m_subtitle;
    QPushButton *m_unloadAll;
    IconButton *m_refresh;
    IconButton *m_close = nullptr;
    QWidget *m_memory;
    QLabel *m_memoryText;
    QProgressBar *m_memoryBar;
    QWidget *m_errorRow;
    QLabel *m_errorText;
    QStackedWidget *m_body;
    QLabel *m_empty;
    QListView *m_view;
    ManagedModelList *m_list;
    ModelRowDelegate *m_delegate;
    QLabel *m_footer;
};

} // namespace kv
