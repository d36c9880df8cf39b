/*
 * Builds the form for launching an agent and turns its fields into an AgentRequest. Two listeners
 * feed the form: the settings supply the step limit and preferred model, and the profile's model
 * list fills the combo box. Both end in fillModels(), which rebuilds the box around m_chosen, so
 * the choice lives in that member and not in the widget. Start validates through request(),
 * launches the run without waiting for it and closes the dialog, so the run does not depend on the
 * dialog staying alive.
 */
#include "features/agents/new_agent_dialog.h"

#include "agents/agent_settings.h"
#include "core/client/model_info.h"
#include "core/state/app_providers.h"
#include "core/state/model_providers.h"
#include "engine/agents/agent_manager.h"
#include "features/agents/agent_widgets.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kv {

namespace {

// Takes the request by value so that the coroutine frame owns it: the caller closes the dialog
// without awaiting this task. With nobody awaiting, an exception has no one to reach, so it ends
// here.
QCoro::Task<> startDetached(AgentRequest request)
{
    try {
        (void)co_await agentManagerProvider.notifier().spawn(std::move(request));
    } catch (...) {
        // the run's own row and live state tell what happened
    }
}

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(kvFont(12, QFont::Medium));
    themeText(label, &KvColors::textMuted);
    return label;
}

} // namespace

NewAgentDialog::NewAgentDialog(Profile profile, QWidget *parent) : DialogCard(parent), m_profile(std::move(profile))
{
    setObjectName(QStringLiteral("newAgentDialog"));
    setFixedWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    auto *heading = new QLabel(QStringLiteral("Start an agent"), this);
    heading->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(heading);

    layout->addWidget(fieldLabel(QStringLiteral("Task"), this));
    m_task = new QPlainTextEdit(this);
    m_task->setObjectName(QStringLiteral("task"));
    m_task->setPlaceholderText(QStringLiteral("Research … and report the key facts with sources"));
    // Heights follow the font: the field is at least 3 and at most 8 text lines high, plus 14 px.
    // With a line spacing of 16 that is 62 to 142 px.
    const int line = m_task->fontMetrics().lineSpacing();
    m_task->setMinimumHeight(3 * line + 14);
    m_task->setMaximumHeight(8 * line + 14);
    layout->addWidget(m_task);

    auto *row = new QHBoxLayout;
    m_webSearch = new QCheckBox(QStringLiteral("web_search"), this);
    m_fetchUrl = new QCheckBox(QStringLiteral("fetch_url"), this);
    m_webSearch->setChecked(true);
    m_fetchUrl->setChecked(true);
    row->addWidget(m_webSearch);
    row->addWidget(m_fetchUrl);
    row->addStretch(1);
    row->addWidget(fieldLabel(QStringLiteral("Max steps"), this));
    m_steps = new QLineEdit(this);
    m_steps->setObjectName(QStringLiteral("maxSteps"));
    m_steps->setFixedWidth(64);
    row->addWidget(m_steps);
    layout->addLayout(row);

    layout->addWidget(fieldLabel(QStringLiteral("Model"), this));
    m_model = new QComboBox(this);
    m_model->setObjectName(QStringLiteral("model"));
    m_model->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_model->setMinimumContentsLength(20);
    layout->addWidget(m_model);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    m_cancel->setAutoDefault(false);
    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_start->setObjectName(QStringLiteral("start"));
    m_start->setProperty("kvButton", QStringLiteral("filled"));
    m_start->setAutoDefault(false);
    followTheme(m_start, [this] {
        // 28 device pixels at ratio 2 make a 14 by 14 logical icon, which is why the glyph is
        // drawn in a 14-unit rectangle. The ratio must be set before the painter opens, and the
        // painter must end before the pixmap is copied into the icon. Running under followTheme
        // lets the icon pick up a changed onAccent colour.
        QPixmap play(28, 28);
        play.setDevicePixelRatio(2);
        play.fill(Qt::transparent);
        QPainter p(&play);
        paintAgentGlyph(p, AgentGlyph::Play, QRectF(0, 0, 14, 14), KvTheme::kv().onAccent);
        p.end();
        m_start->setIcon(QIcon(play));
    });
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_start);
    layout->addLayout(buttons);

    // The first values come from the settings (their defaults while they load) and the profile;
    // settings that arrive later set them once more.
    const auto initialise = [this](const AsyncValue<SettingsMap> &settings) {
        // Latches only once real settings have arrived. Until then each notification may refill
        // the fields from defaults; afterwards a settings change no longer overwrites what the
        // user has typed or picked.
        if (m_initialised)
            return;
        m_initialised = settings.hasValue();
        const AgentSettings agents = AgentSettings::fromMap(settings.valueOr({}));
        m_steps->setText(QString::number(agents.maxSteps));
        // A model from the agent settings wins over the profile's default; if neither is set,
        // m_chosen stays empty and "Server default" is selected.
        m_chosen = agents.model ? agents.model : m_profile.defaultModel;
        fillModels();
    };

    // activated fires only for a user's pick, not for the clear() and setCurrentIndex() calls in
    // fillModels(), so rebuilding the list cannot overwrite m_chosen. The null item data of
    // "Server default" maps back to no model.
    connect(m_model, &QComboBox::activated, this, [this](int index) {
        const QVariant id = m_model->itemData(index);
        m_chosen = id.isNull() ? std::nullopt : std::optional<QString>(id.toString());
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_start, &QPushButton::clicked, this, &NewAgentDialog::start);
    settingsMapProvider.listen(this, initialise, true);
    modelsProvider(m_profile.id).listen(this, [this](const auto &) { fillModels(); }, true);
}

void NewAgentDialog::fillModels()
{
    // A list that is still loading or has failed counts as empty, leaving "Server default" and the
    // chosen model, if any. For example, with "c" chosen and "a", "b" listed, the box reads
    // "Server default", "c", "a", "b" and index 1 is selected.
    QStringList ids;
    for (const ModelInfo &m : modelsProvider(m_profile.id).read().valueOrNull().value_or(QList<ModelInfo>()))
        ids << m.id;
    if (m_chosen && !ids.contains(*m_chosen))
        ids.prepend(*m_chosen); // stays selectable though the server does not list it
    m_model->clear();
    m_model->addItem(QStringLiteral("Server default"), QVariant());
    for (const QString &id : ids)
        m_model->addItem(id, id);
    m_model->setCurrentIndex(m_chosen ? m_model->findData(*m_chosen) : 0);
}

std::optional<AgentRequest> NewAgentDialog::request() const
{
    const QString task = m_task->toPlainText().trimmed();
    if (task.isEmpty())
        return std::nullopt;
    AgentRequest r;
    r.profileId = m_profile.id;
    r.task = task;
    QStringList tools;
    if (m_webSearch->isChecked())
        tools << QStringLiteral("web_search");
    if (m_fetchUrl->isChecked())
        tools << QStringLiteral("fetch_url");
    r.tools = tools;
    bool ok = false;
    // Text that is not a decimal int, including an empty field or an overflowing number, leaves
    // maxSteps at the value AgentRequest starts with. " 12 " gives 12.
    const int steps = m_steps->text().trimmed().toInt(&ok, 10);
    if (ok)
        r.maxSteps = steps;
    r.model = m_chosen;
    return r;
}

void NewAgentDialog::start()
{
    // A blank task makes the click do nothing and keeps the dialog open.
    const std::optional<AgentRequest> r = request();
    if (!r)
        return;
    (void)startDetached(*r);
    finish();
}

void NewAgentDialog::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    // Focus is set on the next event loop pass, after the show event has been handled. Passing
    // this as context drops the call if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { m_task->setFocus(Qt::OtherFocusReason); });
}

QCoro::Task<> showNewAgentDialog(QWidget *context, Profile profile)
{
    if (!context)
        co_return;
    DialogHost *host = DialogHost::of(context);
    auto *dialog = new NewAgentDialog(std::move(profile));
    (void)co_await host->open(dialog);
}

} // namespace kv
