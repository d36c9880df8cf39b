#pragma once
#include "kv_export.h"
#include "data/settings_map.h"

#include <QHash>
#include <QWidget>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace kv {

class SettingsField;
class SettingsSelect;

// The overflow servers of agents: one row per profile, ticked ones with their limit. Hidden with
// fewer than two profiles.
class KV_APP_EXPORT AgentPoolEditor : public QWidget {
    Q_OBJECT
public:
    explicit AgentPoolEditor(QWidget *parent = nullptr);

private:
    // One server's line: its tick, its name and, while ticked, how many agents at once.
    struct Row {
        QWidget *row = nullptr;
        QCheckBox *tick = nullptr;
        QLabel *name = nullptr;
        QLabel *atOnce = nullptr;
        SettingsSelect *limit = nullptr;
    };
    void refresh();
    [[nodiscard]] Row rowFor(const QString &id);

    QVBoxLayout *m_layout;
    QHash<QString, Row> m_poolRows; // by profile id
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
