/*
 * Exports the marked symbols while KV_BUILDING_APP is defined, and imports them otherwise.
 */
#pragma once
#include <QtCore/qglobal.h>

#if defined(KV_BUILDING_APP)
#define KV_APP_EXPORT Q_DECL_EXPORT
#else
#define KV_APP_EXPORT Q_DECL_IMPORT
#endif
