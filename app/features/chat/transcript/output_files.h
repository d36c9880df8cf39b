#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "ui/chat_colors.h"

#include <QWidget>

#include <memory>

namespace kv {

class AttachmentFiles;

// The files a reply produced, each a card with Save…, Open and Show in folder. Cards wrap, 8 px apart.
class KV_APP_EXPORT OutputFiles : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 8;
    static constexpr int kMaxText = 260;

    OutputFiles(QList<Attachment> attachments, std::shared_ptr<AttachmentFiles> files, const ChatColors &colors,
                QWidget *parent = nullptr);

    void setAttachments(QList<Attachment> attachments);
    [[nodiscard]] const QList<Attachment> &attachments() const { return m_attachments; }

    // Lays the cards out for at most maxWidth; the size taken.
    QSize layoutFor(int maxWidth);
    [[nodiscard]] QList<QRect> cardRects() const;
    // The card's button "save", "open" or "reveal".
    [[nodiscard]] QWidget *button(int card, const QString &which) const;

    void save(int card);
    void open(int card);
    void reveal(int card);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    struct Card {
        Attachment row;
        QRect rect;
        int textWidth = 0;
        QWidget *buttons[3] = {};
    };

    void rebuild();
    [[nodiscard]] QString sizeLine(const Attachment &a) const;

    QList<Attachment> m_attachments;
    std::shared_ptr<AttachmentFiles> m_files;
    ChatColors m_colors;
    std::vector<Card> m_cards;
};

} // namespace kv
