#pragma once
#include "kv_export.h"
#include "data/records.h"

#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace kv {

// The Connections tab: the profiles in store order with the active one marked; a click on a row
// opens the profile editor, "Add" opens it for a new connection.
class KV_APP_EXPORT ConnectionsTab : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionsTab(QWidget *parent = nullptr);

    // A row's second line: base URL, type label and, for a paired profile, "  ·  paired server".
    [[nodiscard]] static QString detailLine(const Profile &profile);

private:
    void rebuild();

    QWidget *m_box;
    QVBoxLayout *m_rows;
};

} // namespace kv
