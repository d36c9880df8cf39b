#pragma once
// What a widget paints, as a list of texts and shapes with the colours they were painted in: the
// widget renders itself (children included) into a device that records instead of drawing.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QTextItem>
#include <QWidget>

#include <memory>

namespace kv::test {

struct PaintedOp {
    QString text;    // empty for a shape
    QRectF at;       // where, in the rendered widget's coordinates (a text's point at its top)
    QColor pen;
    QColor brush;    // invalid when the shape is not filled
};

class RecordingEngine : public QPaintEngine {
public:
    RecordingEngine()
        : QPaintEngine(QPaintEngine::AllFeatures)
    {
    }
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }
    void updateState(const QPaintEngineState &state) override
    {
        if (state.state() & DirtyPen)
            m_pen = state.pen();
        if (state.state() & DirtyBrush)
            m_brush = state.brush();
        if (state.state() & DirtyTransform)
            m_transform = state.transform();
    }
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
    void drawTextItem(const QPointF &p, const QTextItem &item) override
    {
        const QPointF top = p - QPointF(0, item.ascent());
        ops.append({item.text(), m_transform.mapRect(QRectF(top, QSizeF(item.width(), item.ascent() + item.descent()))),
                    m_pen.color(), QColor()});
    }
    void drawPath(const QPainterPath &path) override { shape(path.boundingRect()); }
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode) override
    {
        shape(QPolygonF(QList<QPointF>(points, points + count)).boundingRect());
    }
    void drawRects(const QRectF *rects, int count) override
    {
        for (int i = 0; i < count; ++i)
            shape(rects[i]);
    }
    void drawLines(const QLineF *lines, int count) override
    {
        for (int i = 0; i < count; ++i)
            shape(QRectF(lines[i].p1(), lines[i].p2()).normalized());
    }
    void drawEllipse(const QRectF &r) override { shape(r); }

    QList<PaintedOp> ops;

private:
    void shape(const QRectF &r)
    {
        const bool filled = m_brush.style() != Qt::NoBrush;
        ops.append({QString(), m_transform.mapRect(r), m_pen.style() == Qt::NoPen ? QColor() : m_pen.color(),
                    filled ? m_brush.color() : QColor()});
    }

    QPen m_pen;
    QBrush m_brush;
    QTransform m_transform;
};

class RecordingDevice : public QPaintDevice {
public:
    explicit RecordingDevice(QSize size)
        : m_size(size)
    {
    }
    ~RecordingDevice() override
    {
        // QPaintDevice's destructor asks whether a painter is still active on it.
        m_engine.reset();
    }
    QPaintEngine *paintEngine() const override { return m_engine.get(); }
    [[nodiscard]] QList<PaintedOp> ops() const { return m_engine->ops; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmWidthMM: return m_size.width() * 254 / 960;
        case PdmHeightMM: return m_size.height() * 254 / 960;
        }
        return 0;
    }

private:
    QSize m_size;
    std::unique_ptr<RecordingEngine> m_engine = std::make_unique<RecordingEngine>();
};

// Everything widget paints now, in its own coordinates.
inline QList<PaintedOp> paintedOps(QWidget *widget)
{
    RecordingDevice device(widget->size());
    widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
    return device.ops();
}

// The texts painted inside area (all when area is null) that contain part.
inline QList<PaintedOp> paintedTexts(const QList<PaintedOp> &ops, const QString &part, const QRectF &area = {})
{
    QList<PaintedOp> out;
    for (const PaintedOp &op : ops) {
        if (!op.text.isEmpty() && op.text.contains(part) && (area.isNull() || area.intersects(op.at)))
            out.append(op);
    }
    return out;
}

} // namespace kv::test
