#pragma once
#include "features/server/server_glyphs.h"
#include "ui/kv_colors.h"

#include <QCoro/QCoroTask>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace kv {

class IconButton;

// The server views' small pieces: a themed text, a text button with an optional glyph, a glyph
// picture, a round glyph button and the confirm question.
[[nodiscard]] QLabel *serverText(const QString &text, qreal px, QColor KvColors::*role, QWidget *parent = nullptr);
[[nodiscard]] QPushButton *smallButton(const QString &text, const QString &name, ServerGlyph glyph = ServerGlyph::none);
[[nodiscard]] QWidget *glyphLabel(ServerGlyph glyph, QColor KvColors::*role, const QString &name);
// A round, muted glyph button (dim while disabled) of side px with its glyph in a box of glyphPx.
void dressRoundButton(IconButton *button, ServerGlyph glyph, int px, qreal glyphPx);
// Asks on context's window; true for Continue.
[[nodiscard]] QCoro::Task<bool> askToConfirm(QWidget *context, QString title, QString body);

} // namespace kv
