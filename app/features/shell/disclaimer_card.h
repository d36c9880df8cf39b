#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>

class QPushButton;

namespace kv {

// The disclaimer's card: title, the four paragraphs in a scrollable column and its buttons.
class KV_APP_EXPORT DisclaimerCard : public DialogCard {
    Q_OBJECT
public:
    explicit DisclaimerCard(bool mustAccept, QWidget *parent = nullptr);

    [[nodiscard]] static QStringList paragraphs();

private:
    void accept();
};

} // namespace kv
