#pragma once
#include "kv_export.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace kv {

// A titled group of rows: the title line (with an optional control at its right), then a bordered
// box holding the rows with a hairline between two rows.
class KV_APP_EXPORT SettingsGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingsGroup(const QString &title, QList<QWidget *> rows = {}, QWidget *trailing = nullptr,
                           QWidget *parent = nullptr);
    void addRow(QWidget *row);
    // Puts row at index among the rows, moving it there when it is in the group already.
    void insertRow(int index, QWidget *row);
    [[nodiscard]] QWidget *box() const { return m_box; }

private:
    QWidget *m_box;
    QVBoxLayout *m_rows;
};

} // namespace kv
