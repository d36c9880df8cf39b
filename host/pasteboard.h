#pragma once
#include <QCoro/QCoroTask>
#include <QVariantMap>

namespace kv::host {

// What a paste would bring: {"files": local paths} when the clipboard holds local file URLs,
// else {"image": PNG bytes} when it holds an image, else the empty map.
// Runs on the GUI thread; the PNG is encoded on a worker.
[[nodiscard]] QCoro::Task<QVariantMap> readPasteboard();

} // namespace kv::host
