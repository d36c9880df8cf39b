#pragma once
#include "core/state/attachment_service.h"
#include "kv_export.h"

#include <QList>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <vector>

namespace kv {

// One attachment picked for the next message: its picture or file icon, its name, its size (or
// "unreadable" in the error colour, the reason as tooltip) and a remove button.
class KV_APP_EXPORT PendingChip : public QWidget {
    Q_OBJECT
public:
    PendingChip(PendingAttachment attachment, std::function<void(QString id)> onRemove, QWidget *parent = nullptr);

    [[nodiscard]] const PendingAttachment &attachment() const { return m_attachment; }
    // The second line: size, " · truncated", or "unreadable".
    [[nodiscard]] QString detailText() const;
    [[nodiscard]] QRect removeButtonRect() const;
    [[nodiscard]] QRect detailRect() const;
    [[nodiscard]] bool hasPicture() const { return !m_picture.isNull(); }

    [[nodiscard]] QSize sizeHint() const override;

Q_SIGNALS:
    void pictureLoaded();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    [[nodiscard]] int columnWidth() const;
    [[nodiscard]] int pictureSide() const;
    void loadPicture();

    PendingAttachment m_attachment;
    std::function<void(QString)> m_onRemove;
    QPixmap m_picture;
    bool m_pressedRemove = false;
    bool m_hoverRemove = false;
};

// The pending chips in a wrapping row, 8 apart across and between lines.
class KV_APP_EXPORT PendingChipsRow : public QWidget {
    Q_OBJECT
public:
    explicit PendingChipsRow(std::function<void(QString id)> onRemove, QWidget *parent = nullptr);

    // Rebuilt only when the list of attachments changed.
    void setAttachments(const QList<PendingAttachment> &attachments);
    [[nodiscard]] QList<PendingChip *> chips() const;

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply) const;

    std::function<void(QString)> m_onRemove;
    QStringList m_ids;
    std::vector<PendingChip *> m_chips;
};

} // namespace kv
