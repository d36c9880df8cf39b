#include "features/models/model_manager.h"

namespace kv {

QCoro::Task<> showModelManager(QWidget *, Profile)
{
    co_return;
}

} // namespace kv
