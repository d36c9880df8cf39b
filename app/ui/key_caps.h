#pragma once
#include "kv_export.h"

#include <QStringList>
#include <QWidget>

namespace kv {

// A keyboard shortcut drawn as key caps: alternatives joined by " / " are separated by a "/";
// within one alternative, "Ctrl+Shift+M" gives one cap per key, "⇧↩" one cap per character.
class KV_APP_EXPORT KeyCaps : public QWidget {
    Q_OBJECT
public:
    explicit KeyCaps(QString shortcut, QWidget *parent = nullptr);

    [[nodiscard]] const QString &shortcut() const { return m_shortcut; }
    void setShortcut(QString shortcut);

    // The caps of each alternative.
    [[nodiscard]] static QList<QStringList> split(const QString &shortcut);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Piece {
        QRectF rect;
        QString text;
        bool slash = false;
    };
    [[nodiscard]] QList<Piece> layoutPieces() const;

    QString m_shortcut;
};

} // namespace kv
