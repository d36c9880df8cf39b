/*
 * Builds a card that shows a pairing code together with the host and instructions for the other
 * device. All of it is set up in the constructor, which receives a finished code and neither
 * requests nor checks one. Copy puts the code on the clipboard and leaves the card open, while
 * Done closes it.
 */
#include "features/server/pairing_code_dialog.h"

#include "features/server/server_widgets.h"
#include "ui/icon_button.h"
#include "ui/theme.h"
#include "ui/toast.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

PairingCodeDialog::PairingCodeDialog(const QString &code, const QString &host, QWidget *parent) : DialogCard(parent)
{
    setObjectName(QStringLiteral("pairingCode"));
    setFixedWidth(440);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *t = new QLabel(QStringLiteral("Pairing code for another device"), this);
    t->setFont(kvFont(16, QFont::DemiBold));
    auto *b = serverText(QStringLiteral("On the other device (a Mac, or a phone or tablet running Tailscale), open Korvane → Settings → "
                                        "Server → Pair, enter ")
                             + host + QStringLiteral(" and this code. It works once and expires in ten minutes."),
                         13, &KvColors::textMuted, this);
    // The card is fixed at 440 pixels, which leaves 440 - 24 - 24 = 392 for the text, so the
    // sentence has to wrap.
    b->setWordWrap(true);
    auto *codeRow = new QHBoxLayout;
    auto *codeText = new QLabel(code, this);
    codeText->setObjectName(QStringLiteral("code"));
    QFont mono = kvMono().font;
    // Converts 16 pixels to points at 96 dpi: 16 * 0.75 = 12.
    mono.setPointSizeF(16 * 0.75);
    codeText->setFont(mono);
    codeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *copy = new IconButton(this);
    copy->setObjectName(QStringLiteral("copy"));
    copy->setToolTip(QStringLiteral("Copy"));
    dressRoundButton(copy, ServerGlyph::copy, 26, 14);
    // The code is captured by value, because the constructor's reference parameter is gone when
    // the button is clicked.
    connect(copy, &QAbstractButton::clicked, this, [this, code] {
        QGuiApplication::clipboard()->setText(code);
        showToast(this, QStringLiteral("Copied"));
    });
    codeRow->addWidget(codeText, 1);
    codeRow->addWidget(copy);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setProperty("kvButton", QStringLiteral("filled"));
    connect(done, &QPushButton::clicked, this, [this] { finish(); });
    layout->addWidget(t);
    layout->addWidget(b);
    layout->addLayout(codeRow);
    layout->addWidget(done, 0, Qt::AlignRight);
}

} // namespace kv
