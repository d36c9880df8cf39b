/*
 * Builds a settings page whose controls write straight to the settings store and are then set from
 * it. A click on a theme card or a choice of effort calls writeSetting; the listener on the
 * settings map passes the new map to showSettings, which ticks the matching card and sets both
 * selects. The cards paint themselves, including a small preview in the colours of the theme they
 * stand for. The disclaimer dialog comes from a maker function that other code registers, so this
 * page does not depend on the dialog's class.
 */
#include "features/settings/general_tab.h"

#include "core/platform/platform_text.h"
#include "core/providers/providers.h"
#include "core/state/app_providers.h"
#include "features/settings/settings_controls.h"
#include "features/settings/updates_section.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// The slot is a function-local static, so it is constructed on first use. Registration may
// therefore run from another file's static initialiser, whatever order those files are initialised
// in.
std::function<DialogCard *()> &disclaimerReader()
{
    static std::function<DialogCard *()> make;
    return make;
}

// These strings serve both as the stored value of "ui.theme" and as the ending of a card's object
// name, for example "theme_dark". Changing one changes what is written to the settings.
QString modeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light:
        return QStringLiteral("light");
    case ThemeMode::Dark:
        return QStringLiteral("dark");
    case ThemeMode::System:
        break;
    }
    return QStringLiteral("system");
}

// One theme choice: a preview strip over a round mark and the label.
class AppearanceCard : public QAbstractButton {
public:
    AppearanceCard(ThemeMode mode, const QString &label, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_mode(mode)
    {
        setText(label);
        setObjectName(QStringLiteral("theme_") + modeName(mode));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(104);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    [[nodiscard]] ThemeMode mode() const { return m_mode; }

protected:
    // A click on the selected card still writes: never let the button untick itself.
    void nextCheckState() override {}

    void paintEvent(QPaintEvent *) override
    {
        const KvColors &c = KvTheme::kv();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        // The half-pixel inset centres a 1 px pen on the pixels, which keeps the line crisp and
        // inside the widget.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = c.accent;
        fill.setAlphaF(0.08f);
        p.setPen(QPen(on ? c.accent : c.border, on ? 1.5 : 1));
        p.setBrush(on ? QBrush(fill) : Qt::NoBrush);
        p.drawRoundedRect(frame, 10, 10);
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(2, 2, -2, -2), 8);

        const QRectF strip(10, 10, width() - 20, 54);
        // Draws a miniature window into r using the colours of k, not of the current theme.
        // Horizontal sizes are fractions of the width, so the same code serves a full or a half
        // strip: at 200 px the side panel is 60 px wide and the upper bar starts at 84 px and is
        // 92 px long. Vertical offsets are fixed and rely on the strip's height of 54.
        const auto swatch = [&p](const QRectF &r, const KvColors &k) {
            p.setPen(Qt::NoPen);
            p.setBrush(k.bg);
            p.drawRect(r);
            p.setBrush(k.panel);
            p.drawRect(QRectF(r.left(), r.top(), r.width() * 0.3, r.height()));
            p.setBrush(k.raisedHigh);
            p.drawRoundedRect(QRectF(r.left() + r.width() * 0.42, r.top() + 10, r.width() * 0.46, 10), 4, 4);
            p.setBrush(k.accent);
            p.drawRoundedRect(QRectF(r.left() + r.width() * 0.42, r.top() + 28, r.width() * 0.3, 8), 4, 4);
        };
        // The clip rounds the corners of the square-edged swatches. It has to be undone by
        // restore() before the border, mark and label are drawn, or those outside the strip would
        // be cut away.
        p.save();
        QPainterPath clip;
        clip.addRoundedRect(strip, 6, 6);
        p.setClipPath(clip);
        if (m_mode == ThemeMode::Light) {
            swatch(strip, KvColors::light());
        } else if (m_mode == ThemeMode::Dark) {
            swatch(strip, KvColors::dark());
        } else {
            // The system choice shows both themes, light on the left half and dark on the right.
            const QRectF left(strip.left(), strip.top(), strip.width() / 2, strip.height());
            swatch(left, KvColors::light());
            swatch(left.translated(strip.width() / 2, 0), KvColors::dark());
        }
        p.restore();
        p.setPen(QPen(c.border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(strip.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

        // The tick is placed relative to this square. With its corner at (12, 76) and a side of
        // 14, the stroke runs from (15.8, 83) down to (18.2, 85.6) and up to (22.5, 80.6).
        const QRectF mark(12, 76, 14, 14);
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.accent);
            p.drawEllipse(mark);
            p.setPen(QPen(c.onAccent, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath check;
            check.moveTo(mark.left() + 3.8, mark.center().y());
            check.lineTo(mark.left() + 6.2, mark.center().y() + 2.6);
            check.lineTo(mark.right() - 3.5, mark.top() + 4.6);
            p.setBrush(Qt::NoBrush);
            p.drawPath(check);
        } else {
            p.setPen(QPen(c.textFaint, 1.2));
            p.setBrush(Qt::NoBrush);
            // Inset by half the pen width of 1.2, so the unselected ring has the same outer size
            // as the filled disc.
            p.drawEllipse(mark.adjusted(0.6, 0.6, -0.6, -0.6));
        }
        p.setFont(kvFont(12));
        p.setPen(on ? c.text : c.textMuted);
        p.drawText(QRectF(34, 74, width() - 44, 18), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    ThemeMode m_mode;
};

// The first string of a pair is the value written to the settings and the second is what the user
// reads. Both effort selects share this list.
SettingsSelect::Labels effortLabels()
{
    return {{QStringLiteral("none"), QStringLiteral("Off")},
            {QStringLiteral("low"), QStringLiteral("Low")},
            {QStringLiteral("medium"), QStringLiteral("Medium")},
            {QStringLiteral("high"), QStringLiteral("High")}};
}

} // namespace

// Returns true just so that a namespace-scope constant can be initialised with the call. A later
// registration replaces an earlier one.
bool registerDisclaimerReader(std::function<DialogCard *()> make)
{
    disclaimerReader() = std::move(make);
    return true;
}

GeneralTab::GeneralTab(QWidget *parent) : QWidget(parent)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *heading = new QLabel(QStringLiteral("Appearance"));
    heading->setFont(kvFont(12.5, QFont::Medium));
    themeText(heading, &KvColors::text);
    layout->addWidget(heading);
    layout->addSpacing(10);
    auto *cards = new QHBoxLayout;
    cards->setSpacing(10);
    for (const auto &[mode, label] : {std::pair{ThemeMode::System, QStringLiteral("System")},
                                      std::pair{ThemeMode::Light, QStringLiteral("Light")},
                                      std::pair{ThemeMode::Dark, QStringLiteral("Dark")}}) {
        auto *card = new AppearanceCard(mode, label);
        const QString name = modeName(mode);
        // The click only writes the setting. The tick moves when the changed map comes back
        // through showSettings, because the card does not change its own check state.
        connect(card, &QAbstractButton::clicked, this, [name] { writeSetting(QStringLiteral("ui.theme"), name); });
        cards->addWidget(card);
        m_cards << card;
    }
    layout->addLayout(cards);
    layout->addSpacing(24);

    m_updates = new UpdatesSection;
    layout->addWidget(m_updates);
    auto *updatesGap = new QWidget;
    updatesGap->setFixedHeight(24);
    updatesGap->setVisible(false);
    layout->addWidget(updatesGap);
    // The group brings its gap only when it is there.
    connect(m_updates, &UpdatesSection::loaded, updatesGap,
            [this, updatesGap] { updatesGap->setVisible(m_updates->state().has_value()); });

    auto *read = new QPushButton(QStringLiteral("Read"));
    read->setObjectName(QStringLiteral("readDisclaimer"));
    read->setProperty("kvButton", QStringLiteral("text"));
    // The maker is looked up at the click, not when the page is built, so it may be registered
    // later. Without one the button does nothing.
    connect(read, &QPushButton::clicked, this, [this] {
        if (disclaimerReader())
            DialogHost::of(this)->show(disclaimerReader()());
    });
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Terms"),
        {new SettingsRow(QStringLiteral("Disclaimer"),
                         QStringLiteral("What you accepted on first launch: the model can be wrong and, with tools on, "
                                        "can act on ")
                             + platform_text::thisMachine() + QStringLiteral("; you carry the responsibility."),
                         read)}));
    layout->addSpacing(24);

    m_chatEffort = new SettingsSelect(QStringLiteral("medium"), effortLabels(),
                                      [](const QVariant &v) { writeSetting(QStringLiteral("thinking.chatEffort"), v.toString()); });
    m_chatEffort->setObjectName(QStringLiteral("chatEffort"));
    m_agentEffort = new SettingsSelect(QStringLiteral("low"), effortLabels(),
                                       [](const QVariant &v) { writeSetting(QStringLiteral("thinking.agentEffort"), v.toString()); });
    m_agentEffort->setObjectName(QStringLiteral("agentEffort"));
    layout->addWidget(new SettingsGroup(
        QStringLiteral("Thinking"),
        {new SettingsRow(QStringLiteral("Default for chats"), QStringLiteral("Each chat can override this in its own settings."),
                         m_chatEffort),
         new SettingsRow(QStringLiteral("For agents"), QStringLiteral("Agents mostly pick tools — low keeps them fast."),
                         m_agentEffort)}));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsScrollPage(column));

    // The listener covers later changes, while the direct call fills the controls at once from
    // what is known now. Without data that is an empty map, so the helpers in showSettings supply
    // their defaults.
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &v) { showSettings(v.valueOr({})); });
    showSettings(settingsMapProvider.read().valueOr({}));
}

void GeneralTab::showSettings(const SettingsMap &map)
{
    const ThemeMode mode = themeModeFrom(map);
    for (QWidget *w : m_cards) {
        // The cast is sound only while m_cards holds nothing but AppearanceCard. The header stores
        // plain widgets because the card class is local to this file.
        auto *card = static_cast<AppearanceCard *>(w);
        // setChecked() does not emit clicked(), so showing a stored theme does not write it again.
        card->setChecked(card->mode() == mode);
    }
    m_chatEffort->setValue(chatEffortFrom(map));
    m_agentEffort->setValue(agentEffortFrom(map));
}

} // namespace kv
