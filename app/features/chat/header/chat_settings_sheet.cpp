/*
 * Builds the settings card for one conversation and turns its controls into a partial row update.
 * The constructor fills the controls from m_row, a copy that stays unaltered, so changes() can
 * compare each control with what it started from. The temperature is held in m_temperature, and
 * the slider only mirrors it through setTemperature(). save() passes the result of changes() to
 * ConversationSettings and finishes the card only after a successful write. showChatSettings()
 * loads the row first, then opens the card in the window's DialogHost.
 */
#include "features/chat/header/chat_settings_sheet.h"
#include "features/chat/header/header_lookups.h"

#include "core/state/app_providers.h"
#include "data/app_settings.h"
#include "features/chat/settings/conversation_settings.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "ui/labels.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace kv {

namespace {

constexpr int kContentWidth = 520;

QString temperatureText(const std::optional<double> &t)
{
    return t ? QStringLiteral("Temperature: ") + QString::number(*t, 'f', 2)
             : QStringLiteral("Temperature: server default");
}

// One step is 0.05, hence the factor 20: 0.7 gives 14, and 0.72 gives 14.4, which rounds to 14.
// The clamp keeps a stored value outside 0 to 2 on the slider, so 2.5 gives 50 and then 40.
int temperatureIndex(const std::optional<double> &t)
{
    if (!t)
        return ChatSettingsSheet::kDefaultTemperatureIndex;
    return int(std::clamp(std::round(*t * 20.0), 0.0, double(ChatSettingsSheet::kTemperatureSteps)));
}

} // namespace

// m_temperature reads m_row, not the moved-from parameter, which works because m_row is declared
// before it in the class.
ChatSettingsSheet::ChatSettingsSheet(Conversation conversation, QWidget *parent)
    : DialogCard(parent), m_row(std::move(conversation)), m_temperature(m_row.temperature)
{
    setObjectName(QStringLiteral("chatSettings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);

    auto *content = new QWidget(this);
    content->setFixedWidth(kContentWidth);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    layout->addWidget(content);
    const auto caption = [&](const QString &text) {
        column->addWidget(kvLabel(text, 12, &KvColors::textMuted, content));
        column->addSpacing(4);
    };

    column->addWidget(kvLabel(QStringLiteral("Chat settings"), 18, &KvColors::text, content, QFont::Medium));
    column->addSpacing(16);

    caption(QStringLiteral("Title"));
    m_title = new QLineEdit(m_row.title, content);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAcceptDrops(false);
    column->addWidget(m_title);
    column->addSpacing(12);

    caption(QStringLiteral("System prompt"));
    m_system = new QPlainTextEdit(content);
    m_system->setObjectName(QStringLiteral("systemPrompt"));
    m_system->setPlainText(m_row.systemPrompt.value_or(QString()));
    m_system->setAcceptDrops(false);
    m_system->setTabChangesFocus(true);
    m_system->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Connected after setPlainText(), so the first height has to come from the direct call below.
    connect(m_system->document(), &QTextDocument::contentsChanged, this, &ChatSettingsSheet::fitSystemHeight);
    column->addWidget(m_system);
    fitSystemHeight();
    column->addSpacing(12);

    auto *temperatureRow = new QHBoxLayout;
    temperatureRow->setSpacing(12);
    auto *temperatureColumn = new QVBoxLayout;
    temperatureColumn->setSpacing(2);
    m_temperatureLabel = kvLabel({}, 13, &KvColors::textBody, content);
    m_temperatureLabel->setObjectName(QStringLiteral("temperatureLabel"));
    temperatureColumn->addWidget(m_temperatureLabel);
    m_temperatureSlider = new QSlider(Qt::Horizontal, content);
    m_temperatureSlider->setObjectName(QStringLiteral("temperature"));
    m_temperatureSlider->setRange(0, kTemperatureSteps);
    m_temperatureSlider->setPageStep(1);
    temperatureColumn->addWidget(m_temperatureSlider);
    temperatureRow->addLayout(temperatureColumn, 1);
    m_default = new QPushButton(QStringLiteral("Default"), content);
    m_default->setObjectName(QStringLiteral("defaultTemperature"));
    m_default->setProperty("kvButton", QStringLiteral("text"));
    m_default->setAutoDefault(false);
    temperatureRow->addWidget(m_default, 0, Qt::AlignVCenter);
    column->addLayout(temperatureRow);
    column->addSpacing(4);

    caption(QStringLiteral("Max tokens"));
    m_maxTokens = new QLineEdit(m_row.maxTokens ? QString::number(*m_row.maxTokens) : QString(), content);
    m_maxTokens->setObjectName(QStringLiteral("maxTokens"));
    m_maxTokens->setPlaceholderText(QStringLiteral("Server default"));
    // Only a hint to input methods; it rejects nothing, so changes() has to parse the text itself.
    m_maxTokens->setInputMethodHints(Qt::ImhDigitsOnly);
    m_maxTokens->setAcceptDrops(false);
    column->addWidget(m_maxTokens);
    column->addSpacing(8);

    caption(QStringLiteral("Thinking"));
    m_effort = new QComboBox(content);
    m_effort->setObjectName(QStringLiteral("thinking"));
    // Default sits at index 0 with an invalid QVariant as data, which chosenEffort() reads as no
    // choice. Its text is set by updateDefaultEffortLabel(), which relies on this index.
    m_effort->addItem(QString(), QVariant());
    m_effort->addItem(QStringLiteral("Off"), QStringLiteral("none"));
    m_effort->addItem(QStringLiteral("Low"), QStringLiteral("low"));
    m_effort->addItem(QStringLiteral("Medium"), QStringLiteral("medium"));
    m_effort->addItem(QStringLiteral("High"), QStringLiteral("high"));
    if (m_row.reasoningEffort) {
        // findData() returns -1 for an effort that is not in the list, and the box then shows
        // Default. That index is also kept as the starting one, so the unlisted value stays in the
        // row unless the user picks another entry.
        const int at = m_effort->findData(*m_row.reasoningEffort);
        m_initialEffortIndex = at > 0 ? at : 0;
    }
    m_effort->setCurrentIndex(m_initialEffortIndex);
    column->addWidget(m_effort);
    column->addSpacing(4);
    auto *effortNote
        = kvLabel(QStringLiteral("Thinking tokens cost time at the model's decode rate; they are never sent "
                                 "back on later turns"),
                  11.5, &KvColors::textFaint, content);
    effortNote->setWordWrap(true);
    column->addWidget(effortNote);
    column->addSpacing(12);

    auto *toolsRow = new QHBoxLayout;
    toolsRow->setSpacing(14);
    auto *toolsText = new QVBoxLayout;
    toolsText->setSpacing(2);
    toolsText->addWidget(kvLabel(QStringLiteral("Tools"), 13.5, &KvColors::text, content));
    toolsText->addWidget(
        kvLabel(QStringLiteral("Offer web_search and fetch_url to the model"), 12, &KvColors::textMuted, content));
    toolsRow->addLayout(toolsText, 1);
    m_tools = new ToggleSwitch(content);
    m_tools->setObjectName(QStringLiteral("tools"));
    m_tools->setChecked(m_row.toolsEnabled);
    toolsRow->addWidget(m_tools, 0, Qt::AlignVCenter);
    column->addLayout(toolsRow);
    column->addSpacing(20);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), content);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("kvButton", QStringLiteral("text"));
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    auto *saveButton = new QPushButton(QStringLiteral("Save"), content);
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setProperty("kvButton", QStringLiteral("filled"));
    saveButton->setAutoDefault(false);
    buttons->addWidget(saveButton);
    column->addLayout(buttons);

    setTemperature(m_temperature);
    updateDefaultEffortLabel();

    // Index 25 becomes 1.25. Moves made by setTemperature() do not arrive here, because it blocks
    // the slider's signals.
    connect(m_temperatureSlider, &QSlider::valueChanged, this, [this](int index) { setTemperature(index / 20.0); });
    // Touching the slider takes its value, also where it rests for the server default.
    connect(m_temperatureSlider, &QSlider::sliderPressed, this, [this] {
        // A press that leaves the handle in place emits no valueChanged, so the resting position
        // 14 is turned into 0.70 here. A temperature already set is left alone, or a stored 0.72
        // would snap to 0.70.
        if (!m_temperature)
            setTemperature(m_temperatureSlider->value() / 20.0);
    });
    connect(m_default, &QPushButton::clicked, this, [this] { setTemperature(std::nullopt); });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(saveButton, &QPushButton::clicked, this, &ChatSettingsSheet::save);
    settingsMapProvider.listen(this, [this](const auto &) { updateDefaultEffortLabel(); });
}

void ChatSettingsSheet::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    // Waits for the next turn of the event loop, so the title takes the focus after the show event
    // has been handled.
    QTimer::singleShot(0, this, [this] { m_title->setFocus(Qt::OtherFocusReason); });
}

// The one place that changes the temperature after construction; it keeps label, button and slider
// in step with m_temperature. Default can be pressed only while there is a value to drop.
void ChatSettingsSheet::setTemperature(std::optional<double> value)
{
    m_temperature = value;
    m_temperatureLabel->setText(temperatureText(value));
    m_default->setEnabled(value.has_value());
    // Without the blocker, setValue() would emit valueChanged and come back here with the slider's
    // value: pressing Default at 1.00 would move the slider to 14 and end at 0.70 instead of
    // unset.
    const QSignalBlocker blocker(m_temperatureSlider);
    m_temperatureSlider->setValue(temperatureIndex(value));
}

void ChatSettingsSheet::fitSystemHeight()
{
    // Three to eight lines; it scrolls beyond.
    int lines = 0;
    // Counts visual lines, so a wrapped paragraph counts more than once. A block with no lines
    // laid out yet counts as one.
    for (QTextBlock block = m_system->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 3, 8);
    const int frame = 2 * m_system->frameWidth() + int(2 * m_system->document()->documentMargin()) + 4;
    m_system->setFixedHeight(lines * m_system->fontMetrics().lineSpacing() + frame);
}

void ChatSettingsSheet::updateDefaultEffortLabel()
{
    // An empty map stands in while the settings have no value. Only the text of entry 0 changes;
    // its data and the selection stay.
    const SettingsMap settings = settingsMapProvider.read().valueOrNull().value_or(SettingsMap());
    m_effort->setItemText(0, QStringLiteral("Default (") + chatEffortFrom(settings) + QStringLiteral(")"));
}

std::optional<QString> ChatSettingsSheet::chosenEffort() const
{
    const QVariant data = m_effort->currentData();
    return data.isValid() ? std::optional<QString>(data.toString()) : std::nullopt;
}

ConversationPatch ChatSettingsSheet::changes(const QDateTime &now) const
{
    ConversationPatch update;
    update.updatedAt = now;
    // The raw text is compared and only the result is trimmed, so an edited "  Trip " is stored as
    // "Trip".
    if (m_title->text() != m_row.title) {
        const QString title = m_title->text().trimmed();
        update.title = title.isEmpty() ? m_row.title : title; // a blank title never replaces the old one
    }
    if (m_system->toPlainText() != m_row.systemPrompt.value_or(QString())) {
        const QString system = m_system->toPlainText().trimmed();
        update.systemPrompt = system.isEmpty() ? std::optional<QString>() : std::optional<QString>(system);
    }
    // Compares the exact stored number, not the slider position, so an untouched 0.72 counts as
    // unchanged although the slider stands at 0.70.
    if (m_temperature != m_row.temperature)
        update.temperature = m_temperature;
    // Compares with the same text the constructor put in. An emptied field fails to parse, so ok
    // is false and the limit becomes an empty optional, the server default.
    if (m_maxTokens->text() != (m_row.maxTokens ? QString::number(*m_row.maxTokens) : QString())) {
        bool ok = false;
        const qint64 tokens = m_maxTokens->text().trimmed().toLongLong(&ok, 10);
        update.maxTokens = ok ? std::optional<qint64>(tokens) : std::nullopt;
    }
    if (m_effort->currentIndex() != m_initialEffortIndex) {
        const std::optional<QString> effort = chosenEffort();
        update.reasoningEffort = effort;
        // "Default" keeps the flag the row had; a level turns thinking on, "Off" turns it off.
        update.thinkingEnabled = effort ? *effort != QLatin1String("none") : m_row.thinkingEnabled;
    }
    if (m_tools->isChecked() != m_row.toolsEnabled)
        update.toolsEnabled = m_tools->isChecked();
    return update;
}

void ChatSettingsSheet::save()
{
    // A second click during the write is ignored. The flag is cleared when the write ends,
    // whatever its result, so a failed save can be tried again.
    if (m_saving)
        return;
    m_saving = true;
    // A failed write leaves the sheet open with the edits, its message in a snack bar.
    QCoro::connect(ConversationSettings(this).update(m_row.id, changes(QDateTime::currentDateTime())), this,
                   [this](bool written) {
                       // Not reached once the sheet is destroyed, since QCoro::connect has it as
                       // context. The sheet may have been cancelled while the write ran, so
                       // isFinished() keeps finish() from being called a second time.
                       m_saving = false;
                       if (written && !isFinished())
                           finish(true);
                   });
}

QCoro::Task<> showChatSettings(QWidget *context, QString conversationId)
{
    if (!context)
        co_return;
    // The widget can be destroyed while the row is read; the QPointer then turns null, so after
    // the await only guard may be used, not context.
    QPointer<QWidget> guard(context);
    const std::optional<Conversation> row = co_await HeaderLookups::conversation(conversationId);
    if (!guard || !row)
        co_return;
    DialogHost *host = DialogHost::of(guard);
    if (!host)
        co_return;
    DialogOptions options;
    options.closeOnOutsideClick = false; // a stray click must not throw away the edits
    (void)co_await host->open(new ChatSettingsSheet(*row), options);
}

} // namespace kv
