#pragma once
#include "kv_export.h"
#include "features/chat/header/model_stats.h"
#include "ui/dialog_host.h"
#include "ui/kv_colors.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace kv {

// One line of the dialog: a label and its value; a state row also has a coloured dot.
struct KV_APP_EXPORT StatsRow {
    QString label;
    QString value;
    bool isState = false;
    std::optional<QString> state; // the state a dot shows (state rows only)

    bool operator==(const StatsRow &) const = default;
};

struct KV_APP_EXPORT StatsGroup {
    QString title; // as written; shown upper-cased
    QList<StatsRow> rows;

    bool operator==(const StatsGroup &) const = default;
};

// The groups the dialog shows for a snapshot, in order.
[[nodiscard]] KV_APP_EXPORT QList<StatsGroup> modelStatsGroups(const ModelStatsSnapshot &snapshot);
// The line under the groups when the server gave no figures; none when it did.
[[nodiscard]] KV_APP_EXPORT std::optional<QString> modelStatsNotice(const ModelStatsSnapshot &snapshot);
// The dot of a memory-pressure or thermal state.
[[nodiscard]] KV_APP_EXPORT QColor stateColor(const std::optional<QString> &state, const KvColors &colors);

// "Model & server stats": the figures of modelStatsProvider, a refresh button and Close.
class KV_APP_EXPORT ModelStatsDialog : public DialogCard {
    Q_OBJECT
public:
    ModelStatsDialog(QString profileId, std::optional<QString> model, QWidget *parent = nullptr);
    ~ModelStatsDialog() override;

    void refresh();
    [[nodiscard]] QString key() const { return m_key; }

private:
    void render();
    void showBody(const ModelStatsSnapshot &snapshot);
    void recentre();

    QString m_key;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_spinnerBox = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_body = nullptr;
    std::optional<ModelStatsSnapshot> m_shown;
};

// Opens the statistics of the conversation's profile and model over context's window; completes
// when the dialog closes (Close, Escape or a click outside).
KV_APP_EXPORT QCoro::Task<> showModelStats(QWidget *context, Conversation conversation);

} // namespace kv
