/*
 * Builds the card for one engine from a status snapshot: a header with a coloured dot, a shortened
 * detail line, buttons that depend on the engine's state, and chips for its model files wrapped
 * into rows. All of it happens in the constructor, and only the theme callbacks restyle anything
 * later, so a changed status or busy flag needs a new card. Clicks go straight to the callbacks in
 * Actions.
 */
#include "features/server/engine_card.h"

#include "features/server/server_format.h"
#include "features/server/server_widgets.h"
#include "ui/icon_button.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kv {

// While busy, the action buttons, Logs among them, and the delete buttons on the chips are all
// disabled. start, stop, restart, logs and remove are called without a check, so the caller must
// set them; switchModel and installModel may be left empty, which leaves out their buttons.
EngineCard::EngineCard(const ServerEngineStatus &engine, bool busy, Actions actions, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("engine:") + engine.key);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(6);

    const EngineState state = engineState(engine);
    auto *top = new QHBoxLayout;
    auto *dot = new QLabel(this);
    dot->setObjectName(QStringLiteral("dot"));
    dot->setFixedSize(8, 8);
    // The callback outlives this constructor, so it takes the label pointer and the tone by value.
    followTheme(dot, [dot, tone = state.tone] {
        const KvColors &c = KvTheme::kv();
        const QColor color = tone == EngineState::Tone::success ? c.ok
                             : tone == EngineState::Tone::warning ? c.warn
                             : tone == EngineState::Tone::faint   ? c.textFaint
                                                                  : c.textDim;
        // A radius of 4 on the fixed 8 by 8 label makes the square a circle.
        dot->setStyleSheet(QStringLiteral("background:%1;border-radius:4px;").arg(color.name()));
        dot->setProperty("tone", color);
    });
    auto *title = serverText(engine.title, 13, &KvColors::text, this);
    title->setFont(kvFont(13, QFont::Medium));
    auto *stateText = serverText(state.text, 11.5, &KvColors::textFaint, this);
    stateText->setObjectName(QStringLiteral("state"));
    top->addWidget(dot);
    top->addWidget(title);
    top->addWidget(stateText);
    top->addStretch(1);
    layout->addLayout(top);

    auto *detail = serverText(QString(), 12, &KvColors::textMuted, this);
    detail->setObjectName(QStringLiteral("detail"));
    // The label shows at most 520 pixels of the text, so the uncut text is kept in a property.
    detail->setProperty("fullText", engineDetail(engine));
    detail->setText(detail->fontMetrics().elidedText(engineDetail(engine), Qt::ElideRight, 520));
    layout->addWidget(detail);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    // The helper may capture by reference because it is used only inside this constructor. The
    // click handler runs later and so holds its own copy of fn.
    const auto add = [&](const QString &text, const QString &name, ServerGlyph glyph, std::function<void()> fn) {
        auto *b = smallButton(text, name, glyph);
        b->setEnabled(!busy);
        connect(b, &QPushButton::clicked, this, [fn] { fn(); });
        buttons->addWidget(b);
    };
    // An engine that is not installed gets no button but Logs.
    if (engine.installed) {
        if (!engine.running) {
            add(QStringLiteral("Start"), QStringLiteral("start"), ServerGlyph::play, actions.start);
        } else {
            add(QStringLiteral("Stop"), QStringLiteral("stop"), ServerGlyph::stop, actions.stop);
            add(QStringLiteral("Restart"), QStringLiteral("restart"), ServerGlyph::refresh, actions.restart);
        }
        if (actions.switchModel)
            add(QStringLiteral("Switch model…"), QStringLiteral("switch"), ServerGlyph::none, actions.switchModel);
        if (actions.installModel)
            add(QStringLiteral("Install model…"), QStringLiteral("install"), ServerGlyph::none, actions.installModel);
    }
    add(QStringLiteral("Logs"), QStringLiteral("logs"), ServerGlyph::none, actions.logs);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // model files, wrapping
    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("files"));
    auto *chipRows = new QVBoxLayout(chips);
    chipRows->setContentsMargins(0, 0, 0, 0);
    chipRows->setSpacing(4);
    QHBoxLayout *line = nullptr;
    int used = 0;
    for (const ServerModelFile &file : engine.models) {
        auto *chip = new QWidget(chips);
        chip->setObjectName(QStringLiteral("file"));
        chip->setProperty("fileId", file.id);
        chip->setToolTip(file.id);
        chip->setMaximumWidth(420);
        chip->setAttribute(Qt::WA_StyledBackground);
        // With no current model on the engine, no chip is marked.
        const bool current = engine.model && *engine.model == file.id;
        chip->setProperty("current", current);
        followTheme(chip, [chip, current] {
            const KvColors &c = KvTheme::kv();
            QColor border = current ? c.accent : c.hairline;
            if (current)
                border.setAlphaF(0.5);
            chip->setStyleSheet(QStringLiteral("QWidget#file{border:1px solid %1;border-radius:6px;background:%2;}")
                                    .arg(border.name(QColor::HexArgb),
                                         current ? c.accentSoft.name(QColor::HexArgb) : QStringLiteral("transparent")));
        });
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(8, 2, 2, 2);
        auto *text = new QLabel(chip);
        QFont mono = kvMono().font;
        // Turns pixels into points at 96 dpi: 11 becomes 8.25.
        mono.setPointSizeF(11 * 0.75);
        text->setFont(mono);
        const QString full = file.id + QStringLiteral("  ") + formatServerBytes(file.size);
        // Cutting at 380 leaves 40 of the chip's 420 pixels for the margins, the spacing and the
        // delete button.
        text->setText(QFontMetrics(mono).elidedText(full, Qt::ElideRight, 380));
        text->setProperty("fullText", full);
        row->addWidget(text);
        auto *remove = new IconButton(chip);
        remove->setObjectName(QStringLiteral("remove"));
        remove->setToolTip(QStringLiteral("Delete from the server"));
        remove->setEnabled(!busy);
        dressRoundButton(remove, ServerGlyph::close, 20, 12);
        // The file is copied into the handler, since the engine it comes from may be gone by the
        // time of the click.
        connect(remove, &QAbstractButton::clicked, this, [fn = actions.remove, file] { fn(file); });
        row->addWidget(remove);
        const int w = std::min(420, chip->sizeHint().width());
        // Starts a row for the first chip and whenever the next would pass 560. Chips of 300, 200
        // and 100 go 300 (used 306), 200 (used 512), and then 612 is too wide, so the third opens
        // a new row.
        if (!line || used + w > 560) {
            line = new QHBoxLayout;
            line->setSpacing(6);
            chipRows->addLayout(line);
            used = 0;
        }
        line->addWidget(chip);
        used += w + 6;
    }
    // The stretch comes after the last chip of each row and keeps the chips to the left. The cast
    // holds because chipRows is given nothing but QHBoxLayouts.
    if (line)
        for (int i = 0; i < chipRows->count(); ++i)
            static_cast<QHBoxLayout *>(chipRows->itemAt(i)->layout())->addStretch(1);
    chips->setVisible(!engine.models.isEmpty());
    layout->addWidget(chips);
}

} // namespace kv
