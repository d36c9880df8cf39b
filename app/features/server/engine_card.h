#pragma once
#include "companion/control_records.h"
#include "kv_export.h"

#include <QWidget>

#include <functional>

namespace kv {

// One card per engine: state, detail, the action buttons and the model files.
class KV_APP_EXPORT EngineCard : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> start, stop, restart, logs, switchModel, installModel;
        std::function<void(ServerModelFile)> remove;
    };
    EngineCard(const ServerEngineStatus &engine, bool busy, Actions actions, QWidget *parent = nullptr);
};

} // namespace kv
