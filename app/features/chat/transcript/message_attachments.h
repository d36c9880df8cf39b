#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "ui/chat_colors.h"

#include <QPixmap>
#include <QWidget>

#include <memory>
#include <optional>

namespace kv {

class AttachmentFiles;

// What the user attached to a message: pictures as 160 × 120 thumbnails that open a larger view,
// other files as chips that open the text extracted from them. Items wrap, 8 px apart.
class KV_APP_EXPORT MessageAttachments : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kThumbnail{160, 120};
    static constexpr int kPending = 96; // the box while a stored name gives no path
    static constexpr int kGap = 8;
    static constexpr int kBelow = 6;

    MessageAttachments(QList<Attachment> attachments, std::shared_ptr<AttachmentFiles> files, const ChatColors &colors,
                       QWidget *parent = nullptr);

    void setAttachments(QList<Attachment> attachments);
    [[nodiscard]] const QList<Attachment> &attachments() const { return m_attachments; }

    // Lays the items out for at most maxWidth; the size taken (the widest line, the space below included).
    QSize layoutFor(int maxWidth);
    [[nodiscard]] QList<QRect> itemRects() const;
    [[nodiscard]] bool hasPicture(int index) const;
    [[nodiscard]] QString toolTipOf(int index) const;
    // What a click on item index does.
    void activate(int index);

Q_SIGNALS:
    void thumbnailLoaded(int index);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    struct Item {
        Attachment row;
        bool image = false;
        std::optional<QString> path; // known absolute path of a picture
        QPixmap picture;
        QSize size;
        QRect rect;
        QString label;
    };

    void rebuild();
    void loadPictures();
    [[nodiscard]] int itemAt(QPoint pos) const;
    [[nodiscard]] QString chipText(const Attachment &a) const;

    QList<Attachment> m_attachments;
    std::shared_ptr<AttachmentFiles> m_files;
    ChatColors m_colors;
    std::vector<Item> m_items;
    int m_pressed = -1;
    quint64 m_generation = 0;
};

} // namespace kv
