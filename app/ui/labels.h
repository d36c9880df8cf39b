#pragma once
#include "kv_export.h"
#include "ui/theme.h"

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace kv {

enum class LabelWrap { none, words };

// A label in the body font at px, its text in the theme's tint now and after every theme change.
[[nodiscard]] KV_APP_EXPORT QLabel *kvLabel(const QString &text, qreal px, KvToken tint, QWidget *parent = nullptr,
                                            QFont::Weight weight = QFont::Normal, LabelWrap wrap = LabelWrap::none);

} // namespace kv
