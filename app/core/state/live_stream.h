#pragma once
#include "core/providers/providers.h"
#include "data/live_query.h"

namespace kv {

// Feeds a stream provider from a watched query: each result (mapped by map) or error of the
// query becomes the provider's next state. The query lives as long as the build.
template<typename T, typename Q, typename Map>
void deliverLive(const StreamRef<T> &ref, LiveQueryPtr<Q> query, Map map)
{
    LiveQuery<Q> *raw = query.get();
    QObject::connect(raw, &LiveQueryBase::updated, ref.context(), [ref, raw, map] {
        if (raw->hasError())
            ref.addError(raw->error());
        else if (raw->value())
            ref.add(map(*raw->value()));
    });
    ref.onDispose([query] {});
}

template<typename T>
void deliverLive(const StreamRef<T> &ref, LiveQueryPtr<T> query)
{
    deliverLive(ref, std::move(query), [](const T &value) { return value; });
}

} // namespace kv
