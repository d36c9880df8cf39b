/*
 * Builds one settings page out of switches, steppers, a drop-down and a slider, and ties each of
 * them to a text entry in the settings. The constructor creates the controls, places them in two
 * groups, then subscribes to the settings map and calls showSettings() once by hand. From there
 * data runs in a circle: a control writes its key, and the map's next value comes back through
 * showSettings(), which refreshes the controls together. The subscription has to stay after the
 * controls are built, because showSettings() uses their pointers unchecked. The wipe at the bottom
 * runs separately, as a chain of a question, the deletion and the closing of the surrounding
 * dialog.
 */
#include "features/settings/context_tab.h"

#include "core/platform/native_bridge.h"
#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "data/app_settings.h"
#include "engine/compaction/compaction_providers.h"
#include "features/settings/delete_all_data.h"
#include "features/settings/settings_controls.h"
#include "ui/button_glyphs.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <cmath>

namespace kv {

namespace {

// Token counts in menu order, with 0 standing for no cap. Each is a multiple of 1024, so the
// label's division is exact: 49152 becomes "48k tokens". showSettings() also checks the stored cap
// against this list, so a value taken out of it is then shown as 65536.
const QList<qint64> kCaps = {32768, 49152, 65536, 98304, 131072, 0};

// Converts pixels to points at 96 pixels per inch, where one pixel is 0.75 point: 12.5 px gives
// 9.375 pt. The size is set on a copy, so the shared theme font keeps its own.
QFont monoAt(qreal px)
{
    QFont f = kvMono().font;
    f.setPointSizeF(px * 0.75);
    return f;
}

// The confirmation before the wipe; true only from "Delete everything".
DialogCard *deleteQuestion()
{
    // Built without a parent; deleteEverything() hands the card to the dialog host.
    auto *card = new DialogCard;
    card->setObjectName(QStringLiteral("deleteAllQuestion"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("Delete all data?"));
    title->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(title);
    layout->addSpacing(10);
    // The name of the key store is looked up per platform, so it must not be written into the
    // sentence.
    auto *text = new QLabel(QStringLiteral("Every profile, chat, message, attachment, agent run and setting will be removed, "
                                           "and all API keys will be deleted from the ")
                            + platform_text::keychainShort() + QStringLiteral(". This cannot be undone."));
    text->setWordWrap(true);
    // A wrapping label needs a definite width to work out its height.
    text->setFixedWidth(420);
    themeText(text, &KvColors::textBody);
    layout->addWidget(text);
    layout->addSpacing(20);
    addQuestionButtons(layout, card, QStringLiteral("Delete everything"), QStringLiteral("deleteEverything"), QStringLiteral("filledDanger"));
    return card;
}

} // namespace

// Rounds to the nearest step, so a threshold between two steps still gets a position: 0.72 gives
// 4.4 and lands on 4, which stands for 0.70.
int ContextTab::sliderPosition(double threshold)
{
    const double clamped = std::clamp(threshold, 0.5, 0.95);
    // Plain truncation would lose a step, because 0.6 - 0.5 is slightly less than 0.1 in binary
    // and the quotient falls just short of 2. The outer clamp repeats the slider's range.
    return std::clamp(int(std::lround((clamped - 0.5) / 0.05)), 0, 9);
}

// Builds the text from whole numbers, so position 3 gives 50 + 15 and thus "0.65", and position 0
// keeps its trailing zero. The clamp matters for the format too: position 10 would produce
// "0.100", which reads back as a tenth.
QString ContextTab::thresholdText(int position)
{
    return QStringLiteral("0.") + QString::number(50 + 5 * std::clamp(position, 0, 9));
}

// Neither clamps nor snaps to the slider's steps: 0.72 reads "72%" although the slider then stands
// at 70%.
QString ContextTab::percentText(double threshold)
{
    return QString::number(std::lround(threshold * 100)) + QStringLiteral("%");
}

ContextTab::ContextTab(QWidget *parent) : QWidget(parent)
{
    // The page content is assembled in this column first and goes into the scroll page at the end
    // of the constructor.
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_trimStale = new ToggleSwitch;
    m_trimStale->setObjectName(QStringLiteral("trimStale"));
    // Settings are stored as text, so the switch state is written as "1" or "0".
    connect(m_trimStale, &ToggleSwitch::clicked, this,
            [](bool on) { writeSetting(QStringLiteral("context.trimStale"), on ? QStringLiteral("1") : QStringLiteral("0")); });
    m_verbatim = new SettingsStepper(2, [](int v) { writeSetting(QStringLiteral("context.verbatimTurns"), QString::number(v)); });
    m_verbatim->setObjectName(QStringLiteral("verbatimTurns"));
    m_prepareNext = new ToggleSwitch;
    m_prepareNext->setObjectName(QStringLiteral("prepareNext"));
    connect(m_prepareNext, &ToggleSwitch::clicked, this, [](bool on) {
        writeSetting(QStringLiteral("context.prepareNext"), on ? QStringLiteral("1") : QStringLiteral("0"));
    });
    SettingsSelect::Labels caps;
    // Pairs each value with its label. Zero is tested first, otherwise it would read "0k tokens".
    for (qint64 cap : kCaps)
        caps.append({cap, cap == 0 ? QStringLiteral("No cap") : QString::number(cap / 1024) + QStringLiteral("k tokens")});
    // The cast gives the starting value the same type as the entries of kCaps. The callback
    // receives a QVariant and stores the plain number, for example "65536", not the label.
    m_autoCap = new SettingsSelect(qint64(65536), caps,
                                   [](const QVariant &v) { writeSetting(QStringLiteral("context.autoCap"), QString::number(v.toLongLong())); });
    m_autoCap->setObjectName(QStringLiteral("autoCap"));

    m_percent = new QLabel;
    m_percent->setObjectName(QStringLiteral("thresholdPercent"));
    m_percent->setFont(monoAt(12.5));
    themeText(m_percent, &KvColors::accent);
    auto *sliderBox = new QWidget;
    auto *sliderLayout = new QVBoxLayout(sliderBox);
    sliderLayout->setContentsMargins(0, 0, 0, 0);
    sliderLayout->setSpacing(2);
    m_threshold = new QSlider(Qt::Horizontal);
    m_threshold->setObjectName(QStringLiteral("threshold"));
    // The ten positions must agree with the clamps in sliderPosition() and thresholdText(); a
    // wider range here would store the same text for every position past 9.
    m_threshold->setRange(0, 9);
    // Qt's default page step is 10, which would jump from one end of this range to the other.
    m_threshold->setPageStep(1);
    // Every move writes, also while dragging; the text comes from the integer, never a float.
    connect(m_threshold, &QSlider::valueChanged, this,
            [](int i) { writeSetting(QStringLiteral("compaction.threshold"), thresholdText(i)); });
    sliderLayout->addWidget(m_threshold);
    auto *ends = new QHBoxLayout;
    for (const QString &end : {QStringLiteral("50%"), QStringLiteral("95%")}) {
        auto *label = new QLabel(end);
        label->setFont(monoAt(10.5));
        themeText(label, &KvColors::textDim);
        ends->addWidget(label);
        // Only "50%" starts with a 5, so the stretch goes between the two labels and pushes "95%"
        // to the right end.
        if (end.startsWith(QLatin1Char('5')))
            ends->addStretch(1);
    }
    sliderLayout->addLayout(ends);
    // The subtitle starts empty because it names the number of kept turns, which showSettings()
    // fills in. The percent label and the slider box must exist by now, as the row takes both.
    m_compactRow = new SettingsRow(QStringLiteral("Compact the conversation at"), QString(), m_percent, sliderBox);
    m_keepTurns = new SettingsStepper(6, [](int v) { writeSetting(QStringLiteral("compaction.keepTurns"), QString::number(v)); });
    m_keepTurns->setObjectName(QStringLiteral("keepTurns"));

    // The rows are listed in display order. Only the controls and the one row whose text changes
    // are kept as members; the other rows are never touched again.
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Context"),
        {new SettingsRow(QStringLiteral("Trim stale tool results and attachments"),
                         QStringLiteral("Older results go to the model as short stubs; the full text stays in the chat."),
                         m_trimStale),
         new SettingsRow(QStringLiteral("Keep results verbatim for the last"),
                         QStringLiteral("Attachments stay for 3× as long."), m_verbatim),
         new SettingsRow(QStringLiteral("Read ahead after a reply"),
                         QStringLiteral("When trimming or compaction has changed earlier text, the server reads the next "
                                        "request's opening once, while you read the reply, so your next message starts "
                                        "sooner. Never repeated while the chat is idle. Ostrel only."),
                         m_prepareNext),
         new SettingsRow(QStringLiteral("Cap the automatic context limit"),
                         QStringLiteral("Models advertise windows (168k, 256k) that a 32 GB server cannot back; compaction "
                                        "then triggers before the GPU runs out of memory. Per-chat and per-model overrides "
                                        "still win."),
                         m_autoCap),
         m_compactRow,
         new SettingsRow(QStringLiteral("Keep the last N turns verbatim when compacting"), QString(), m_keepTurns)}));
    layout->addSpacing(24);

    // Qt returns an empty string when it can't determine the location. The row then shows "…" and
    // the reveal button stays disabled, so the bridge is never asked to open an empty path.
    m_dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    m_reveal = new QPushButton(platform_text::revealInFolder());
    m_reveal->setObjectName(QStringLiteral("revealDataFolder"));
    // The icon is drawn in a theme colour, so it is set inside the theme callback and not just
    // once.
    followTheme(m_reveal, [this] { m_reveal->setIcon(buttonGlyphIcon(ButtonGlyph::folder, KvTheme::kv().textMuted)); });
    m_reveal->setEnabled(!m_dataFolder.isEmpty());
    connect(m_reveal, &QPushButton::clicked, this, [this] { (void)nativeBridgeProvider.read()->revealInFinder(m_dataFolder); });
    auto *remove = new QPushButton(QStringLiteral("Delete…"));
    remove->setObjectName(QStringLiteral("deleteAllData"));
    remove->setProperty("kvButton", QStringLiteral("outlinedDanger"));
    connect(remove, &QPushButton::clicked, this, &ContextTab::deleteEverything);
    auto *folderRow = new SettingsRow(QStringLiteral("Data folder"),
                                      m_dataFolder.isEmpty() ? QStringLiteral("…") : m_dataFolder, m_reveal);
    folderRow->subtitleLabel()->setObjectName(QStringLiteral("dataFolder"));
    // Lets the user select the path and copy it.
    folderRow->subtitleLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Data"),
        {folderRow, new SettingsRow(QStringLiteral("Delete all data"),
                                    QStringLiteral("Removes every chat, attachment, agent run, profile and ")
                                        + platform_text::keychainShort() + QStringLiteral(" item on ")
                                        + platform_text::thisMachine() + QStringLiteral("."),
                                    remove)}));
    layout->addSpacing(12);
    layout->addWidget(settingsNote(platform_text::dataFolderNote(), 11.5, true));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsScrollPage(column));

    // The tab is passed as the listener's owner, since the callback uses its members.
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &v) { showSettings(v.valueOr({})); });
    // Fills the controls with what is known now, without waiting for a change. If the map has no
    // value yet, an empty one is used and the defaults are shown.
    showSettings(settingsMapProvider.read().valueOr({}));
}

// Each value is read through a parsing helper and not straight from the map, so the page and other
// users of those helpers agree on defaults.
void ContextTab::showSettings(const SettingsMap &map)
{
    const CompactionSettings compaction = CompactionSettings::fromMap(map);
    m_trimStale->setChecked(trimStaleFrom(map));
    m_verbatim->setValue(verbatimTurnsFrom(map));
    m_prepareNext->setChecked(prepareNextFrom(map));
    // A stored cap that is not on the menu, such as 40000, is displayed as 65536, since the
    // drop-down has no entry for it.
    m_autoCap->setValue(kCaps.contains(compaction.autoCap) ? compaction.autoCap : qint64(65536));
    m_compactRow->setSubtitle(QStringLiteral("Summarises older turns when context fills past this point, keeping the last ")
                              + QString::number(compaction.keepTurns) + QStringLiteral(" verbatim."));
    // Uses the threshold itself, not the slider position, so a value between two steps is shown as
    // it is stored.
    m_percent->setText(percentText(compaction.threshold));
    {
        // Showing the stored value must not write it back.
        const QSignalBlocker quiet(m_threshold);
        // With signals on, a stored 0.72 would move the slider to 4, and its valueChanged handler
        // would store "0.70" in its place.
        m_threshold->setValue(sliderPosition(compaction.threshold));
    }
    m_keepTurns->setValue(compaction.keepTurns);
}

// Runs in two waits, first for the answer and then for the deletion. Both callbacks are bound to
// this tab, so they do not run if it is destroyed in the meantime.
void ContextTab::deleteEverything()
{
    QCoro::connect(DialogHost::of(this)->open(deleteQuestion()), this, [this](const QVariant &answer) {
        // Only a real bool that is true counts as consent. An empty QVariant, or a value of
        // another type that would convert to true, ends here.
        if (answer.metaType() != QMetaType::fromType<bool>() || !answer.toBool())
            return;
        QCoro::connect(deleteAllDataCompleted(), this, [this](bool completed) {
            if (!completed)
                return; // the dialog stays open; what was done stays done
            // Close the settings dialog this tab sits in.
            for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
                // Stops at the nearest enclosing card, so a dialog further out stays open. If the
                // tab sits in no card, the loop runs out of parents and nothing closes.
                if (auto *card = qobject_cast<DialogCard *>(w)) {
                    card->finish();
                    break;
                }
            }
        });
    });
}

} // namespace kv
