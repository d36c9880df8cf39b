#include "features/shell/shell_screen.h"
#include "ui/after_first_frame.h"
#include "features/shell/app_shortcuts.h"
#include "ui/arc_spinner.h"
#include "features/profiles/profile_editor.h"

#include "core/platform/platform_text.h"
#include "core/state/profile_providers.h"
#include "features/shell/shell_widgets.h"
#include "features/shell/workspace.h"
#include "sync/sync_service_provider.h"
#include "ui/theme.h"
#include "ui/rounded_panel.h"

#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kv {

namespace {

// The first-run card: what Korvane needs, and the way to add it.
class OnboardingCard : public RoundedPanel {
public:
    static constexpr int kMaxWidth = 440;
    static constexpr int kPadding = 28;

    OnboardingCard() : RoundedPanel(&KvColors::raised, &KvColors::border, 14)
    {
        setObjectName(QStringLiteral("kvOnboardingCard"));
        setFixedWidth(kMaxWidth);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(kPadding, 26, kPadding, 26);
        layout->setSpacing(0);

        auto *title = new QLabel(QStringLiteral("Welcome to Korvane"));
        title->setObjectName(QStringLiteral("kvOnboardingTitle"));
        styleLabel(title, 17, TextRole::Main, QFont::Medium);
        layout->addWidget(title);
        layout->addSpacing(10);

        auto *text = new QLabel;
        text->setObjectName(QStringLiteral("kvOnboardingText"));
        text->setWordWrap(true);
        text->setTextFormat(Qt::RichText);
        styleLabel(text, 13, TextRole::Secondary);
        const QString plain = QStringLiteral("Add a connection to a model server on your Tailscale network. The API key "
                                             "goes to the ")
            + platform_text::keychain() + QStringLiteral(" and nowhere else.");
        text->setText(QStringLiteral("<p style=\"line-height:150%; margin:0\">") + plain.toHtmlEscaped()
                      + QStringLiteral("</p>"));
        text->setAccessibleName(plain);
        // A wrapped label in a centred card does not get its height from the layout.
        text->setFixedWidth(kMaxWidth - 2 * kPadding);
        text->setFixedHeight(text->heightForWidth(kMaxWidth - 2 * kPadding));
        layout->addWidget(text);
        layout->addSpacing(20);

        auto *add = new AddButton(QStringLiteral("Add connection"));
        add->setObjectName(QStringLiteral("kvAddConnection"));
        layout->addWidget(add, 0, Qt::AlignLeft);
        connect(add, &QPushButton::clicked, this, [this] { addConnection(); });
    }

private:
    // Opens the editor of a new connection; once one is saved the shell moves on by itself.
    void addConnection() { (void)showProfileEditor(this); }
};

// content in the middle of a page; a content without horizontal alignment takes the page's width.
QWidget *centred(QWidget *content, Qt::Alignment alignment = Qt::AlignCenter)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    layout->addWidget(content, 0, alignment);
    layout->addStretch(1);
    return page;
}

} // namespace

ShellScreen::ShellScreen(QWidget *parent)
    : QWidget(parent)
    , m_pages(new QStackedWidget)
{
    setObjectName(QStringLiteral("kvShellScreen"));
    // The shortcuts cover onboarding and the workspace alike, for as long as the shell lives.
    new AppShortcuts(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);

    // The sync service runs on its own timer; watching it keeps it following the settings.
    afterFirstFrame(this, [this] { syncServiceProvider.listen(this, [](const SyncStatus &) {}, true); });
    profilesProvider.listen(this, [this](const AsyncValue<QList<Profile>> &) { followProfiles(); });
    followProfiles();
}

QWidget *ShellScreen::currentPage() const
{
    return m_pages->currentWidget();
}

void ShellScreen::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), KvTheme::kv().bg);
}

QWidget *ShellScreen::loadingPage()
{
    if (!m_loading) {
        m_loading = centred(new ArcSpinner(2.5));
        m_pages->addWidget(m_loading);
    }
    return m_loading;
}

QWidget *ShellScreen::errorPage(const QString &message)
{
    if (!m_failed) {
        m_error = new QLabel;
        m_error->setObjectName(QStringLiteral("kvShellError"));
        m_error->setWordWrap(true);
        m_error->setAlignment(Qt::AlignCenter);
        m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        styleLabel(m_error, 13, TextRole::Main);
        // The error's whole text, wrapped over as many lines as it needs: the label spans the page
        // and centres its lines.
        m_failed = centred(m_error, Qt::Alignment());
        m_pages->addWidget(m_failed);
    }
    m_error->setText(message);
    return m_failed;
}

QWidget *ShellScreen::onboardingPage()
{
    if (!m_onboarding) {
        m_onboarding = centred(new OnboardingCard);
        m_pages->addWidget(m_onboarding);
    }
    return m_onboarding;
}

void ShellScreen::followProfiles()
{
    const AsyncValue<QList<Profile>> profiles = profilesProvider.read();
    QWidget *page = nullptr;
    if (profiles.hasError()) {
        page = errorPage(QStringLiteral("Database error: ") + profiles.errorMessage());
    } else if (profiles.hasValue()) {
        // A reload keeps showing the last list rather than tearing the workspace down.
        if (profiles.valueOrNull()->isEmpty())
            page = onboardingPage();
    } else {
        page = loadingPage();
    }
    if (page) {
        m_pages->setCurrentWidget(page);
        // Leaving the workspace drops it, and with it the dragged sidebar width.
        if (Workspace *old = m_workspace) {
            m_workspace = nullptr;
            m_pages->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
        return;
    }
    if (!m_workspace) {
        m_workspace = new Workspace;
        m_pages->addWidget(m_workspace);
    }
    m_pages->setCurrentWidget(m_workspace);
}

} // namespace kv
