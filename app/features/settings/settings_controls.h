#pragma once
#include "kv_export.h"
#include "features/settings/settings_writes.h"
#include "ui/kv_colors.h"
#include "ui/settings_group.h"

#include <QLineEdit>
#include <QList>
#include <QPair>
#include <QVariant>
#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace kv {

class DialogCard;

// One setting line: title over an optional subtitle, an optional control at the right and an
// optional control under the line across the full width.
class KV_APP_EXPORT SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString &title, const QString &subtitle = {}, QWidget *trailing = nullptr,
                QWidget *below = nullptr, QWidget *parent = nullptr);
    void setSubtitle(const QString &subtitle);
    [[nodiscard]] QLabel *titleLabel() const { return m_title; }
    [[nodiscard]] QLabel *subtitleLabel() const { return m_subtitle; }

private:
    QLabel *m_title;
    QLabel *m_subtitle;
};

// A painted drop-down: the label of the value (or the value's own text when it has none) and a
// chevron; a press opens a menu 2 px below. Every chosen entry is reported, the current one too,
// which a QComboBox would swallow.
class KV_APP_EXPORT SettingsSelect : public QWidget {
    Q_OBJECT
public:
    using Labels = QList<QPair<QVariant, QString>>;

    SettingsSelect(QVariant value, Labels labels, std::function<void(QVariant)> onChanged, int minWidth = 110,
                   QWidget *parent = nullptr);

    void setValue(QVariant value);
    void setLabels(Labels labels);
    [[nodiscard]] QVariant value() const { return m_value; }
    [[nodiscard]] QString text() const;
    // The open menu, while it is shown.
    [[nodiscard]] QMenu *menu() const { return m_menu; }

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void openMenu();

    QVariant m_value;
    Labels m_labels;
    std::function<void(QVariant)> m_onChanged;
    int m_minWidth;
    QMenu *m_menu = nullptr;
};

// A −/+ stepper over 1..50 with the unit "turns"; reports value − 1 or value + 1.
class KV_APP_EXPORT SettingsStepper : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMin = 1;
    static constexpr int kMax = 50;

    SettingsStepper(int value, std::function<void(int)> onChanged, QWidget *parent = nullptr);
    void setValue(int value);
    [[nodiscard]] int value() const { return m_value; }
    [[nodiscard]] QToolButton *minusButton() const { return m_minus; }
    [[nodiscard]] QToolButton *plusButton() const { return m_plus; }

private:
    void refresh();

    int m_value;
    std::function<void(int)> m_onChanged;
    QToolButton *m_minus;
    QToolButton *m_plus;
    QLabel *m_number;
};

// A one-line monospace field 30 high; Return hands its text to onSubmit. With obscure every
// character shows as "•".
class KV_APP_EXPORT SettingsField : public QLineEdit {
    Q_OBJECT
public:
    explicit SettingsField(const QString &hint = {}, std::function<void(QString)> onSubmit = {}, bool obscure = false,
                           QWidget *parent = nullptr);
};

// A column that scrolls vertically with the margins of the full-height tabs; the settings tabs
// are built in one.
[[nodiscard]] KV_APP_EXPORT QWidget *settingsScrollPage(QWidget *content);

// A muted text line as the tabs use for introductions and notes.
[[nodiscard]] KV_APP_EXPORT QLabel *settingsNote(const QString &text, qreal px, bool faint = false);

// A question card's foot: "Cancel" and the confirming button (objectName confirmName, button look `look`) at
// the right; they finish card with false and true.
KV_APP_EXPORT void addQuestionButtons(QVBoxLayout *layout, DialogCard *card, const QString &confirmText,
                                      const QString &confirmName, const QString &look);

} // namespace kv
