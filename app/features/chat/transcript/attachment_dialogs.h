#pragma once
#include "kv_export.h"
#include "data/records.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QGraphicsView>
#include <QImage>

namespace kv {

// A picture the user can zoom with the wheel (from fitting the view up to eight times that)
// and pan by dragging.
class KV_APP_EXPORT ZoomableImageView : public QGraphicsView {
    Q_OBJECT
public:
    ZoomableImageView(const QImage &image, QSize viewSize, QWidget *parent = nullptr);
    [[nodiscard]] qreal zoom() const; // 1 = fitted
    void zoomBy(qreal factor, QPointF at);

protected:
    void wheelEvent(QWheelEvent *event) override;

private:
    qreal m_fit = 1.0;
};

// The attachment's name above its picture; no buttons.
class KV_APP_EXPORT ImageDialogCard : public DialogCard {
    Q_OBJECT
public:
    // maxSize: the room the window gives the whole card.
    ImageDialogCard(const QString &name, const QImage &image, QSize maxSize, QWidget *parent = nullptr);
};

// The text extracted from a file when it was attached, or why there is none; one "Close".
class KV_APP_EXPORT ExtractedTextCard : public DialogCard {
    Q_OBJECT
public:
    explicit ExtractedTextCard(const Attachment &attachment, QWidget *parent = nullptr);
};

// The picture at path (already confined), decoded off the UI thread; nothing when unreadable.
KV_APP_EXPORT QCoro::Task<void> showImageDialog(QWidget *context, QString path, QString name);
KV_APP_EXPORT QCoro::Task<void> showExtractedText(QWidget *context, Attachment attachment);

} // namespace kv
