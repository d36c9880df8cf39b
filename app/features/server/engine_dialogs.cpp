/*
 * Two dialogs, one to switch an engine's model and one to install a new model, each with a
 * coroutine that opens it and returns the answer. A card ends through finish: with a value when
 * the main button is accepted, without one on Cancel, which the coroutines return as an empty
 * optional. In the switch dialog the typed name and the chosen file compete, and follow keeps the
 * radio buttons, the field and the Switch button in agreement after each change.
 */
#include "features/server/engine_dialogs.h"

#include "features/server/server_format.h"
#include "features/settings/settings_controls.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// Takes pixels and sets points at 96 dpi, so 12.5 becomes 9.375.
QFont mono(qreal px)
{
    QFont f = kvMono().font;
    f.setPointSizeF(px * 0.75);
    return f;
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("title"));
    l->setFont(kvFont(16, QFont::DemiBold));
    return l;
}

QString hintFor(const ServerEngineStatus &engine)
{
    // The example shows the form the engine takes: a plain repository for Ostrel, repository and
    // quantisation joined by a colon otherwise.
    return engine.engine() == ServerEngine::Ostrel ? QStringLiteral("mlx-community/Qwen3.8-27B-4bit")
                                                   : QStringLiteral("ggml-org/Qwen3.8-27B-GGUF:Q4_K_M");
}

// The main button comes back through the reference so that the caller can connect it and enable
// it. card must be a DialogCard, because Cancel casts it without a check. The row has no parent
// until the caller adds it to a layout, while the buttons belong to the card from the start.
QHBoxLayout *actionRow(QWidget *card, QPushButton *&main, const QString &mainText, const QString &mainName)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), card);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { static_cast<DialogCard *>(card)->finish(); });
    main = new QPushButton(mainText, card);
    main->setObjectName(mainName);
    main->setProperty("kvButton", QStringLiteral("filled"));
    row->addWidget(cancel);
    row->addWidget(main);
    return row;
}

} // namespace

// m_selected reads m_engine, not the parameter, which has been moved from by then. This relies on
// m_engine being declared before m_selected.
SwitchModelDialog::SwitchModelDialog(ServerEngineStatus engine, QWidget *parent)
    : DialogCard(parent), m_engine(std::move(engine)), m_selected(m_engine.model)
{
    setObjectName(QStringLiteral("switchModel"));
    setFixedWidth(460);
    const bool ostrel = m_engine.engine() == ServerEngine::Ostrel;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(heading(QStringLiteral("Switch ") + m_engine.title + QStringLiteral(" model"), this));
    auto *explain = settingsNote(ostrel ? QStringLiteral("Ostrel restarts with the chosen model; the first start of a new model downloads it "
                                                         "(minutes to an hour for a 27B). Replies in open chats use the new model from the "
                                                         "next message.")
                                        : QStringLiteral("Sets the router's default model. Loading and unloading stays in the model manager."),
                                  13);
    layout->addWidget(explain);

    // Created even when no model is installed, since follow goes through the group every time.
    m_group = new QButtonGroup(this);
    if (!m_engine.models.isEmpty()) {
        layout->addWidget(new QLabel(QStringLiteral("Installed"), this));
        for (const ServerModelFile &file : m_engine.models) {
            auto *radio = new QRadioButton(file.id + QStringLiteral("  ·  ") + formatServerBytes(file.size), this);
            radio->setObjectName(QStringLiteral("file"));
            radio->setProperty("fileId", file.id);
            radio->setFont(mono(12.5));
            m_group->addButton(radio);
            // clicked comes from the user and not from setChecked, so follow can set the buttons
            // without ending up here again. The choice is stored before the field is cleared,
            // because clearing runs follow, which reads it.
            connect(radio, &QRadioButton::clicked, this, [this, id = file.id] {
                m_selected = id;
                m_field->clear(); // follow() runs from textChanged, or below when it was empty
                follow();
            });
            layout->addWidget(radio);
        }
    }
    layout->addWidget(new QLabel(m_engine.models.isEmpty() ? QStringLiteral("Model") : QStringLiteral("Or a new model"), this));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("model"));
    m_field->setFont(mono(12.5));
    m_field->setPlaceholderText(hintFor(m_engine));
    connect(m_field, &QLineEdit::textChanged, this, [this] { follow(); });
    layout->addWidget(m_field);

    if (ostrel) {
        // The switches exist for Ostrel only and start from the flags the engine has now. For
        // other engines both pointers stay null.
        const auto toggle = [&](const QString &title, const QString &subtitle, const QString &name, bool on) {
            auto *sw = new ToggleSwitch(this);
            sw->setObjectName(name);
            sw->setCheckable(true);
            sw->setChecked(on);
            layout->addWidget(new SettingsRow(title, subtitle, sw));
            return sw;
        };
        m_languageOnly = toggle(QStringLiteral("Language only"), QStringLiteral("Skips the vision encoder: less memory, no image input"),
                                QStringLiteral("languageOnly"), m_engine.flags.contains(QStringLiteral("--language-only")));
        m_disableAne = toggle(QStringLiteral("Disable the Neural Engine"), QStringLiteral("Steadier under memory pressure"),
                              QStringLiteral("disableAne"), m_engine.flags.contains(QStringLiteral("--disable-ane")));
    }
    layout->addLayout(actionRow(this, m_switch, QStringLiteral("Switch"), QStringLiteral("switch")));
    // The button is disabled without a model; the test here keeps an empty choice from being sent
    // all the same.
    connect(m_switch, &QPushButton::clicked, this, [this] {
        if (chosenModel())
            finish(QVariant::fromValue(choice()));
    });
    // Sets the first state of the radio buttons and of Switch. It has to come last, because follow
    // uses the group, the field and the button.
    follow();
}

std::optional<QString> SwitchModelDialog::chosenModel() const
{
    // Blanks do not count as a name: with only spaces typed, the chosen file still stands.
    const QString typed = m_field->text().trimmed();
    if (!typed.isEmpty())
        return typed;
    if (m_selected && !m_selected->isEmpty())
        return m_selected;
    return std::nullopt;
}

SwitchChoice SwitchModelDialog::choice() const
{
    // Without a model the name is an empty string, so callers check chosenModel first.
    SwitchChoice c{chosenModel().value_or(QString()), {}};
    // The engine test also guards the two switch pointers, which are null for any other engine.
    if (m_engine.engine() == ServerEngine::Ostrel) {
        if (m_languageOnly->isChecked())
            c.flags << QStringLiteral("--language-only");
        if (m_disableAne->isChecked())
            c.flags << QStringLiteral("--disable-ane");
    }
    return c;
}

void SwitchModelDialog::follow()
{
    // While a name is typed no file is chosen; a non-exclusive group can show none checked.
    const bool typing = !m_field->text().trimmed().isEmpty();
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // while the marks are set.
    m_group->setExclusive(false);
    // Typing leaves m_selected alone. With "a" chosen, typing "b" unchecks every file, and
    // emptying the field checks "a" again.
    for (QAbstractButton *b : m_group->buttons())
        b->setChecked(!typing && m_selected && b->property("fileId").toString() == *m_selected);
    // Exclusive again only when nothing is typed. A click on a file while typing clears the field,
    // and that brings the exclusive state back.
    m_group->setExclusive(!typing);
    m_switch->setEnabled(chosenModel().has_value());
}

InstallModelDialog::InstallModelDialog(ServerEngineStatus engine, QWidget *parent) : DialogCard(parent)
{
    setObjectName(QStringLiteral("installModel"));
    setFixedWidth(460);
    const bool ostrel = engine.engine() == ServerEngine::Ostrel;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(heading(QStringLiteral("Install a ") + engine.title + QStringLiteral(" model"), this));
    layout->addWidget(settingsNote(ostrel ? QStringLiteral("Downloads an MLX model into Ostrel's model folder without switching to it. If Ostrel "
                                                           "has no download command, it is stopped while a second instance fetches the model, "
                                                           "then started again.")
                                          : QStringLiteral("Downloads a GGUF into the llama.cpp cache (repo:quant). It then appears in the model "
                                                           "manager."),
                                   13));
    layout->addWidget(new QLabel(QStringLiteral("Model"), this));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("model"));
    m_field->setFont(mono(12.5));
    m_field->setPlaceholderText(hintFor(engine));
    layout->addWidget(m_field);
    layout->addLayout(actionRow(this, m_install, QStringLiteral("Install"), QStringLiteral("install")));
    // Shared by the button and the Enter key. Enter in the field does not depend on the button
    // being enabled, so the blank check has to be in here.
    const auto submit = [this] {
        const QString text = m_field->text().trimmed();
        if (!text.isEmpty())
            finish(text);
    };
    connect(m_field, &QLineEdit::textChanged, this, [this] { m_install->setEnabled(!m_field->text().trimmed().isEmpty()); });
    connect(m_field, &QLineEdit::returnPressed, this, submit);
    connect(m_install, &QPushButton::clicked, this, submit);
    // The field starts empty and textChanged has not fired yet, so the first state is set by hand.
    m_install->setEnabled(false);
    // Queued, so the focus is requested from the event loop after this constructor has returned,
    // not while the card is still being built.
    QMetaObject::invokeMethod(m_field, qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
}

QCoro::Task<std::optional<SwitchChoice>> showSwitchModelDialog(QWidget *context, ServerEngineStatus engine)
{
    if (!context)
        co_return std::nullopt;
    DialogHost *host = DialogHost::of(context);
    // The engine is taken by value because this coroutine may outlive the caller's copy. The card
    // is made without a parent and handed to the host.
    const QVariant answer = co_await host->open(new SwitchModelDialog(std::move(engine)));
    // Cancel leaves a null answer, which means no choice.
    if (!answer.canConvert<SwitchChoice>() || answer.isNull())
        co_return std::nullopt;
    co_return answer.value<SwitchChoice>();
}

QCoro::Task<std::optional<QString>> showInstallModelDialog(QWidget *context, ServerEngineStatus engine)
{
    if (!context)
        co_return std::nullopt;
    DialogHost *host = DialogHost::of(context);
    const QVariant answer = co_await host->open(new InstallModelDialog(std::move(engine)));
    // The dialog does not finish with a blank text, so a null answer can only mean that it was
    // closed without one.
    if (answer.isNull())
        co_return std::nullopt;
    co_return answer.toString();
}

} // namespace kv
