/*
 * Edits the agent settings: two numbers and a model name as text fields, and a pool of further
 * servers that agents may use. User input goes straight to the settings store, and both widgets
 * listen to settingsMapProvider for what is stored. They treat it differently: the pool editor
 * redraws its rows on each change, while the text fields are filled from the store once. The pool
 * is saved as one encoded list, so changing a row means reading the list, altering one entry and
 * writing it all back.
 */
#include "features/settings/agent_settings_section.h"

#include "agents/agent_pool.h"
#include "agents/agent_settings.h"
#include "core/state/app_providers.h"
#include "core/state/profile_providers.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QVBoxLayout>

namespace kv {

namespace {

QLabel *heading(const QString &text, qreal px)
{
    auto *label = new QLabel(text);
    label->setFont(kvFont(px, QFont::DemiBold));
    themeText(label, &KvColors::text);
    return label;
}

QWidget *labelled(const QString &label, QWidget *field)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *caption = new QLabel(label);
    caption->setFont(kvFont(12));
    themeText(caption, &KvColors::textMuted);
    layout->addWidget(caption);
    layout->addWidget(field);
    return box;
}

// A label that cuts its text with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
public:
    ElidedLabel()
    {
        setMinimumWidth(40);
        // With the width hint ignored, a long name can't widen the row, and setting a shortened
        // text during a resize doesn't change the width the layout gives.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    void setFull(const QString &text)
    {
        // refresh calls this for each row on every settings change, and most calls bring the same
        // name.
        if (text == m_full)
            return;
        m_full = text;
        setToolTip(m_full);
        // Before the first layout the width is only provisional; resizeEvent cuts the text again
        // once the real one is known.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cuts from the full name, not from the shown text, so a label that grows gets its lost
        // letters back.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

void writePool(const QList<PoolEntry> &pool)
{
    writeSetting(QStringLiteral("agents.pool"), AgentPoolSettings::encode(pool));
}

// Decodes the stored pool on each call, so a handler starts from the current entries and not from
// a list captured when its row was built.
QList<PoolEntry> currentPool()
{
    return AgentPoolSettings::fromMap(settingsMapProvider.read().valueOr({}));
}

} // namespace

AgentPoolEditor::AgentPoolEditor(QWidget *parent) : QWidget(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(6);
    m_layout->addWidget(heading(QStringLiteral("Other servers for agents"), 14));
    m_layout->addWidget(settingsNote(
        QStringLiteral("An agent runs on its chat's own server while that has room. When it is full, agents can go to the "
                       "servers ticked here, in this order, each up to its own number at once. A server here uses its own "
                       "default model, which may be weaker or stronger than the chat's, so tick only the ones you would "
                       "trust with the work."),
        11.5, true));
    // The gap is a layout item as well, at index 2. refresh counts on that for the position of the
    // first row, so an item added up here must change its start index too.
    m_layout->addSpacing(4);
    profilesProvider.listen(this, [this](const auto &) { refresh(); });
    settingsMapProvider.listen(this, [this](const auto &) { refresh(); });
    refresh();
}

// Returns the row kept for this profile, or builds and stores one. A Row is a set of pointers, so
// copies refer to the same widgets. A new row has no parent and no place yet; refresh inserts it.
// The handlers capture only the id, which stays valid however the rows move.
AgentPoolEditor::Row AgentPoolEditor::rowFor(const QString &id)
{
    if (const auto it = m_poolRows.constFind(id); it != m_poolRows.constEnd())
        return *it;
    Row r;
    r.row = new QWidget;
    r.row->setObjectName(QStringLiteral("poolRow:") + id);
    auto *line = new QHBoxLayout(r.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    r.tick = new QCheckBox;
    r.tick->setObjectName(QStringLiteral("poolTick:") + id);
    line->addWidget(r.tick);
    auto *name = new ElidedLabel;
    r.name = name;
    line->addWidget(name, 1);
    // Uses clicked and not toggled, because refresh calls setChecked, which emits toggled but
    // never clicked. With toggled, showing the stored state would write it again. A new entry
    // starts with a limit of 1, and unticking drops the entry with its limit, so a server that had
    // 3 comes back with 1.
    connect(r.tick, &QCheckBox::clicked, this, [id](bool on) {
        QList<PoolEntry> entries = currentPool();
        if (on)
            entries.append(PoolEntry{id, 1});
        else
            entries.removeIf([&](const PoolEntry &e) { return e.profile == id; });
        writePool(entries);
    });
    r.atOnce = new QLabel(QStringLiteral("at once"));
    r.atOnce->setFont(kvFont(12));
    themeText(r.atOnce, &KvColors::textMuted);
    line->addWidget(r.atOnce);
    SettingsSelect::Labels numbers;
    // The choices 1 to 4 must match the clamp in refresh, or a limit could be shown that the list
    // doesn't offer.
    for (int n = 1; n <= 4; ++n)
        numbers.append({n, QString::number(n)});
    r.limit = new SettingsSelect(1, numbers, [id](const QVariant &v) {
        QList<PoolEntry> entries = currentPool();
        for (PoolEntry &e : entries) {
            if (e.profile == id)
                e.limit = v.toInt();
        }
        writePool(entries);
    }, 60);
    r.limit->setObjectName(QStringLiteral("poolLimit:") + id);
    line->addWidget(r.limit);
    m_poolRows.insert(id, r);
    return r;
}

void AgentPoolEditor::refresh()
{
    // Rows change where they stand, so a tick or a limit keeps the keyboard focus across its own write.
    const QList<Profile> profiles = profilesProvider.read().valueOr({});
    // With fewer than two profiles there is no other server to offer. Nothing is then kept, so the
    // rows are removed and the editor hides, but the stored pool stays as it is. Profiles that
    // haven't loaded count as none.
    const bool shown = profiles.size() >= 2;
    QSet<QString> kept;
    if (shown) {
        const QList<PoolEntry> pool = currentPool();
        const int first = 3; // after the heading, the note and the gap
        for (int i = 0; i < profiles.size(); ++i) {
            const QString id = profiles.at(i).id;
            kept.insert(id);
            const Row r = rowFor(id);
            // The cast holds because rowFor always puts an ElidedLabel in name.
            static_cast<ElidedLabel *>(r.name)->setFull(profiles.at(i).name);
            const auto it = std::find_if(pool.begin(), pool.end(), [&](const PoolEntry &e) { return e.profile == id; });
            const bool ticked = it != pool.end();
            r.tick->setChecked(ticked);
            r.atOnce->setVisible(ticked);
            r.limit->setVisible(ticked);
            // A limit of 9 is shown as 4, and 0 as 1.
            if (ticked)
                r.limit->setValue(std::clamp(it->limit, 1, 4));
            // Only rows out of place are moved. If the order goes from A, B, C to C, A, B, then C
            // moves from index 5 to 3, which pushes A to 4 and B to 5, where they belong, so
            // neither is touched. A new row has index -1 and is only inserted.
            const int at = m_layout->indexOf(r.row);
            if (at != first + i) {
                if (at >= 0)
                    m_layout->removeWidget(r.row);
                m_layout->insertWidget(first + i, r.row);
            }
        }
    }
    for (auto it = m_poolRows.begin(); it != m_poolRows.end();) {
        if (kept.contains(it.key())) {
            ++it;
            continue;
        }
        // A row's own handler may be running.
        it->row->hide();
        // Takes the row out of the editor and its layout at once, while the deletion waits for the
        // event loop. The next refresh then counts positions without it.
        it->row->setParent(nullptr);
        it->row->deleteLater();
        // erase returns the following entry, which is why the loop header has no increment.
        it = m_poolRows.erase(it);
    }
    setVisible(shown);
}

AgentSettingsSection::AgentSettingsSection(QWidget *parent) : QWidget(parent)
{
    // Makes the submit handler for one key. The key is copied into the inner lambda, since that
    // runs long after the constructor has returned. The text is stored trimmed, without a number
    // check here; AgentSettings::fromMap does the reading.
    const auto submit = [](const char *key) {
        return [k = QString::fromLatin1(key)](const QString &text) { writeSetting(k, text.trimmed()); };
    };
    m_maxConcurrent = new SettingsField(QString(), submit("agents.maxConcurrent"));
    m_maxConcurrent->setObjectName(QStringLiteral("agentsMaxConcurrent"));
    m_maxSteps = new SettingsField(QString(), submit("agents.maxSteps"));
    m_maxSteps->setObjectName(QStringLiteral("agentsMaxSteps"));
    m_model = new SettingsField(QStringLiteral("Empty = same model as the chat"), submit("agents.model"));
    m_model->setObjectName(QStringLiteral("agentsModel"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(heading(QStringLiteral("Agents"), 16));
    auto *numbers = new QHBoxLayout;
    numbers->setSpacing(12);
    numbers->addWidget(labelled(QStringLiteral("Agents at once on the chat's own server"), m_maxConcurrent), 1);
    numbers->addWidget(labelled(QStringLiteral("Default step limit"), m_maxSteps), 1);
    layout->addLayout(numbers);
    layout->addWidget(labelled(QStringLiteral("Agent model"), m_model));
    layout->addWidget(settingsNote(QStringLiteral("Press Enter in a field to apply it. Agents get web_search and fetch_url "
                                                  "but can never spawn agents."),
                                   11.5, true));
    layout->addSpacing(14);
    // The editor follows the providers by itself and hides when there are too few servers, so this
    // section never has to update it.
    layout->addWidget(new AgentPoolEditor);

    // The defaults until the stored values are known; then the stored ones, once, so a later
    // write never fills in over what is being typed.
    const AgentSettings defaults = AgentSettings::fromMap({});
    m_maxConcurrent->setText(QString::number(defaults.maxConcurrent));
    m_maxSteps->setText(QString::number(defaults.maxSteps));
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &v) {
        if (v.hasData())
            fill(v.valueOr({}));
    });
    // The settings may have loaded before this section was opened, so the present value is read as
    // well as listened for. Whichever brings data first does the filling.
    const AsyncValue<SettingsMap> now = settingsMapProvider.read();
    if (now.hasData())
        fill(now.valueOr({}));
}

void AgentSettingsSection::fill(const SettingsMap &map)
{
    // The listener fires for any settings change, including a tick in the pool below. Without this
    // guard, such a tick would replace a number typed but not yet applied with the stored one.
    if (m_filled)
        return;
    m_filled = true;
    const AgentSettings settings = AgentSettings::fromMap(map);
    m_maxConcurrent->setText(QString::number(settings.maxConcurrent));
    m_maxSteps->setText(QString::number(settings.maxSteps));
    // No stored model leaves the field empty, so its placeholder explains what that means.
    m_model->setText(settings.model.value_or(QString()));
}

// Runs during static initialisation, and the dialog gets a factory rather than a widget, since no
// QWidget can be built before the application object exists.
static const bool kvAgentsTab =
    registerSettingsTab(QStringLiteral("agents"), [](const SettingsTabContext &) { return new AgentSettingsSection; }, true);

} // namespace kv
