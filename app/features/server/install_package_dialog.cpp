/*
 * Asks for an SSH target and a set of engines, runs the package installer there, shows its output
 * and offers to pair with the code it prints. run checks the input and starts a PackageInstall;
 * its lines go to appendLine, which picks out the code, and its end goes to a handler that makes
 * the dialog idle again. refresh derives the state of the widgets from m_running, m_done, m_code,
 * m_errorText and the fields, so code that changes these calls it afterwards. Pair now finishes
 * the card with host and code, which leads to the pairing dialog.
 */
#include "features/server/install_package_dialog.h"

#include "companion/remote_shell.h"
#include "data/vocabulary.h"
#include "features/server/pair_dialog.h"
#include "features/server/package_install.h"
#include "features/server/server_glyphs.h"
#include "ui/button_spinner.h"
#include "ui/kv_colors.h"
#include "ui/log_pane.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "ui/labels.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kv {

namespace {

QFont monoFont(int px)
{
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    // The style hint makes Qt fall back to another monospaced font where this family is missing.
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(px);
    return mono;
}

} // namespace

void showInstallPackageDialog(QWidget *context, std::optional<QString> target, std::optional<QString> host)
{
    if (!context)
        return;
    DialogOptions options;
    options.closeOnOutsideClick = false;
    DialogHost *dialogs = DialogHost::of(context);
    // With context as the receiver, the callback is not run once that widget has been destroyed.
    QCoro::connect(dialogs->open(new InstallPackageDialog(std::move(target), std::move(host)), options), context,
                   [context](QVariant result) {
                       // Only Pair now finishes with a map. After Cancel or Close the result turns
                       // into an empty one and no pairing dialog opens.
                       const QVariantMap pairing = result.toMap();
                       if (!pairing.isEmpty())
                           (void)showPairDialog(context, pairing.value(QStringLiteral("code")).toString(),
                                                pairing.value(QStringLiteral("host")).toString());
                   });
}

// Gives the arguments as separate unquoted words, for run to pass on and for manualCommand to
// quote.
QStringList InstallPackageDialog::installArgs(const Choices &choices)
{
    QStringList engines;
    if (choices.ostrel)
        engines << wordOf(ServerEngine::Ostrel);
    if (choices.router)
        engines << wordOf(ServerEngine::Router);
    if (choices.searxng)
        engines << wordOf(ServerEngine::Searxng);
    // The engines form a single argument after --with, joined by commas, so two of them give one
    // word of the form "a,b". run insists on at least one engine before it starts.
    QStringList args{QStringLiteral("--yes"), QStringLiteral("--skip-sysctl"), QStringLiteral("--with"), engines.join(QLatin1Char(','))};
    // A model of blanks counts as none and leaves the option out, so the installer gets no empty
    // name.
    if (const QString model = choices.model.trimmed(); !model.isEmpty())
        args << QStringLiteral("--model") << model;
    if (choices.languageOnly)
        args << QStringLiteral("--language-only");
    return args;
}

QString InstallPackageDialog::manualCommand(const Choices &choices)
{
    QStringList words;
    // The two switches of the unattended run are dropped, since somebody at the machine can answer
    // questions and enter the password. The other words are quoted because the line is meant to be
    // pasted into a shell, where a space in the model name would split it.
    for (const QString &a : installArgs(choices)) {
        if (a != QLatin1String("--yes") && a != QLatin1String("--skip-sysctl"))
            words << RemoteShell::shellQuote(a);
    }
    return QStringLiteral("tar xzf korvaneServer.tar.gz && cd mini && ./install.sh ") + words.join(QLatin1Char(' '));
}

std::optional<QString> InstallPackageDialog::codeIn(const QString &line)
{
    // Matches a line that holds nothing but six lowercase words joined by hyphens: "a-b-c-d-e-f"
    // is a code, while five words, a digit or other text on the line is not. The expression is
    // static, so it is built once and not for every line of output.
    static const QRegularExpression code(QStringLiteral("^\\s*([a-z]+-){5}[a-z]+\\s*$"));
    if (!code.match(line).hasMatch())
        return std::nullopt;
    return line.trimmed();
}

InstallPackageDialog::InstallPackageDialog(std::optional<QString> target, std::optional<QString> host, QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("installPackageDialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    auto *column = new QWidget(this);
    // The width is fixed on the inner column, so the card comes out wider by its margins of 24 on
    // either side.
    column->setFixedWidth(kWidth);
    layout->addWidget(column);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    col->addWidget(kvLabel(QStringLiteral("Install korvaneServer on a server"), 15, &KvColors::text, column,
                           QFont::Medium, LabelWrap::words));
    col->addSpacing(10);
    auto *intro = kvLabel(
        QStringLiteral("Needs Tailscale SSH on the mini (<code>sudo tailscale set --ssh</code>). The package is sent "
                       "over SSH and its installer runs there; the memory for models needs your password to set "
                       "up, so that step is skipped: run the installer once on the mini itself (the .pkg, or "
                       "./install.sh) to set it and to be able to change it from here."),
        12, &KvColors::textMuted, column, QFont::Normal, LabelWrap::words);
    // The text contains code tags, which are shown as formatting only in rich text.
    intro->setTextFormat(Qt::RichText);
    col->addWidget(intro);
    col->addSpacing(14);

    col->addWidget(
        kvLabel(QStringLiteral("SSH target"), 12, &KvColors::textMuted, column, QFont::Medium, LabelWrap::words));
    col->addSpacing(5);
    // A given target is used as it is. With only a host, say "mini", the field starts as "@mini"
    // and the user name is left to type in front. With neither it is empty.
    const QString initial = target ? *target : host && !host->isEmpty() ? QStringLiteral("@") + *host : QString();
    m_target = new QLineEdit(initial, column);
    m_target->setObjectName(QStringLiteral("target"));
    m_target->setPlaceholderText(kExampleTarget);
    m_target->setMinimumHeight(34);
    m_target->setTextMargins(6, 0, 6, 0);
    col->addWidget(m_target);
    col->addSpacing(10);

    auto *engines = new QHBoxLayout;
    engines->setSpacing(16);
    const auto engine = [&](const char *name, const QString &text) {
        auto *box = new QCheckBox(text, column);
        box->setObjectName(QLatin1String(name));
        // Checked before the signal is connected: refresh touches widgets that are created further
        // down, so it must not run yet.
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, &InstallPackageDialog::refresh);
        engines->addWidget(box);
        return box;
    };
    m_ostrel = engine("engine-ostrel", QStringLiteral("Ostrel"));
    m_router = engine("engine-router", QStringLiteral("llama.cpp router"));
    m_searxng = engine("engine-searxng", QStringLiteral("SearXNG (Docker)"));
    engines->addStretch(1);
    col->addLayout(engines);
    col->addSpacing(10);

    col->addWidget(kvLabel(QStringLiteral("Ostrel model (optional)"), 12, &KvColors::textMuted, column, QFont::Medium,
                           LabelWrap::words));
    col->addSpacing(5);
    auto *modelRow = new QHBoxLayout;
    modelRow->setSpacing(12);
    m_model = new QLineEdit(column);
    m_model->setObjectName(QStringLiteral("model"));
    m_model->setPlaceholderText(QStringLiteral("mlx-community/Qwen3.8-27B-4bit"));
    m_model->setMinimumHeight(34);
    m_model->setTextMargins(6, 0, 6, 0);
    connect(m_model, &QLineEdit::textChanged, this, &InstallPackageDialog::refresh);
    modelRow->addWidget(m_model, 1);
    m_languageOnly = new ToggleSwitch(column);
    m_languageOnly->setObjectName(QStringLiteral("languageOnly"));
    connect(m_languageOnly, &ToggleSwitch::toggled, this, &InstallPackageDialog::refresh);
    modelRow->addWidget(m_languageOnly);
    modelRow->addWidget(
        kvLabel(QStringLiteral("Language only"), 12, &KvColors::textBody, column, QFont::Normal, LabelWrap::words));
    col->addLayout(modelRow);
    col->addSpacing(12);

    // The manual command and the log share one place of fixed height, so the card keeps its size
    // when the output starts.
    m_output = new QStackedWidget(column);
    m_output->setObjectName(QStringLiteral("output"));
    m_output->setFixedHeight(220);
    m_manual = new QLabel(m_output);
    m_manual->setObjectName(QStringLiteral("manual"));
    m_manual->setFont(monoFont(12));
    m_manual->setWordWrap(true);
    m_manual->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_manual->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_manual->setMargin(8);
    themeFill(m_manual, &KvColors::panel);
    themeText(m_manual, &KvColors::textMuted);
    m_output->addWidget(m_manual);
    m_log = new LogPane(m_output);
    m_log->setObjectName(QStringLiteral("log"));
    m_output->addWidget(m_log);
    col->addWidget(m_output);

    // This row and the done row below are built once; refresh shows or hides them.
    m_errorRow = new QWidget(column);
    auto *errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 10, 0, 0);
    errorLayout->setSpacing(6);
    auto *errorIcon = new QLabel(m_errorRow);
    errorIcon->setObjectName(QStringLiteral("errorIcon"));
    followTheme(errorIcon, [errorIcon] {
        errorIcon->setPixmap(serverGlyphIcon(ServerGlyph::error, KvTheme::kv().danger).pixmap(15, 15));
    });
    errorLayout->addWidget(errorIcon, 0, Qt::AlignTop);
    m_error = kvLabel(QString(), 12, &KvColors::danger, m_errorRow, QFont::Normal, LabelWrap::words);
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(m_error, 1);
    col->addWidget(m_errorRow);

    m_doneRow = new QWidget(column);
    auto *doneLayout = new QHBoxLayout(m_doneRow);
    doneLayout->setContentsMargins(0, 10, 0, 0);
    doneLayout->setSpacing(6);
    auto *check = kvLabel(QStringLiteral("\u2713"), 14, &KvColors::ok, m_doneRow, QFont::Bold, LabelWrap::words);
    doneLayout->addWidget(check, 0, Qt::AlignTop);
    m_doneText = kvLabel(QString(), 12, &KvColors::textBody, m_doneRow, QFont::Normal, LabelWrap::words);
    m_doneText->setObjectName(QStringLiteral("doneText"));
    m_doneText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    doneLayout->addWidget(m_doneText, 1);
    auto *copy = new QPushButton(QStringLiteral("Copy"), m_doneRow);
    copy->setObjectName(QStringLiteral("copyCode"));
    copy->setToolTip(QStringLiteral("Copy code"));
    copy->setProperty("kvButton", QStringLiteral("text"));
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, [this] {
        // m_code is empty until a code has been read, and a new run empties it again, so it is
        // tested before use.
        if (m_code)
            QApplication::clipboard()->setText(*m_code);
    });
    doneLayout->addWidget(copy);
    col->addWidget(m_doneRow);
    col->addSpacing(16);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_cancel = new QPushButton(column);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // While the installer runs, Cancel stops ssh and the dialog stays to say so.
        if (m_running && m_install) {
            // This only asks for the stop. The dialog counts as running until the install reports
            // that it has finished, and the refresh here disables Cancel once the request is
            // registered.
            m_install->cancel();
            refresh();
        } else if (!m_running)
            finish();
    });
    row->addWidget(m_cancel);
    row->addStretch(1);
    m_action = new QPushButton(column);
    m_action->setObjectName(QStringLiteral("install"));
    m_action->setProperty("kvButton", QStringLiteral("filled"));
    m_action->setAutoDefault(false);
    m_spinner = new ButtonSpinner(m_action, [] { return KvTheme::kv().accent; });
    connect(m_action, &QPushButton::clicked, this, [this] { (void)run(); });
    row->addWidget(m_action);
    m_pairNow = new QPushButton(QStringLiteral("Pair now"), column);
    m_pairNow->setObjectName(QStringLiteral("pairNow"));
    m_pairNow->setProperty("kvButton", QStringLiteral("filled"));
    m_pairNow->setAutoDefault(false);
    connect(m_pairNow, &QPushButton::clicked, this, [this] {
        // this->host() is needed because the constructor's host parameter hides the method. It
        // reads the target field at the time of the click, not the host the dialog was opened
        // with.
        if (m_code)
            finish(QVariantMap{{QStringLiteral("host"), this->host()}, {QStringLiteral("code"), *m_code}});
    });
    row->addWidget(m_pairNow);
    col->addLayout(row);
    // The first call, made once every widget it touches exists; it also sets the button labels not
    // given above.
    refresh();
}

InstallPackageDialog::Choices InstallPackageDialog::choices() const
{
    // Filled by position, so the order has to follow the fields of Choices.
    return Choices{m_ostrel->isChecked(), m_router->isChecked(), m_searxng->isChecked(), m_model->text(),
                   m_languageOnly->isChecked()};
}

QString InstallPackageDialog::host() const
{
    const QString target = m_target->text().trimmed();
    // Takes what follows the first @, so "me@mini" and "@mini" both give "mini"; a target without
    // one is the host itself.
    const qsizetype at = target.indexOf(QLatin1Char('@'));
    return at >= 0 ? target.mid(at + 1) : target;
}

// Safe to repeat at any time, since it reads the state and changes only widgets. The fields are
// locked during a run so that the target still names the machine being installed when the host is
// read for pairing.
void InstallPackageDialog::refresh()
{
    const bool idle = !m_running;
    m_target->setEnabled(idle);
    for (QCheckBox *box : {m_ostrel, m_router, m_searxng})
        box->setEnabled(idle);
    // The model is an Ostrel setting, so it can be edited only while Ostrel is ticked.
    m_model->setEnabled(idle && m_ostrel->isChecked());
    m_languageOnly->setEnabled(idle);
    // Built anew on each call, so the command follows every tick and keystroke.
    m_manual->setText(QStringLiteral("Installer output appears here.\n\nWithout Tailscale SSH, copy the tarball to the mini and run:\n")
                      + manualCommand(choices()));
    // The manual text gives way to the log as soon as there is a line, and the log stays visible
    // after the run.
    m_output->setCurrentWidget(m_log->lineCount() > 0 ? static_cast<QWidget *>(m_log) : m_manual);
    m_error->setText(m_errorText.value_or(QString()));
    m_errorRow->setVisible(m_errorText.has_value());
    // A code can turn up in the output before the installer is through, so pairing is offered only
    // after success. A run that succeeds without a code leaves the main button in place as "Run
    // again".
    const bool paired = m_done && m_code;
    m_doneText->setText(paired ? QStringLiteral("Installed. The pairing code is %1 (valid ten minutes).").arg(*m_code) : QString());
    m_doneRow->setVisible(paired);
    m_cancel->setText(m_done ? QStringLiteral("Close") : QStringLiteral("Cancel"));
    // During a run Cancel works once: after the request it stays disabled until the install has
    // ended.
    m_cancel->setEnabled(idle || (m_install && !m_install->cancelled()));
    // Escape or a click beside the card would drop the run and the pairing code it prints.
    setDismissible(idle);
    m_pairNow->setVisible(paired);
    // The main button and Pair now take turns, so just one of them is visible.
    m_action->setVisible(!paired);
    // The spinner stands in the label's place while the installer runs.
    m_spinner->setRunning(m_running);
    if (idle)
        m_action->setText(m_done ? QStringLiteral("Run again") : QStringLiteral("Install"));
    m_action->setEnabled(idle);
}

void InstallPackageDialog::appendLine(const QString &line)
{
    m_log->appendLine(line);
    // Lines without a code leave an earlier one in place; a later code replaces it.
    if (auto code = codeIn(line))
        m_code = code;
    // refresh is not called for each line, so the first one brings the log to the front here.
    if (m_output->currentWidget() != m_log)
        m_output->setCurrentWidget(m_log);
}

void InstallPackageDialog::run()
{
    // A second start would replace m_install while the first is still at work.
    if (m_running)
        return;
    const QString target = m_target->text().trimmed();
    // This check and the next return before anything of the last run is cleared, so a typing
    // mistake does not cost the user its log or code.
    if (!RemoteShell::isValidTarget(target)) {
        m_errorText = QStringLiteral("Enter the SSH target as ") + kExampleTarget;
        refresh();
        return;
    }
    // The choices are read once, so the engines checked here are the ones handed to the installer
    // below.
    const Choices chosen = choices();
    if (!chosen.ostrel && !chosen.router && !chosen.searxng) {
        m_errorText = QStringLiteral("Pick at least one engine");
        refresh();
        return;
    }
    // From here the state of the last run is wiped. Without the reset of m_code, a run that prints
    // no code could offer the old one for pairing.
    m_running = true;
    m_install = PackageInstall::create();
    m_done = false;
    m_errorText.reset();
    m_code.reset();
    m_log->clear();
    // A closed dialog reads no further.
    connect(this, &DialogCard::finished, m_install.get(), &PackageInstall::drop);
    // Connected before the install is started, so neither its first lines nor an early end can be
    // missed.
    connect(m_install.get(), &PackageInstall::lineAdded, this, &InstallPackageDialog::appendLine);
    // The end of a run, whether done, failed or cancelled. The fields are set before refresh,
    // which unlocks the form and shows the outcome; a run without a failure clears the error row,
    // as failure is then empty.
    connect(m_install.get(), &PackageInstall::finished, this, [this](bool done, const std::optional<QString> &failure) {
        m_done = done;
        m_errorText = failure;
        m_running = false;
        m_install.reset();
        refresh();
    });
    // Locks the form and starts the spinner before the installer gets going.
    refresh();
    (void)m_install->run(installArgs(chosen), target);
}

InstallPackageDialog::~InstallPackageDialog()
{
    // Covers a dialog destroyed in the middle of a run without having sent finished. After a
    // normal end m_install is already empty and there is nothing to drop.
    if (m_install)
        m_install->drop();
}

} // namespace kv
