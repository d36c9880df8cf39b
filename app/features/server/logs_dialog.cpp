/*
 * Shows one engine's log in a card whose body is a stack of four pages: spinner, error, empty
 * notice and text. load() drops the old result, asks the controller for the log and stores the
 * reply in m_lines and m_error; present() then picks the page from those two fields. The
 * constructor builds the widgets first and calls load() last, because load() runs present() at
 * once and that touches the copy button and the pages.
 */
#include "features/server/logs_dialog.h"

#include "features/server/server_controller.h"
#include "features/server/server_glyphs.h"
#include "features/settings/settings_controls.h"
#include "ui/arc_spinner.h"
#include "ui/icon_button.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kv {

namespace {

// The button gets its parent later, when its row joins the card's layout. The paint callback holds
// glyph by value because it runs long after this function has returned.
IconButton *titleButton(ServerGlyph glyph, const QString &name, const QString &tooltip)
{
    auto *b = new IconButton;
    b->setObjectName(name);
    b->setToolTip(tooltip);
    b->setFixedSize(26, 26);
    b->setLook(IconLook::mutedRound);
    b->setGlyph([glyph](QPainter &p, const QRectF &box, const QColor &ink) { paintServerGlyph(p, glyph, box, ink); }, QSizeF(15, 15));
    return b;
}

} // namespace

LogsDialog::LogsDialog(ServerEngineStatus engine, std::shared_ptr<ServerController> controller, QWidget *parent)
    : DialogCard(parent), m_engine(std::move(engine)), m_controller(std::move(controller))
{
    setObjectName(QStringLiteral("logsDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    auto *top = new QHBoxLayout;
    auto *title = new QLabel(m_engine.title + QStringLiteral(" log"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(16, QFont::DemiBold));
    top->addWidget(title, 1);
    auto *refresh = titleButton(ServerGlyph::refresh, QStringLiteral("refresh"), QStringLiteral("Refresh"));
    m_copy = titleButton(ServerGlyph::copy, QStringLiteral("copy"), QStringLiteral("Copy"));
    connect(refresh, &QAbstractButton::clicked, this, [this] { load(); });
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        // Read at click time, so the newest load is what gets copied. Until its reply arrives
        // there is nothing to copy.
        if (m_lines)
            QGuiApplication::clipboard()->setText(m_lines->join(QLatin1Char('\n')));
    });
    top->addWidget(refresh);
    top->addWidget(m_copy);
    layout->addLayout(top);

    auto *box = new RoundedPanel(&KvColors::panel, &KvColors::hairline, 8, this);
    box->setObjectName(QStringLiteral("logBox"));
    box->setFixedSize(720, 420);
    auto *bl = new QVBoxLayout(box);
    bl->setContentsMargins(1, 1, 1, 1);
    m_body = new QStackedWidget(box);
    auto *spinnerPage = new QWidget;
    auto *sl = new QVBoxLayout(spinnerPage);
    auto *spinner = new ArcSpinner(2, spinnerPage);
    spinner->setObjectName(QStringLiteral("spinner"));
    spinner->setFixedSize(20, 20);
    sl->addWidget(spinner, 0, Qt::AlignCenter);
    m_errorText = new QLabel;
    m_errorText->setObjectName(QStringLiteral("error"));
    m_errorText->setFont(kvFont(12));
    m_errorText->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignCenter);
    themeText(m_errorText, &KvColors::danger);
    m_empty = new QLabel(QStringLiteral("No log lines yet."));
    m_empty->setObjectName(QStringLiteral("empty"));
    m_empty->setFont(kvFont(12));
    m_empty->setAlignment(Qt::AlignCenter);
    themeText(m_empty, &KvColors::textFaint);
    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("lines"));
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    QFont mono = kvMono().font;
    // Turns 11.5 px into points at 96 dpi: 11.5 * 0.75 = 8.625 pt.
    mono.setPointSizeF(11.5 * 0.75);
    m_text->setFont(mono);
    // The palette holds fixed colours, so it has to be filled again when the theme changes. The
    // transparent base lets the panel's own fill show behind the text.
    followTheme(m_text, [this] {
        QPalette pal = m_text->palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        pal.setColor(QPalette::Text, KvTheme::kv().textBody);
        m_text->setPalette(pal);
    });
    // The spinner page must stay first: present() selects it by index 0 and the others by pointer.
    // The casts give the braced list one element type.
    for (QWidget *w : {spinnerPage, static_cast<QWidget *>(m_errorText), static_cast<QWidget *>(m_empty), static_cast<QWidget *>(m_text)})
        m_body->addWidget(w);
    bl->addWidget(m_body);
    layout->addWidget(box);

    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QPushButton::clicked, this, [this] { finish(); });
    layout->addWidget(close, 0, Qt::AlignRight);
    load();
}

void LogsDialog::load()
{
    // Each load takes the next number. If Refresh is clicked while load 1 is running, m_generation
    // becomes 2 and the late reply to load 1 is dropped, so it cannot replace newer lines.
    const int generation = ++m_generation;
    // With both fields empty, present() shows the spinner and turns Copy off until the reply
    // comes.
    m_lines.reset();
    m_error.reset();
    present();
    // With this as the context, the callback is not run once the dialog is gone.
    QCoro::connect(m_controller->logs(m_engine.engine()), this, [this, generation](ServerLogs logs) {
        // Only the newest load counts.
        if (generation != m_generation)
            return;
        m_lines = logs.lines;
        m_error = logs.error;
        present();
    });
}

void LogsDialog::present()
{
    // Copy depends on the lines alone, not on which page is shown.
    m_copy->setEnabled(m_lines.has_value());
    // An error is tested first, so it is shown even if lines came with it.
    if (m_error) {
        m_errorText->setText(*m_error);
        m_body->setCurrentWidget(m_errorText);
    } else if (!m_lines) {
        // Neither lines nor an error is the state load() sets while it waits.
        m_body->setCurrentIndex(0);
    } else if (m_lines->isEmpty()) {
        m_body->setCurrentWidget(m_empty);
    } else {
        m_text->setPlainText(m_lines->join(QLatin1Char('\n')));
        m_body->setCurrentWidget(m_text);
        // Scrolls to the newest lines, at the end. The same step is queued once more because the
        // page may only get its final size, and with it a new scroll maximum, after control
        // returns to the event loop.
        m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
        QMetaObject::invokeMethod(
            m_text, [t = m_text] { t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum()); }, Qt::QueuedConnection);
    }
}

} // namespace kv
