#pragma once
#include "data/records.h"
#include "kv_export.h"

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

class AttachmentFiles;

// The pictures a tool produced, under its call's input: each scaled to fit (never cropped) at most
// 320 px high and as wide as the column, one under the other; a click opens the file.
class KV_APP_EXPORT ToolImages : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 320;
    static constexpr int kGap = 8;
    static constexpr int kBelow = 10;

    // `open` gets the picture's real path (may be empty).
    ToolImages(std::shared_ptr<AttachmentFiles> files, std::function<void(const QString &path)> open,
               QWidget *parent = nullptr);

    // The tool row's attachments; only its tool images are kept, in stored order.
    void setAttachments(const QList<Attachment> &attachments);
    [[nodiscard]] const QList<Attachment> &images() const { return m_rows; }
    [[nodiscard]] static bool isToolImage(const Attachment &a);

    // Lays the pictures out for this width and takes the height they need (0 without any).
    int layoutFor(int width);
    [[nodiscard]] QList<QRect> imageRects() const; // loaded pictures only
    [[nodiscard]] bool showsSentLine() const;
    [[nodiscard]] QRect sentLineRect() const { return m_sentLine; }
    void activate(int index);

Q_SIGNALS:
    // A picture arrived: the block is taller now.
    void pictureLoaded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    struct Item {
        std::optional<QString> path; // the real file inside the attachments folder
        QPixmap picture;
        QRect rect;
    };

    void load();

    std::shared_ptr<AttachmentFiles> m_files;
    std::function<void(const QString &)> m_open;
    QList<Attachment> m_rows;
    std::vector<Item> m_items;
    QRect m_sentLine;
    quint64 m_generation = 0;
};

} // namespace kv
