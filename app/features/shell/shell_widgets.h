#pragma once
#include "kv_export.h"

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QString>

class QLabel;

namespace kv {

// A plus sign drawn as line art, for the buttons that add something.
[[nodiscard]] KV_APP_EXPORT QIcon plusIcon(const QColor &color, int size = 14);

// A filled accent button with a plus icon; the icon follows the theme and the enabled state.
class KV_APP_EXPORT AddButton : public QPushButton {
    Q_OBJECT
public:
    explicit AddButton(const QString &text, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();

    QColor m_iconColor;
};

// Gives label the font of px logical pixels with weight and keeps its text in the theme colour
// that role picks, also after the theme changes.
enum class TextRole { Main, Secondary, Muted, Faint, Error };
KV_APP_EXPORT void styleLabel(QLabel *label, double px, TextRole role, QFont::Weight weight = QFont::Normal);
// The current theme's colour of role, for the painters of the shell.
[[nodiscard]] KV_APP_EXPORT QColor textColor(TextRole role);

} // namespace kv
