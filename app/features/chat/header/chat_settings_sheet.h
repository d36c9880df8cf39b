#pragma once
#include "data/row_patches.h"
#include "data/records.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;

namespace kv {

class ToggleSwitch;

// "Chat settings" of one conversation: title, system prompt, temperature, max tokens, thinking
// effort and tools, edited from a copy of the row taken when it opened and written on Save.
//
// Save writes the updated time and only the columns whose control differs from what it showed at
// opening, so a change made meanwhile elsewhere (the composer's chips) to a column left alone here
// survives. The Thinking choice writes the effort and the thinking flag together. Cancel, Escape
// or closing the window write nothing. A failed Save keeps the sheet open and shows why.
class KV_APP_EXPORT ChatSettingsSheet : public DialogCard {
    Q_OBJECT
public:
    explicit ChatSettingsSheet(Conversation conversation, QWidget *parent = nullptr);

    // The partial update Save writes at `now`.
    [[nodiscard]] ConversationPatch changes(const QDateTime &now) const;
    [[nodiscard]] std::optional<double> temperature() const { return m_temperature; }

    static constexpr int kTemperatureSteps = 40; // 0 to 2 in steps of 0.05
    static constexpr int kDefaultTemperatureIndex = 14; // 0.70, where the slider rests for the server default

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setTemperature(std::optional<double> value);
    void fitSystemHeight();
    void updateDefaultEffortLabel();
    void save();
    [[nodiscard]] std::optional<QString> chosenEffort() const;


    const Conversation m_row;
    std::optional<double> m_temperature;
    int m_initialEffortIndex = 0;
    bool m_saving = false;

    QLineEdit *m_title = nullptr;
    QPlainTextEdit *m_system = nullptr;
    QLabel *m_temperatureLabel = nullptr;
    QSlider *m_temperatureSlider = nullptr;
    QPushButton *m_default = nullptr;
    QLineEdit *m_maxTokens = nullptr;
    QComboBox *m_effort = nullptr;
    ToggleSwitch *m_tools = nullptr;
};

// Opens the chat settings of a conversation over context's window (the chat header's "Chat
// settings…" item calls this), from its row as stored now. Completes when the sheet closes; does
// nothing when there is no such conversation.
KV_APP_EXPORT QCoro::Task<> showChatSettings(QWidget *context, QString conversationId);

} // namespace kv
