#pragma once
#include "core/client/model_info.h"
#include "data/records.h"
#include "data/app_settings.h"
#include "kv_export.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>



namespace kv {

// One choice of a chip's menu.
struct KV_APP_EXPORT ChipMenuItem {
    QString text;
    QString value;
    friend bool operator==(const ChipMenuItem &, const ChipMenuItem &) = default;
};

// A chip showing a value; pressing it opens a menu of choices just above it.
class KV_APP_EXPORT ChipMenu : public QWidget {
    Q_OBJECT
public:
    explicit ChipMenu(QWidget *parent = nullptr);

    void setLabel(const QString &label);
    [[nodiscard]] QString label() const { return m_label; }
    void setItems(QList<ChipMenuItem> items);
    [[nodiscard]] const QList<ChipMenuItem> &items() const { return m_items; }
    // The menu while it is open, else null.
    [[nodiscard]] QMenu *openMenu() const { return m_menu; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

Q_SIGNALS:
    // A menu item was chosen; a dismissed menu reports nothing.
    void chosen(const QString &value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_label;
    QList<ChipMenuItem> m_items;
    QPointer<QMenu> m_menu;
};

// A chip that flips a switch when tapped; tinted in the accent colour while on.
class KV_APP_EXPORT ToggleChip : public QWidget {
    Q_OBJECT
public:
    explicit ToggleChip(QWidget *parent = nullptr);

    void setLabel(const QString &label);
    [[nodiscard]] QString label() const { return m_label; }
    void setOn(bool on);
    [[nodiscard]] bool isOn() const { return m_on; }

    [[nodiscard]] QSize sizeHint() const override;

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_label;
    bool m_on = false;
    bool m_pressed = false;
};

// What the chips show and offer.
// The last path segment of a model id, cut to 26 characters and "…" when longer than 28.
[[nodiscard]] KV_APP_EXPORT QString shortModelId(const QString &id);
// "none" reads "Off"; any other level with its first letter in upper case.
[[nodiscard]] KV_APP_EXPORT QString effortLabel(const QString &effort);
[[nodiscard]] KV_APP_EXPORT QList<ChipMenuItem> modelMenuItems(const std::optional<QString> &override,
                                                              const QList<ModelInfo> &models);
[[nodiscard]] KV_APP_EXPORT QString thinkingChipLabel(const Conversation &conversation, const SettingsMap &settings);
[[nodiscard]] KV_APP_EXPORT QList<ChipMenuItem> thinkingMenuItems(const SettingsMap &settings);
[[nodiscard]] KV_APP_EXPORT QString approvalChipLabel(const SettingsMap &settings);
[[nodiscard]] KV_APP_EXPORT QList<ChipMenuItem> approvalMenuItems();

// The model, thinking, approval and Tools chips of the composer, 6 apart. Each choice is written
// at once and not awaited; the chips show the new value when the changed row or setting comes back,
// and a failed write shows its message in a snack bar.
class KV_APP_EXPORT ComposerChips : public QWidget {
    Q_OBJECT
public:
    explicit ComposerChips(QWidget *parent = nullptr);

    void setConversation(const Conversation &conversation);
    void setSettings(const SettingsMap &settings);
    void setModels(const QList<ModelInfo> &models);

    [[nodiscard]] ChipMenu *modelChip() const { return m_model; }
    [[nodiscard]] ChipMenu *thinkingChip() const { return m_thinking; }
    [[nodiscard]] ChipMenu *approvalChip() const { return m_approval; }
    [[nodiscard]] ToggleChip *toolsChip() const { return m_tools; }

private:
    void refresh();
    void chooseModel(const QString &value);
    void chooseEffort(const QString &value);
    void chooseApproval(const QString &value);
    void toggleTools();

    Conversation m_conversation;
    SettingsMap m_settings;
    QList<ModelInfo> m_models;
    ChipMenu *m_model;
    ChipMenu *m_thinking;
    ChipMenu *m_approval;
    ToggleChip *m_tools;
};

} // namespace kv
