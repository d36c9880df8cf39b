#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "data/search_hit.h"
#include "features/shell/search_hits.h"

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>

#include <memory>

class QLineEdit;
class QTimer;

namespace kv {

// The sidebar's search text, as typed; "" at start and never stored.
class KV_APP_EXPORT SidebarSearch : public Notifier<QString> {
public:
    void set(const QString &query) { setState(query); }

protected:
    QString build(Ref) override { return {}; }
};
extern KV_APP_EXPORT const NotifierProvider<SidebarSearch> sidebarSearchProvider;

// The handle the shortcuts use to put the focus into the search field.
class KV_APP_EXPORT SearchFocus : public QObject {
    Q_OBJECT
public:
    void requestFocus() { Q_EMIT focusRequested(); }
Q_SIGNALS:
    void focusRequested();
};
extern KV_APP_EXPORT const Provider<std::shared_ptr<SearchFocus>> searchFocusProvider;

// A piece of a snippet: plain text, or a matched part without its marks.
struct KV_APP_EXPORT SnippetSpan {
    QString text;
    bool matched = false;
    bool operator==(const SnippetSpan &) const = default;
};
// Splits a snippet at its U+0001 … U+0002 marks; a mark without its partner stays as text.
[[nodiscard]] KV_APP_EXPORT QList<SnippetSpan> highlightSpans(const QString &snippet);

// The search box: icon, field ("Search chats"), and the close icon or the key hint.
class KV_APP_EXPORT SearchField : public QWidget {
    Q_OBJECT
public:
    explicit SearchField(QWidget *parent = nullptr);
    [[nodiscard]] QLineEdit *lineEdit() const { return m_edit; }
    [[nodiscard]] QRect closeRect() const;
    [[nodiscard]] bool showsClose() const;
    // Where the key hint is drawn; empty while the close icon shows, and where the field is too
    // narrow for the hint and the whole placeholder side by side.
    [[nodiscard]] QRect hintRect() const;
    QSize sizeHint() const override { return {200, 34}; }

Q_SIGNALS:
    // Down was pressed in the field: the results below take the keys.
    void downPressed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeEdit();

    QLineEdit *m_edit;
};

// The rows of the results: one per hit, then the closing line; or one line for no matches or an error.
class KV_APP_EXPORT SearchResultsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { Hit, Footer, Empty, Error };
    struct Row {
        Kind kind = Kind::Hit;
        SearchHit hit;
        QString text;
    };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    void setRows(QList<Row> rows);
    [[nodiscard]] const Row &row(int i) const { return m_rows.at(i); }

private:
    QList<Row> m_rows;
};

// The hits of the current query, searched about 150 ms after the typing stops. Only the rows on
// screen are painted.
class KV_APP_EXPORT SearchResults : public QListView {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 150;
    explicit SearchResults(QWidget *parent = nullptr);
    [[nodiscard]] SearchResultsModel *resultsModel() const { return m_model; }
    // Runs the waiting search now (benchmarks and tests skip the pause).
    void searchNow();
    // Takes the keyboard focus on the first hit, when there is one.
    bool enterFromField();

Q_SIGNALS:
    // The hits of the current query are in the model.
    void resultsShown();
    // Up on the first hit, or Escape: the keys go back to the search field.
    void leftUp();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    [[nodiscard]] bool isHit(int row) const;
    void moveTo(int row);
    void openCurrent();
    void queryChanged(const QString &query);
    void showResults();

    SearchResultsModel *m_model;
    QTimer *m_debounce;
    QString m_query;
    QString m_currentId; // the conversation of the keyboard's row, kept across new results
    SearchHits *m_hits;
};

} // namespace kv
