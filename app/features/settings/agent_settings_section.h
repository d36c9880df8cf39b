#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QWidget>

class QVBoxLayout;

namespace kv {

class SettingsField;

// The overflow servers of agents: one row per profile, ticked ones with their limit. Hidden with
// fewer than two profiles.
class KV_APP_EXPORT AgentPoolEditor : public QWidget {
    Q_OBJECT
public:
    explicit AgentPoolEditor(QWidget *parent = nullptr);

private:
    void rebuild();

    QWidget *m_rows = nullptr;
    QVBoxLayout *m_layout;
};

// The Agents tab: agents at once, the default step limit, the agents' model and the pool editor.
// Each field writes its key on Enter, as typed; the readers apply defaults and bounds.
class KV_APP_EXPORT AgentSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit AgentSettingsSection(QWidget *parent = nullptr);

private:
    void fill(const SettingsMap &map);

    SettingsField *m_maxConcurrent;
    SettingsField *m_maxSteps;
    SettingsField *m_model;
    bool m_filled = false;
};

} // namespace kv
