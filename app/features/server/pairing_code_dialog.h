#pragma once
#include "kv_export.h"
#include "ui/dialog_host.h"

namespace kv {

// A one-time code for pairing another device with host, with a Copy button.
class KV_APP_EXPORT PairingCodeDialog : public DialogCard {
    Q_OBJECT
public:
    PairingCodeDialog(const QString &code, const QString &host, QWidget *parent = nullptr);
};

} // namespace kv
