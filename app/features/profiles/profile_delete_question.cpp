#include "features/profiles/profile_delete_question.h"

#include "core/platform/platform_text.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

ProfileDeleteQuestion::ProfileDeleteQuestion(const QString &name, const std::optional<QString> &heirName,
                                             QWidget *parent)
    : DialogCard(parent)
{
    setObjectName(QStringLiteral("profileDeleteQuestion"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(0);

    auto *title = new QLabel(titleFor(name), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(kvFont(15, QFont::Medium));
    title->setWordWrap(true);
    title->setFixedWidth(400);
    layout->addWidget(title);
    layout->addSpacing(10);

    auto *text = new QLabel(textFor(heirName), this);
    text->setObjectName(QStringLiteral("text"));
    text->setWordWrap(true);
    text->setFixedWidth(400);
    themeText(text, &KvColors::textBody);
    layout->addWidget(text);
    layout->addSpacing(20);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("kvButton", QStringLiteral("text"));
    cancel->setAutoDefault(false);
    auto *confirm = new QPushButton(QStringLiteral("Delete"), this);
    confirm->setObjectName(QStringLiteral("confirm"));
    confirm->setProperty("kvButton", QStringLiteral("filled"));
    confirm->setAutoDefault(false);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(confirm, &QPushButton::clicked, this, [this] { finish(true); });
}

QString ProfileDeleteQuestion::titleFor(const QString &name)
{
    return QStringLiteral("Delete \"") + name + QStringLiteral("\"?");
}

QString ProfileDeleteQuestion::textFor(const std::optional<QString> &heirName)
{
    if (heirName)
        return QStringLiteral("Its key is removed from the ") + platform_text::keychainShort()
            + QStringLiteral(". Your chats are kept: the ones on this connection move to \"") + *heirName
            + QStringLiteral("\".");
    return QStringLiteral("This is your only connection, so all your chats will be deleted with it, and its key "
                          "removed from the ")
        + platform_text::keychainShort() + QStringLiteral(".");
}

QCoro::Task<bool> askToDeleteProfile(DialogHost *host, QString name, std::optional<QString> heirName)
{
    if (!host)
        co_return false;
    const QVariant answer = co_await host->open(new ProfileDeleteQuestion(name, heirName));
    co_return answer.metaType() == QMetaType::fromType<bool>() && answer.toBool();
}

} // namespace kv
