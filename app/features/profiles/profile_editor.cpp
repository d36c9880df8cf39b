/*
 * Runs the dialog that creates, edits, tests and deletes a connection profile. The constructor
 * builds the fields and buttons from top to bottom; after that, button presses go to
 * ProfileService, and the answers return through QCoro::connect callbacks bound to the card, which
 * update it or close it with finish(). urlInEffect() is the single rule for a usable base URL,
 * shared by the Test button, the error line, the test and the save. The outcome of the last test
 * is kept on the card, both to be redrawn and to be handed over when saving.
 */
#include "features/profiles/profile_editor.h"

#include "core/platform/platform_text.h"
#include "features/profiles/profile_delete_question.h"
#include "features/profiles/profile_icons.h"
#include "features/profiles/profile_service.h"
#include "features/profiles/tailnet_note.h"
#include "ui/theme.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace kv {

namespace {

const QString kSeparator = QStringLiteral("  \u00b7  ");

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(kvFont(12, QFont::Medium));
    themeText(label, &KvColors::textMuted);
    return label;
}

// A small line under a field: a check message (danger) or a help text (faint).
QLabel *lineUnder(const QString &objectName, KvToken color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setFont(kvFont(11.5));
    label->setWordWrap(true);
    themeText(label, color);
    return label;
}

} // namespace

// ---- opening ----

QCoro::Task<> showProfileEditor(QWidget *context, std::optional<Profile> profile)
{
    if (!context)
        co_return;
    DialogHost *host = DialogHost::of(context);
    (void)co_await host->open(new ProfileEditor(std::move(profile)));
}

QCoro::Task<> showProfileEditorFor(QWidget *context, std::optional<QString> profileId)
{
    // Without an id this waits until the new-connection editor closes. With one, the lookup's
    // callback opens the editor and nothing here waits for it to close.
    if (!profileId) {
        co_await showProfileEditor(context);
        co_return;
    }
    // The editor opens only while context is still there when the row has been read.
    QCoro::connect(ProfileService::find(*profileId), context, [context](const std::optional<Profile> &profile) {
        if (profile)
            (void)showProfileEditor(context, profile);
    });
}

// ---- the card ----

ProfileEditor::ProfileEditor(std::optional<Profile> profile, QWidget *parent)
    : DialogCard(parent)
    , m_profile(std::move(profile))
{
    setObjectName(QStringLiteral("profileEditor"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    // Gaps are set by hand with addSpacing, 5 under a label and mostly 14 between groups, so a
    // hidden error line leaves no extra gap behind.
    layout->setSpacing(0);
    // Keeps the card at its layout's size hint, so it grows and shrinks as lines appear and
    // vanish; event() then recentres it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *title = new QLabel(m_profile ? QStringLiteral("Edit profile") : QStringLiteral("New connection profile"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    layout->addWidget(title);
    layout->addSpacing(18);

    // Both builders fetch the layout installed above and append to it, so their order is the order
    // on screen. The theme callback below touches the eye, the Test button and the result line, so
    // these must exist first.
    buildFields();
    buildActions();
    // The icons are pixmaps drawn in the theme's colours.
    followTheme(this, [this] {
        // Passing the current state changes nothing but redraws the eye in the new colour. During
        // a test the Test icon is left out, because the next spinner tick repaints it anyway.
        setKeyShown(m_keyShown);
        if (!m_testing)
            m_test->setIcon(profileGlyphIcon(ProfileGlyph::Network, KvTheme::kv().textMuted));
        showResult();
    });
    urlEdited();
    if (m_profile)
        loadKey();
}

void ProfileEditor::buildFields()
{
    // The cast relies on the constructor having installed a QVBoxLayout before this call.
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    const auto field = [this](QLineEdit *edit, const char *name) {
        edit->setObjectName(QLatin1String(name));
        edit->setFixedWidth(kWidth);
        edit->setMinimumHeight(34);
        edit->setTextMargins(6, 0, 6, 0);
        edit->setAcceptDrops(false);
    };

    layout->addWidget(fieldLabel(QStringLiteral("Name"), this));
    layout->addSpacing(5);
    m_name = new QLineEdit(m_profile ? m_profile->name : QString(), this);
    m_name->setPlaceholderText(QStringLiteral("Server"));
    field(m_name, "name");
    layout->addWidget(m_name);
    m_nameError = lineUnder(QStringLiteral("nameError"), &KvColors::danger, this);
    m_nameError->hide();
    layout->addWidget(m_nameError);
    layout->addSpacing(14);

    layout->addWidget(fieldLabel(QStringLiteral("Base URL"), this));
    layout->addSpacing(5);
    m_url = new QLineEdit(m_profile ? m_profile->baseUrl : QStringLiteral("https://"), this);
    m_url->setPlaceholderText(QStringLiteral("https://studio.your-tailnet.ts.net:8443"));
    m_url->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    field(m_url, "baseUrl");
    layout->addWidget(m_url);
    m_urlError = lineUnder(QStringLiteral("baseUrlError"), &KvColors::danger, this);
    m_urlError->hide();
    layout->addWidget(m_urlError);
    m_note = new TailnetNote(this);
    m_note->setFixedWidth(kWidth);
    layout->addWidget(m_note);
    connect(m_url, &QLineEdit::textChanged, this, &ProfileEditor::urlEdited);
    connect(m_name, &QLineEdit::textChanged, this, &ProfileEditor::clearSettledErrors);
    connect(m_url, &QLineEdit::textChanged, this, &ProfileEditor::clearSettledErrors);
    layout->addSpacing(14);

    layout->addWidget(fieldLabel(QStringLiteral("API key"), this));
    layout->addSpacing(5);
    m_key = new QLineEdit(this);
    field(m_key, "apiKey");
    m_key->setEchoMode(QLineEdit::Password);
    m_eye = m_key->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_eye->setObjectName(QStringLiteral("toggleKey"));
    connect(m_eye, &QAction::triggered, this, [this] { setKeyShown(!m_keyShown); });
    // The action was created with an empty icon; this gives it the eye and its tooltip, and so
    // must come after m_eye is set.
    setKeyShown(false);
    layout->addWidget(m_key);
    auto *keyHelp = lineUnder(QStringLiteral("apiKeyHelp"), &KvColors::textFaint, this);
    keyHelp->setText(QStringLiteral("Stored in the ") + platform_text::keychain() + QStringLiteral(" only"));
    layout->addSpacing(3);
    layout->addWidget(keyHelp);
    layout->addSpacing(14);

    layout->addWidget(fieldLabel(QStringLiteral("Server type"), this));
    layout->addSpacing(5);
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("serverType"));
    m_type->setFixedWidth(kWidth);
    m_type->setMinimumHeight(34);
    // Each entry carries its enum value as data. Selection and serverType() go by that value, so
    // the order of the list is free to change.
    for (ServerType t : allServerTypes())
        m_type->addItem(serverTypeLabel(t), int(t));
    const ServerType initial = serverTypeFromKey(m_profile ? std::optional<QString>(m_profile->serverType) : std::nullopt);
    m_type->setCurrentIndex(m_type->findData(int(initial)));
    layout->addWidget(m_type);
    layout->addSpacing(18);

    auto *testRow = new QHBoxLayout;
    testRow->setSpacing(10);
    m_test = new QPushButton(QStringLiteral("Test connection"), this);
    m_test->setObjectName(QStringLiteral("testConnection"));
    m_test->setProperty("kvButton", QStringLiteral("outlined"));
    m_test->setAutoDefault(false);
    // A click leaves the focus in the field being edited; Tab still reaches the button.
    m_test->setFocusPolicy(Qt::TabFocus);
    // One turn takes 900 ms and repeats until stopped, so the angle is about 180 after 450 ms.
    // setTesting() starts and stops it.
    m_spin = new QVariantAnimation(this);
    m_spin->setStartValue(0);
    m_spin->setEndValue(360);
    m_spin->setDuration(900);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &angle) { m_test->setIcon(spinnerIcon(KvTheme::kv().accent, angle.toInt())); });
    connect(m_test, &QPushButton::clicked, this, [this] { testConnection(); });
    testRow->addWidget(m_test, 0, Qt::AlignTop);
    m_resultIcon = new QLabel(this);
    m_resultIcon->setObjectName(QStringLiteral("testResultIcon"));
    // As tall as the result label's minimum height and also aligned to the top, so the icon lines
    // up with a one-line result.
    m_resultIcon->setFixedSize(16, 32);
    m_resultIcon->hide();
    testRow->addWidget(m_resultIcon, 0, Qt::AlignTop);
    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("testResult"));
    m_result->setFont(kvFont(12));
    m_result->setWordWrap(true);
    m_result->setMinimumHeight(32);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    testRow->addWidget(m_result, 1);
    auto *testBox = new QWidget(this);
    testBox->setFixedWidth(kWidth);
    testRow->setContentsMargins(0, 0, 0, 0);
    testBox->setLayout(testRow);
    layout->addWidget(testBox);
}

// Adds the failure line and the button row under the fields. Delete is made only for a stored
// profile; m_delete stays null for a new connection, so code using it has to check first.
void ProfileEditor::buildActions()
{
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    m_failure = lineUnder(QStringLiteral("failure"), &KvColors::danger, this);
    m_failure->setFont(kvFont(12));
    m_failure->setFixedWidth(kWidth);
    m_failure->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_failure->hide();
    layout->addSpacing(10);
    layout->addWidget(m_failure);
    layout->addSpacing(12);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    if (m_profile) {
        m_delete = new QPushButton(QStringLiteral("Delete"), this);
        m_delete->setObjectName(QStringLiteral("delete"));
        m_delete->setProperty("kvButton", QStringLiteral("danger"));
        m_delete->setAutoDefault(false);
        connect(m_delete, &QPushButton::clicked, this, [this] { deleteProfile(); });
        row->addWidget(m_delete);
    }
    // The stretch keeps Delete at the left edge and pushes Cancel and Save to the right.
    row->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setProperty("kvButton", QStringLiteral("text"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(); });
    row->addWidget(m_cancel);
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setObjectName(QStringLiteral("save"));
    m_save->setProperty("kvButton", QStringLiteral("filled"));
    m_save->setAutoDefault(false);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    row->addWidget(m_save);
    layout->addLayout(row);
}

std::optional<QUrl> ProfileEditor::urlInEffect(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

QString ProfileEditor::resultText(const ProbeResult &result)
{
    // The singular is for exactly one: 0 gives "0 models", 1 gives "1 model". The version part is
    // left out together with its separator when the server reported none.
    const int n = result.modelCount();
    QString text = serverTypeLabel(result.type) + kSeparator + QString::number(result.latency.count())
        + QStringLiteral(" ms") + kSeparator + QString::number(n) + (n == 1 ? QStringLiteral(" model") : QStringLiteral(" models"));
    if (result.version)
        text += kSeparator + *result.version;
    return text;
}

ServerType ProfileEditor::serverType() const
{
    // With nothing selected the data is invalid, and the type falls back to auto_.
    const QVariant data = m_type->currentData();
    return data.isValid() ? ServerType(data.toInt()) : ServerType::auto_;
}

// Decides alone whether Test is enabled. Besides edits of the URL, the constructor and
// setTesting() call it, since the answer depends on m_testing as well as on the text.
void ProfileEditor::urlEdited()
{
    const std::optional<QUrl> url = urlInEffect(m_url->text());
    m_note->setHost(url ? std::optional<QString>(url->host()) : std::nullopt);
    const bool enable = !m_testing && url.has_value();
    if (!enable && m_test->hasFocus()) {
        // Disabling the focused button would hand the focus on to the next field (the name,
        // all selected); the card holds it until the button is back.
        m_focusWaitsForTest = true;
        setFocus(Qt::OtherFocusReason);
    }
    // Must follow the focus move above: once the button is disabled, Qt has already passed the
    // focus on.
    m_test->setEnabled(enable);
    if (enable && m_focusWaitsForTest) {
        m_focusWaitsForTest = false;
        // If the user has moved to a field in the meantime, the card no longer has the focus and
        // it stays where the user put it.
        if (hasFocus())
            m_test->setFocus(Qt::OtherFocusReason);
    }
}

// Only hides messages, so typing never raises a new error; that is left to validate().
void ProfileEditor::clearSettledErrors()
{
    // Errors appear on Save; each goes as soon as its field is valid again.
    if (!m_name->text().trimmed().isEmpty())
        m_nameError->hide();
    if (urlInEffect(m_url->text()))
        m_urlError->hide();
}

// The icon shows what the next click does: a crossed eye while the key is readable, a plain one
// while it is masked.
void ProfileEditor::setKeyShown(bool shown)
{
    m_keyShown = shown;
    m_key->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    m_eye->setIcon(profileGlyphIcon(shown ? ProfileGlyph::EyeCrossed : ProfileGlyph::Eye, KvTheme::kv().textMuted));
    m_eye->setToolTip(shown ? QStringLiteral("Hide key") : QStringLiteral("Show key"));
}

void ProfileEditor::setTesting(bool testing)
{
    m_testing = testing;
    if (testing) {
        m_spin->start();
    } else {
        // Stopped before the icon is set, so no later tick can draw the spinner over it.
        m_spin->stop();
        m_test->setIcon(profileGlyphIcon(ProfileGlyph::Network, KvTheme::kv().textMuted));
    }
    // Comes last because it reads m_testing. After a test the button returns only if the URL is
    // still usable.
    urlEdited();
}

// The flag backs up the disabled button: save() checks it too, since it is public and can be
// called without a click.
void ProfileEditor::setSaving(bool saving)
{
    m_saving = saving;
    m_save->setEnabled(!saving);
}

// Redraws the line from the stored outcome, so it serves a test's start, its end and a theme
// change alike. A result takes precedence over an error; with neither, the text is cleared and the
// icon hidden.
void ProfileEditor::showResult()
{
    const KvColors &c = KvTheme::kv();
    if (m_lastResult) {
        m_resultIcon->setPixmap(profileGlyph(ProfileGlyph::Check, c.ok));
        m_result->setText(resultText(*m_lastResult));
        themeText(m_result, &KvColors::textMuted);
    } else if (m_lastError) {
        m_resultIcon->setPixmap(profileGlyph(ProfileGlyph::Error, c.danger));
        m_result->setText(m_lastError->message());
        themeText(m_result, &KvColors::danger);
    }
    // The line stays in the row while empty, so the button keeps its own width.
    const bool any = m_lastResult || m_lastError;
    if (!any)
        m_result->clear();
    m_resultIcon->setVisible(any);
}

// An empty message hides the line, which is how save() and deleteProfile() clear an earlier
// failure.
void ProfileEditor::showFailure(const QString &message)
{
    m_failure->setText(message);
    m_failure->setVisible(!message.isEmpty());
}

// Checks both fields before returning, so a blank name and a bad URL are reported together. A name
// of spaces alone counts as blank.
bool ProfileEditor::validate()
{
    const bool nameOk = !m_name->text().trimmed().isEmpty();
    m_nameError->setText(nameOk ? QString() : QStringLiteral("Required"));
    m_nameError->setVisible(!nameOk);
    const bool urlOk = urlInEffect(m_url->text()).has_value();
    m_urlError->setText(urlOk ? QString() : QStringLiteral("Enter a full URL with https:// or http://"));
    m_urlError->setVisible(!urlOk);
    return nameOk && urlOk;
}

// Dereferences m_profile without a check, so it may run only for a stored profile, as the
// constructor ensures. The key arrives later, and not at all if the card is gone by then.
void ProfileEditor::loadKey()
{
    // A key that cannot be read leaves the field empty.
    QCoro::connect(ProfileService::readKey(m_profile->id), this, [this](const std::optional<QString> &key) {
        if (key)
            m_key->setText(*key);
    });
}

// Does nothing while another test runs, so two outcomes can't compete for the same line. The key,
// URL and type are read once here; edits made during the test don't reach it.
void ProfileEditor::testConnection()
{
    const std::optional<QUrl> url = urlInEffect(m_url->text());
    if (!url || m_testing)
        return;
    // The old outcome is dropped before showResult() runs, so the line is empty while the new test
    // is under way.
    m_lastResult.reset();
    m_lastError.reset();
    setTesting(true);
    showResult();
    QCoro::connect(ProfileService::test(m_key->text().trimmed(), *url, serverType()), this,
                   [this](const ProfileTest &outcome) {
                       m_lastResult = outcome.result;
                       m_lastError = outcome.error;
                       setTesting(false);
                       showResult();
                   });
}

void ProfileEditor::save()
{
    // Validation comes before setSaving(), so a rejected form leaves Save enabled.
    if (m_saving || !validate())
        return;
    setSaving(true);
    showFailure({});
    ProfileDraft draft;
    // Empty for a new connection; otherwise it carries the stored profile being edited.
    draft.profile = m_profile;
    draft.name = m_name->text().trimmed();
    // The dereference holds because validate() has just accepted this same text.
    draft.baseUrl = urlInEffect(m_url->text())->toString();
    draft.serverType = serverType();
    draft.apiKey = m_key->text().trimmed();
    // Empty when no test has run, and also while one is running, since testConnection() clears it
    // first.
    draft.lastResult = m_lastResult;
    QCoro::connect(ProfileService::save(std::move(draft)), this, [this](const std::optional<QString> &failure) {
        // Done before the outcome is looked at, so Save is enabled again on failure as well.
        setSaving(false);
        if (failure) {
            // What failed is said in the editor, and Save can be pressed again.
            showFailure(*failure);
            return;
        }
        finish();
    });
}

// First of three steps: find the heir, ask the user, remove the profile. Each starts from the
// callback of the one before, so nothing is removed without a confirmed question.
void ProfileEditor::deleteProfile()
{
    if (!m_profile)
        return;
    showFailure({});
    QCoro::connect(ProfileService::heirOf(m_profile->id), this, [this](const ProfileHeir &found) { askToDelete(found); });
}

void ProfileEditor::askToDelete(const ProfileHeir &found)
{
    // Without a known heir the question couldn't say truthfully what happens to the chats, so it
    // isn't asked.
    if (found.failure) {
        showFailure(*found.failure);
        return;
    }
    // No heir gives an empty name, which switches the question to its warning that the chats are
    // deleted.
    const std::optional<QString> heirName = found.heir ? std::optional<QString>(found.heir->name) : std::nullopt;
    QCoro::connect(askToDeleteProfile(DialogHost::of(this), m_profile->name, heirName), this, [this](bool confirmed) {
        if (!confirmed)
            return;
        // An empty answer means success and closes the card; a failure leaves it open with the
        // message shown.
        QCoro::connect(ProfileService::remove(m_profile->id), this, [this](const std::optional<QString> &failure) {
            if (failure) {
                showFailure(*failure);
                return;
            }
            finish();
        });
    });
}

bool ProfileEditor::event(QEvent *event)
{
    // The base class goes first, so the size read below is the one after its handling.
    const bool handled = DialogCard::event(event);
    // The card grows and shrinks with its lines (tailnet note, test result, failures): keep it
    // centred on the veil at its new size.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
        if (QWidget *veil = parentWidget()) {
            const QSize s = size();
            // In a 1000 by 800 veil, a card of 568 by 600 goes to (216, 100). Its width is the 520
            // of the fields plus two margins of 24.
            const QPoint at((veil->width() - s.width()) / 2, (veil->height() - s.height()) / 2);
            if (at != pos())
                move(at);
        }
    }
    return handled;
}

void ProfileEditor::showEvent(QShowEvent *event)
{
    DialogCard::showEvent(event);
    if (m_profile)
        return;
    // Waits for the event loop so that the focus is set after the show event has been handled; the
    // timer is dropped if the card goes first. An existing profile keeps whatever focus it gets.
    QTimer::singleShot(0, this, [this] { m_name->setFocus(Qt::OtherFocusReason); });
}

} // namespace kv
