#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace kv {

// An image as it is sent to a model.
struct KV_APP_EXPORT FittedImage {
    QByteArray bytes;
    QString mime;
    bool changed = false; // scaled down and re-encoded as PNG
};

// Keeps images sent to models within a pixel budget. Scaled results are cached for the process (least recently
// used out first), since every model call of a tool loop resends the same images.
class KV_APP_EXPORT ImageFit {
public:
    static constexpr qint64 pixelBudget = 1600000;
    static constexpr int cacheCapacity = 12;

    // Never fails: anything that cannot be decoded or needs no scaling comes back unchanged.
    // `key` names the image for the cache (the attachment's stored name).
    [[nodiscard]] static QCoro::Task<FittedImage> forModel(QByteArray bytes, QString mime, QString key);

private:
    // Decodes at the target size and encodes PNG on a worker thread; no cache.
    [[nodiscard]] static QCoro::Task<FittedImage> fit(QByteArray bytes, QString mime);
};

} // namespace kv
