#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

namespace kv {

class SettingsRow;
class SettingsSelect;
class SettingsStepper;
class ToggleSwitch;

// The "Context & memory" tab: trimming, read-ahead, the automatic context cap and compaction,
// then the data folder and "Delete all data".
class KV_APP_EXPORT ContextTab : public QWidget {
    Q_OBJECT
public:
    explicit ContextTab(QWidget *parent = nullptr);

    // The slider position of a threshold: 0.50 + 0.05 × i, clamped to 0..9.
    [[nodiscard]] static int sliderPosition(double threshold);
    // What a slider position stores: "0.50" … "0.95".
    [[nodiscard]] static QString thresholdText(int position);
    // threshold × 100, rounded half away from zero, and "%".
    [[nodiscard]] static QString percentText(double threshold);

private:
    void showSettings(const SettingsMap &map);
    void deleteEverything();

    ToggleSwitch *m_trimStale;
    SettingsStepper *m_verbatim;
    ToggleSwitch *m_prepareNext;
    SettingsSelect *m_autoCap;
    SettingsRow *m_compactRow;
    QLabel *m_percent;
    QSlider *m_threshold;
    SettingsStepper *m_keepTurns;
    QPushButton *m_reveal;
    QString m_dataFolder;
};

} // namespace kv
