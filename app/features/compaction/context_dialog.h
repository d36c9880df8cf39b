#pragma once
#include "data/records.h"
#include "engine/compaction/context_tracker.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;

namespace kv {


// "Context window": how full one conversation's context is and where the figures come from,
// "Compact now", and the settings that steer compaction for it. Every change is written at once
// (a failed write shows why in a snack bar); the figures follow the store and the chat controller
// while the dialog is open.
//
// The threshold slider has 14 positions, 0.30 to 0.95 in steps of 0.05. A stored threshold outside
// that range puts the slider at the nearer end and the label shows the stored value; nothing is
// written until the user moves the slider. The three fields apply on Enter only.
class KV_APP_EXPORT ContextDialog : public DialogCard {
    Q_OBJECT
public:
    explicit ContextDialog(QString conversationId, QWidget *parent = nullptr);

    [[nodiscard]] const QString &conversationId() const { return m_id; }

    // "12000 of 32768 tokens in use (37%)"
    [[nodiscard]] static QString headline(const ContextUsage &usage);
    // Where the usage and the limit come from, and how much is compacted already.
    [[nodiscard]] static QString explanation(const ContextUsage &usage, const QList<Message> &messages);
    // The slider position of a threshold, clamped to the slider's ends.
    [[nodiscard]] static int thresholdIndex(double threshold);
    // The stored text of a slider position: "0.30" … "0.95".
    [[nodiscard]] static QString thresholdText(int index);

    static constexpr int kThresholdSteps = 13;

Q_SIGNALS:
    // The dialog showed the figures again.
    void refreshed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class UsageBar;
    class ElidedLabel;

    void scheduleRefresh();
    void refresh();
    void initialise(const Conversation &conversation);
    void thresholdMoved(int index);
    void showThresholdTip();
    void submitKeepTurns();
    void submitChatLimit();
    void submitModelLimit();
    void compactPressed();
    void setCompacting(bool compacting);

    void thresholdWriteFailed(const QString &value);

    QString m_id;
    bool m_ready = false;
    bool m_initialised = false;
    bool m_refreshQueued = false;
    // The last threshold the slider wrote, until the store shows it: earlier values the store
    // delivers meanwhile are stale and must not move the slider back.
    std::optional<QString> m_pendingThreshold;
    std::optional<QString> m_model;

    QWidget *m_content = nullptr;
    QLabel *m_headline = nullptr;
    QLabel *m_explanation = nullptr;
    UsageBar *m_bar = nullptr;
    QLabel *m_error = nullptr;
    QSlider *m_threshold = nullptr;
    QLabel *m_thresholdLabel = nullptr;
    QLineEdit *m_keepTurns = nullptr;
    QLineEdit *m_chatLimit = nullptr;
    QWidget *m_modelRow = nullptr;
    ElidedLabel *m_modelLabel = nullptr;
    QLineEdit *m_modelLimit = nullptr;
    QPushButton *m_compact = nullptr;
    QTimer *m_spin = nullptr;
    int m_spinAngle = 0;
};

// Opens the context dialog of a conversation over context's window (the chat header's meter and
// its "Context & compaction…" item call this). Escape, a click outside it or "Close" close it;
// the task completes then. Nothing is saved on closing: every change was written when made.
KV_APP_EXPORT QCoro::Task<> showContextDialog(QWidget *context, QString conversationId);

} // namespace kv
