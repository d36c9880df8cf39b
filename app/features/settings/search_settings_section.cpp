/*
 * Shows the web search settings: the provider, its address or API key, two limits, and buttons to
 * test or save. The choice of provider is written as soon as it is made, whereas the other fields
 * wait for Save. Reading keys, testing and saving are left to SearchSetup, which gets a snapshot
 * of the form from fields(). Stored values fill the text fields once, while the shown provider
 * follows the settings whenever they change; showProvider() is the common path for that and for
 * the user's own choice.
 */
#include "features/settings/search_settings_section.h"

#include "core/platform/platform_text.h"
#include "core/state/app_providers.h"
#include "features/profiles/profile_icons.h"
#include "features/settings/search_setup.h"
#include "features/settings/settings_controls.h"
#include "features/settings/settings_dialog.h"
#include "tools/state/tool_providers.h"
#include "tools/tool_settings.h"
#include "ui/button_spinner.h"
#include "ui/chat_icons.h"
#include "ui/theme.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kv {

namespace {

// Stacks a caption, a field and, if given, a small note. The layout makes the new box the parent
// of the widgets passed in, so the caller keeps no ownership of them.
QWidget *labelled(QLabel *caption, QWidget *field, const QString &note = {})
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    caption->setFont(kvFont(12));
    themeText(caption, &KvColors::textMuted);
    layout->addWidget(caption);
    layout->addWidget(field);
    if (!note.isEmpty())
        layout->addWidget(settingsNote(note, 11, true));
    return box;
}

QString providerName(const QString &provider)
{
    // Anything other than "brave" comes out as Tavily, so callers have to rule out providers
    // without a key first, as showProvider() does.
    return provider == QLatin1String("brave") ? QStringLiteral("Brave") : QStringLiteral("Tavily");
}

QIcon searchIcon(const QColor &color)
{
    // 28 device pixels at a ratio of 2 make a 14 by 14 logical icon, which is why the glyph is
    // painted into a 14 px square. The ratio must be set before the painter is opened, as it
    // decides the painter's coordinates.
    QPixmap pixmap(28, 28);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintChatIcon(p, ChatIcon::WebSearch, QRectF(0, 0, 14, 14), color);
    return QIcon(pixmap);
}

} // namespace

void SearchSettingsSection::setKeyedHostOverride(std::optional<QUrl> host)
{
    SearchSetup::setKeyedHostOverride(std::move(host));
}

SearchSettingsSection::SearchSettingsSection(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("Web search"));
    title->setFont(kvFont(16, QFont::DemiBold));
    themeText(title, &KvColors::text);
    layout->addWidget(title);

    m_select = new SettingsSelect(QStringLiteral("searxng"),
                                  {{QStringLiteral("searxng"), QStringLiteral("SearXNG (self-hosted)")},
                                   {QStringLiteral("brave"), QStringLiteral("Brave Search API")},
                                   {QStringLiteral("tavily"), QStringLiteral("Tavily")}},
                                  [this](const QVariant &v) {
                                      const QString chosen = v.toString();
                                      // A status left on screen would refer to the provider used
                                      // before.
                                      setStatus(std::nullopt, false);
                                      writeSetting(QStringLiteral("search.provider"), chosen);
                                      // Drops the current tool registry, so that the tools are not
                                      // left working with the previous provider.
                                      toolRegistryProvider.invalidate();
                                      // Switches the fields at once instead of waiting for the
                                      // written setting to come back through the listener.
                                      showProvider(chosen);
                                  },
                                  200);
    m_select->setObjectName(QStringLiteral("searchProvider"));
    auto *selectRow = new QHBoxLayout;
    selectRow->addWidget(labelled(new QLabel(QStringLiteral("Provider")), m_select));
    selectRow->addStretch(1);
    layout->addLayout(selectRow);
    layout->addWidget(settingsNote(
        QStringLiteral("Every provider you have set up backs up the one chosen here. SearXNG is free and private, but the "
                       "search engines behind it suspend it when it is asked too often. For a backup that keeps working, "
                       "choose Brave or Tavily, save a key, then switch back to SearXNG: the key is kept and used whenever "
                       "SearXNG does not answer."),
        11.5, true));

    m_baseUrl = new SettingsField(QStringLiteral("https://search.tail1234.ts.net:8443"));
    m_baseUrl->setObjectName(QStringLiteral("searxngBaseUrl"));
    m_key = new SettingsField(QString(), {}, true);
    m_key->setObjectName(QStringLiteral("searchApiKey"));
    // The action starts without an icon; setKeyShown() supplies one that fits the state and the
    // theme.
    m_eye = m_key->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_eye->setObjectName(QStringLiteral("toggleSearchKey"));
    connect(m_eye, &QAction::triggered, this, [this] { setKeyShown(!m_keyShown); });
    m_keyLabel = new QLabel;
    m_providerFields = new QStackedWidget;
    // The order of the two pages matters: showProvider() selects them by index, 0 for the SearXNG
    // address and 1 for the API key.
    m_providerFields->addWidget(labelled(new QLabel(QStringLiteral("SearXNG base URL")), m_baseUrl,
                                         QStringLiteral("JSON format must be enabled in its settings.yml")));
    m_providerFields->addWidget(labelled(m_keyLabel, m_key, QStringLiteral("Stored in the ") + platform_text::keychain()
                                                                + QStringLiteral(" only")));
    // Keeps the stack from taking spare height, which would open a gap above the limits.
    m_providerFields->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(m_providerFields);

    m_fetchBudget = new SettingsField;
    m_fetchBudget->setObjectName(QStringLiteral("fetchMaxTokens"));
    m_maxSteps = new SettingsField;
    m_maxSteps->setObjectName(QStringLiteral("toolMaxSteps"));
    auto *limits = new QHBoxLayout;
    limits->setSpacing(12);
    limits->addWidget(labelled(new QLabel(QStringLiteral("fetch_url token budget")), m_fetchBudget), 1, Qt::AlignTop);
    limits->addWidget(labelled(new QLabel(QStringLiteral("Max tool steps per reply (1–1000)")), m_maxSteps,
                               QStringLiteral("At the limit the model is asked to wrap up instead of being cut off")),
                      1, Qt::AlignTop);
    layout->addLayout(limits);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_test = new QPushButton(QStringLiteral("Test search"));
    m_test->setObjectName(QStringLiteral("testSearch"));
    m_test->setProperty("kvButton", QStringLiteral("outlined"));
    m_test->setAutoDefault(false);
    m_spinner = new ButtonSpinner(m_test, [] { return KvTheme::kv().accent; });
    auto *saveButton = new QPushButton(QStringLiteral("Save"));
    saveButton->setObjectName(QStringLiteral("saveSearch"));
    saveButton->setProperty("kvButton", QStringLiteral("tonal"));
    saveButton->setAutoDefault(false);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("searchStatus"));
    m_status->setWordWrap(true);
    m_status->setFont(kvFont(12));
    m_status->hide();
    // The buttons keep their own size and stay at the top of the row, whether or not a status
    // (perhaps several lines long) stands beside them.
    m_status->setMinimumHeight(m_test->sizeHint().height());
    actions->addWidget(m_test, 0, Qt::AlignTop);
    actions->addWidget(saveButton, 0, Qt::AlignTop);
    actions->addWidget(m_status, 1);
    actions->addStretch(0);
    layout->addLayout(actions);
    connect(m_test, &QPushButton::clicked, this, &SearchSettingsSection::test);
    connect(saveButton, &QPushButton::clicked, this, &SearchSettingsSection::save);

    layout->addWidget(settingsNote(
        QStringLiteral("fetch_url refuses localhost, private, link-local and Tailscale addresses (100.64/10 and names "
                       "under .ts.net). Fetched pages and search results are passed to the model as untrusted data."),
        11.5, true));

    // The eye and search icons are pixmaps in theme colours and do not recolour themselves.
    // Calling both setters with the present state redraws them without changing that state.
    followTheme(this, [this] {
        setKeyShown(m_keyShown);
        setTesting(m_testing);
    });

    // Defaults until the stored values are known, then the stored ones once.
    const ToolSettings defaults = ToolSettings::fromMap({});
    m_fetchBudget->setText(QString::number(defaults.fetchMaxTokens));
    m_maxSteps->setText(QString::number(defaults.maxSteps));
    showProvider(defaults.searchProvider);
    settingsMapProvider.listen(this, [this](const AsyncValue<SettingsMap> &v) {
        // A state without data must not reach showSettings(), because it would use up the single
        // fill of the fields on default values.
        if (v.hasData())
            showSettings(v.valueOr({}));
    });
    const AsyncValue<SettingsMap> now = settingsMapProvider.read();
    if (now.hasData())
        showSettings(now.valueOr({}));
}

void SearchSettingsSection::showSettings(const SettingsMap &map)
{
    const ToolSettings settings = ToolSettings::fromMap(map);
    // Later maps, including those that follow a write from this very page, leave the text fields
    // alone, so unsaved typing survives. The provider below is still updated from them.
    if (!m_filled) {
        m_filled = true;
        m_baseUrl->setText(settings.searxngBaseUrl);
        m_fetchBudget->setText(QString::number(settings.fetchMaxTokens));
        m_maxSteps->setText(QString::number(settings.maxSteps));
    }
    showProvider(settings.searchProvider);
}

void SearchSettingsSection::showProvider(const QString &provider)
{
    // Kept because fields() reports this value as the provider to test or save.
    m_provider = provider;
    m_select->setValue(provider);
    // A provider name that is not one of these two, even an unknown one, gets the SearXNG page.
    const bool keyed = provider == QLatin1String("brave") || provider == QLatin1String("tavily");
    m_providerFields->setCurrentIndex(keyed ? 1 : 0);
    if (!keyed)
        return;
    m_keyLabel->setText(providerName(provider) + QStringLiteral(" API key"));
    // Prevents a settings change from reloading the key over what is being typed. Going from Brave
    // to SearXNG and back to Brave does not reload either, since the key field was last loaded for
    // Brave.
    if (m_keyLoadedFor != provider)
        loadKey(provider);
}

void SearchSettingsSection::loadKey(const QString &provider)
{
    // Set before the read starts, so that another showProvider() for the same provider does not
    // begin a second one.
    m_keyLoadedFor = provider;
    QCoro::connect(SearchSetup::readKey(provider), this, [this, provider](const QString &key) {
        // A slow answer may belong to a provider the user has left. If Tavily is chosen before
        // Brave's key arrives, m_keyLoadedFor is "tavily" and Brave's key is not put into the
        // field.
        if (m_keyLoadedFor == provider)
            m_key->setText(key);
    });
}

SearchSetupFields SearchSettingsSection::fields() const
{
    // The values are matched to the struct by position, and all of them are strings, so a swapped
    // pair would still compile. The two limits are passed on as typed text; nothing here checks
    // that they are numbers.
    return {m_provider, m_baseUrl->text().trimmed(), m_fetchBudget->text().trimmed(), m_maxSteps->text().trimmed(),
            m_key->text().trimmed()};
}

void SearchSettingsSection::save()
{
    (void)SearchSetup::save(fields());
}

void SearchSettingsSection::test()
{
    // Disables the button until the result is in, so a second test cannot be started meanwhile.
    setTesting(true);
    setStatus(std::nullopt, false);
    // Tests what is in the form now, whether or not it has been saved. With this as the context,
    // the callback is not run once the section is gone.
    QCoro::connect(SearchSetup::test(fields()), this, [this](const SearchSetup::TestResult &result) {
        setStatus(result.status, result.error);
        setTesting(false);
    });
}

void SearchSettingsSection::setStatus(std::optional<QString> text, bool error)
{
    // No text hides the label altogether. An error is shown in the danger colour, other messages
    // in the accent colour.
    m_status->setVisible(text.has_value());
    m_status->setText(text.value_or(QString()));
    themeText(m_status, error ? &KvColors::danger : &KvColors::accent);
}

void SearchSettingsSection::setTesting(bool on)
{
    // Remembered so that a theme change during a test can call this again with the same value and
    // leave the spinner running.
    m_testing = on;
    m_test->setEnabled(!on);
    m_spinner->setIdleIcon(searchIcon(KvTheme::kv().accent));
    m_spinner->setRunning(on);
}

void SearchSettingsSection::setKeyShown(bool shown)
{
    m_keyShown = shown;
    // Only the display changes; text() returns the real key in either mode, so fields() does not
    // depend on it. The crossed eye appears while the key is readable, as the icon shows what a
    // click will do.
    m_key->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    m_eye->setIcon(profileGlyphIcon(shown ? ProfileGlyph::EyeCrossed : ProfileGlyph::Eye, KvTheme::kv().textMuted));
}

// The constant is there for its initialiser, which registers the tab's factory under "search"
// during static initialisation. The section ignores the context it is offered.
static const bool kvSearchTab = registerSettingsTab(
    QStringLiteral("search"), [](const SettingsTabContext &) { return new SearchSettingsSection; }, true);

} // namespace kv
