#pragma once
#include "kv_export.h"

#include <QPlainTextEdit>

namespace kv {

// A read-only, append-only pane of output lines in the monospaced face. It keeps the last
// kMaxLines lines and follows the end: an hour of model-download output costs one block per
// line, never a rebuild of the whole text.
class KV_APP_EXPORT LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 5000;

    explicit LogPane(QWidget *parent = nullptr);

    void appendLine(const QString &line);
    [[nodiscard]] int lineCount() const;
    [[nodiscard]] bool isAtEnd() const;

private:
    bool m_scrollPosted = false;
    void scrollToEnd();
};

} // namespace kv
