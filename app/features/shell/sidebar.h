#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QWidget>

#include <optional>

class QMenu;
class QStackedWidget;

namespace kv {

class ChatLists;
class SearchField;
class SearchResults;

// The model name the card shows: the part after the last "/", cut to 24 characters and "…" when
// longer than 26.
[[nodiscard]] KV_APP_EXPORT QString shortModel(const QString &modelId);

// The card of the active profile: status dot, name, server kind and model, and the profile menu
// that opens on press.
class KV_APP_EXPORT ProfileCard : public QWidget {
    Q_OBJECT
public:
    enum class Status { muted, ok, failed };
    explicit ProfileCard(QWidget *parent = nullptr);
    [[nodiscard]] Status status() const { return m_status; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] QMenu *openMenu() const { return m_menu; }
    QSize sizeHint() const override { return {236, 52}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void showProfile();
    void followModels();
    void showModels();
    void choose(const QString &value);

    std::optional<Profile> m_profile;
    QList<Profile> m_profiles;
    Status m_status = Status::muted;
    std::optional<QString> m_model;
    QMetaObject::Connection m_modelsConnection;
    // The models list asks the keyring for the key: not before the first frame is on the screen.
    bool m_modelsWanted = false;
    QMenu *m_menu = nullptr;
};

// "New chat" with its key hint, on the accent colour while it can act.
class KV_APP_EXPORT PrimaryButton : public QPushButton {
    Q_OBJECT
public:
    PrimaryButton(const QString &label, const QString &keyHint, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {200, 36}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_keyHint;
};

// A footer row: icon, label, an optional trailing text, selected on the selection colour.
class KV_APP_EXPORT NavRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class Icon { robot, notes, gear };
    NavRow(Icon icon, const QString &label, QWidget *parent = nullptr);
    void setTrailing(const QString &text);
    [[nodiscard]] QString trailing() const { return m_trailing; }
    void setSelected(bool selected);
    [[nodiscard]] bool isSelected() const { return m_selected; }
    QSize sizeHint() const override { return {200, 32}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Icon m_icon;
    QString m_trailing;
    bool m_selected = false;
    bool m_hovered = false;
};

// The workspace's left column: the profile card, "New chat", the search field, the chat lists or
// the search results, and the Agents, Notes and Settings rows.
class KV_APP_EXPORT Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(QWidget *parent = nullptr);

    [[nodiscard]] ProfileCard *profileCard() const { return m_card; }
    [[nodiscard]] QPushButton *newChatButton() const { return m_newChat; }
    [[nodiscard]] SearchField *searchField() const { return m_search; }
    [[nodiscard]] ChatLists *chatLists() const { return m_lists; }
    [[nodiscard]] SearchResults *searchResults() const { return m_results; }
    [[nodiscard]] NavRow *agentsRow() const { return m_agents; }
    [[nodiscard]] NavRow *notesRow() const { return m_notes; }
    [[nodiscard]] NavRow *settingsRow() const { return m_settings; }
    // What the body shows: the lists, the results or nothing.
    [[nodiscard]] QWidget *body() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showProfile();
    void showBody();

    std::optional<Profile> m_profile;
    ProfileCard *m_card;
    PrimaryButton *m_newChat;
    SearchField *m_search;
    QStackedWidget *m_body;
    QWidget *m_nothing;
    ChatLists *m_lists;
    SearchResults *m_results;
    NavRow *m_agents;
    NavRow *m_notes;
    NavRow *m_settings;
    QWidget *m_footerLine;
};

} // namespace kv
