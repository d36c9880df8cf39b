#pragma once
#include "kv_export.h"
#include "adapters/server_stats.h"
#include "core/providers/providers.h"
#include "data/records.h"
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

// One computed set of figures for the statistics dialog.
struct KV_APP_EXPORT ModelStatsSnapshot {
    QString model;
    std::optional<qint64> contextWindow;
    int replies = 0;
    std::optional<double> averageSpeed;        // tokens per second
    std::optional<double> averageFirstTokenMs;
    std::optional<double> averageDurationMs;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    qint64 thinkingTokens = 0;
    std::optional<ServerStats> server;
    std::optional<QString> serverNotice; // why there are no server figures

    // The reply figures of stored assistant messages: means over the messages that carry a value.
    [[nodiscard]] static ModelStatsSnapshot fromReplies(QString model, std::optional<qint64> contextWindow,
                                                        const QList<Message> &replies);

    bool operator==(const ModelStatsSnapshot &) const = default;
};

// The key of modelStatsProvider for a profile and the chat's model (none: the server's default).
[[nodiscard]] KV_APP_EXPORT QString modelStatsKey(const QString &profileId, const std::optional<QString> &model);

// The figures of one (profile, model): the server's model list, the profile's replies of the last
// 7 days and the server adapter's metrics. Computed again when the model list changes.
extern KV_APP_EXPORT const FutureProviderFamily<ModelStatsSnapshot> modelStatsProvider;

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
