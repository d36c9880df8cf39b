/*
 * Reads a server's model list from several JSON shapes into ModelInfo values, each keeping its
 * whole entry in raw, where questions about accepted input are looked up on each call.
 */
#include "core/client/model_info.h"
#include "core/client/wire_json.h"

namespace kv {

using wire::Json;

QStringList ModelInfo::inputModalities() const
{
    // A server that says nothing about modalities gives an empty list, so images and PDF both
    // count as not accepted.
    const Json *m = wire::member(raw, "input_modalities");
    return m ? wire::textList(*m) : QStringList();
}

bool ModelInfo::acceptsImages() const
{
    return inputModalities().contains(QStringLiteral("image"));
}

bool ModelInfo::acceptsPdf() const
{
    return inputModalities().contains(QStringLiteral("pdf"));
}

namespace {

std::optional<qint64> contextLengthOf(const Json &entry)
{
    // The first key with a non-null value wins. Inside meta, n_ctx counts only as a positive
    // number: n_ctx 0 with n_ctx_train 32768 selects 32768.
    const Json *found = nullptr;
    const Json *v = wire::member(entry, "context_length");
    if (v && !v->is_null()) {
        found = v;
    } else if ((v = wire::member(entry, "max_model_len")) && !v->is_null()) {
        found = v;
    } else if (const Json *meta = wire::member(entry, "meta"); meta && meta->is_object()) {
        const Json *nCtx = wire::member(*meta, "n_ctx");
        if (nCtx && nCtx->is_number() && nCtx->get<double>() > 0)
            found = nCtx;
        else
            found = wire::member(*meta, "n_ctx_train");
    }
    return found ? wire::integer(*found) : std::nullopt;
}

} // namespace

QList<ModelInfo> ModelInfo::parseList(const QByteArray &body)
{
    const Json value = Json::parse(body.constBegin(), body.constEnd());
    const Json *list = &value;
    if (value.is_object()) {
        // A top-level array is used as it is. In an object, a missing or null "data" falls back to
        // "models", and with neither the result is empty.
        list = wire::member(value, "data");
        if (!list || list->is_null())
            list = wire::member(value, "models");
    }
    QList<ModelInfo> out;
    if (!list || !list->is_array())
        return out;
    for (const Json &entry : *list) {
        if (!entry.is_object())
            continue;
        std::optional<QString> id;
        for (const char *key : {"id", "name", "model"}) {
            // The assignment is intended: the first key that yields text becomes the id. An entry
            // without one is skipped, and the rest of the list is kept.
            if ((id = wire::optText(entry, key)))
                break;
        }
        if (!id)
            continue;
        out.append(ModelInfo{*id, contextLengthOf(entry), wire::optText(entry, "owned_by"), entry});
    }
    return out;
}

} // namespace kv
