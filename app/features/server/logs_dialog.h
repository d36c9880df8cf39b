/*
 * Declares a log card that keeps the outcome of its latest load in two optionals, both empty while
 * a load is running.
 */
#pragma once
#include "companion/control_records.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace kv {

class IconButton;
class ServerController;

// The last lines of one engine's log on the server; Refresh loads them again, Copy copies them.
class KV_APP_EXPORT LogsDialog : public DialogCard {
    Q_OBJECT
public:
    LogsDialog(ServerEngineStatus engine, std::shared_ptr<ServerController> controller, QWidget *parent = nullptr);

    [[nodiscard]] std::optional<QStringList> lines() const { return m_lines; }
    [[nodiscard]] std::optional<QString> error() const { return m_error; }
    void load();

private:
    // Picks the visible page from m_lines and m_error; run at the start and end of a load.
    void present();

    ServerEngineStatus m_engine;
    std::shared_ptr<ServerController> m_controller;
    // An empty list is a log without lines, unlike no value.
    std::optional<QStringList> m_lines;
    std::optional<QString> m_error;
    // Number of the newest load; replies to older ones are ignored.
    int m_generation = 0;
    QStackedWidget *m_body;
    QLabel *m_errorText;
    QLabel *m_empty;
    QPlainTextEdit *m_text;
    IconButton *m_copy;
};

} // namespace kv
