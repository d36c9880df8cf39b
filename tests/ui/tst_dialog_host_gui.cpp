/*
 * Drives DialogHost in a real window and checks how dialogs open, close, stack, hold the keyboard
 * focus and return their result. For each test init() builds a fresh window with a focused field
 * behind the dialogs and fetches the window's host, and cleanup() destroys the window. Tests put a
 * card from makeCard() on the host with show(), or with open() when they need the result. track()
 * stores that result where a test can look at it without waiting, so a dialog that stays open can
 * be checked as well.
 */
#include "ui/dialog_host.h"
#include "screenshots.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace kv;

namespace {

// Plain pointers into one card's widget tree. They own nothing and are dead once the card is
// deleted.
struct Card {
    DialogCard *card;
    QLineEdit *first;
    QLineEdit *second;
    QPushButton *ok;
};

// The card is returned without a parent; putting it on the host gives it one, which the tests use
// as the veil. The first field comes before every other widget that takes focus, so it is the one
// expected to have the focus on opening.
Card makeCard()
{
    auto *card = new DialogCard;
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(24, 24, 24, 24);
    auto *title = new QLabel(QStringLiteral("Before you use Korvane"));
    title->setFont(kvFont(15, QFont::Medium));
    col->addWidget(title);
    auto *body = new QLabel(QStringLiteral("Models produce text: it can be wrong. Check anything that matters."));
    body->setWordWrap(true);
    body->setMinimumWidth(360);
    col->addWidget(body);
    auto *first = new QLineEdit;
    first->setPlaceholderText(QStringLiteral("Name"));
    auto *second = new QLineEdit;
    col->addWidget(first);
    col->addWidget(second);
    auto *row = new QHBoxLayout;
    row->addStretch();
    // Quit has no handler; in these tests it is one more stop for the Tab key.
    auto *quit = new QPushButton(QStringLiteral("Quit"));
    quit->setProperty("kvButton", QStringLiteral("text"));
    auto *ok = new QPushButton(QStringLiteral("I understand and accept"));
    ok->setProperty("kvButton", QStringLiteral("filled"));
    row->addWidget(quit);
    row->addWidget(ok);
    col->addLayout(row);
    // The card is the context object, so the connection ends with it. The string given to finish()
    // is the value that open() hands back.
    QObject::connect(ok, &QPushButton::clicked, card, [card] { card->finish(QStringLiteral("accepted")); });
    return {card, first, second, ok};
}

// QCoro::waitFor would hang on an unfinished dialog: drive the task by hand instead.
struct Pending {
    // The optional tells "still open" (no value) from "closed without an answer" (a value holding
    // a null QVariant). It is shared because the callback may fill it long after track() has
    // returned.
    std::shared_ptr<std::optional<QVariant>> result = std::make_shared<std::optional<QVariant>>();
};

Pending track(QCoro::Task<QVariant> task)
{
    Pending p;
    auto result = p.result;
    // Captures a copy of the shared pointer, not a reference to p, which is a local that goes away
    // on return.
    task.then([result](QVariant v) { *result = std::move(v); });
    return p;
}

} // namespace

class TestDialogHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function and each data row, so no dialog or focus carries over from
    // one to the next.
    void init()
    {
        m_window = std::make_unique<QMainWindow>();
        applyKvTheme(kvThemeData(Brightness::Dark));
        m_window->setCentralWidget(new QWidget);
        m_workspaceField = new QLineEdit(m_window->centralWidget());
        m_workspaceField->setGeometry(10, 10, 200, 28);
        m_window->resize(900, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Gives the focus a known place before any dialog opens;
        // finishGivesTheResultAndRestoresFocus expects it back here.
        m_workspaceField->setFocus();
        m_host = DialogHost::of(m_window.get());
        // Asking from a nested widget must find the window's own host, not make a second one.
        QCOMPARE(DialogHost::of(m_workspaceField), m_host);
    }
    // The field is a child of the window and dies with it, so m_workspaceField dangles until the
    // next init() sets it. Resetting an already empty pointer does nothing, which
    // closingTheWindowEndsThePendingOpen relies on.
    void cleanup() { m_window.reset(); }

    void finishGivesTheResultAndRestoresFocus()
    {
        const Card c = makeCard();
        const Pending p = track(m_host->open(c.card));
        QCOMPARE(m_host->openCount(), 1);
        QCOMPARE(QApplication::focusWidget(), c.first);
        QTest::mouseClick(c.ok, Qt::LeftButton);
        // No event loop runs between click and check: the result, the count and the focus must all
        // be settled when mouseClick returns.
        QVERIFY(p.result->has_value());
        QCOMPARE(p.result->value().toString(), QStringLiteral("accepted"));
        QCOMPARE(m_host->openCount(), 0);
        QCOMPARE(QApplication::focusWidget(), m_workspaceField);
        QPointer<DialogCard> card = c.card;
        // QTRY_VERIFY keeps the event loop running, so a card that is deleted later still counts;
        // QPointer turns null at that moment.
        QTRY_VERIFY(card.isNull());
    }

    void escapeAndOutsideClick_data()
    {
        QTest::addColumn<bool>("escapeCloses");
        QTest::addColumn<bool>("outsideCloses");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("closes");
        QTest::newRow("escape") << true << true << "escape" << true;
        // The other option stays on in both refused rows, which shows that each way of closing
        // obeys its own flag.
        QTest::newRow("escape refused") << false << true << "escape" << false;
        QTest::newRow("outside click") << true << true << "outside" << true;
        QTest::newRow("outside click refused") << true << false << "outside" << false;
        QTest::newRow("click on the card") << true << true << "card" << false;
    }

    void escapeAndOutsideClick()
    {
        QFETCH(bool, escapeCloses);
        QFETCH(bool, outsideCloses);
        QFETCH(QString, action);
        QFETCH(bool, closes);

        DialogOptions options;
        options.closeOnEscape = escapeCloses;
        options.closeOnOutsideClick = outsideCloses;
        const Card c = makeCard();
        const Pending p = track(m_host->open(c.card, options));
        QWidget *veil = c.card->parentWidget();
        // The point (5, 5) lies in the veil's corner, clear of the centred card. The last case
        // also sends its click to the veil, but 8 pixels inside the card's geometry, so the host
        // must go by position and not only by which widget got the event.
        if (action == QLatin1String("escape"))
            QTest::keyClick(c.first, Qt::Key_Escape);
        else if (action == QLatin1String("outside"))
            QTest::mouseClick(veil, Qt::LeftButton, {}, QPoint(5, 5));
        else
            QTest::mouseClick(veil, Qt::LeftButton, {}, c.card->geometry().topLeft() + QPoint(8, 8));

        // A refused close must leave the task unfinished as well as the card open; a dismissal
        // ends it with a null value, unlike "accepted".
        QCOMPARE(p.result->has_value(), closes);
        QCOMPARE(m_host->openCount(), closes ? 0 : 1);
        if (closes)
            QVERIFY(p.result->value().isNull());
    }

    void focusStaysInTheCard()
    {
        const Card c = makeCard();
        m_host->show(c.card);
        QCOMPARE(QApplication::focusWidget(), c.first);
        QSet<QWidget *> visited;
        // Eight steps are more than the two fields and two buttons, so the focus has to wrap at
        // the end, and then again backwards.
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget();
        }
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            visited << QApplication::focusWidget();
        }
        for (QWidget *w : visited)
            QVERIFY2(c.card->isAncestorOf(w), qPrintable(w->metaObject()->className()));
        // Without these two checks a focus stuck on the first field would pass the loop above.
        QVERIFY(visited.contains(c.second));
        QVERIFY(visited.contains(c.ok));

        // Focus moved out by code comes back into the card.
        m_workspaceField->setFocus();
        QVERIFY(c.card->isAncestorOf(QApplication::focusWidget()));
    }

    void stackedDialogsAndToastLayerOnTop()
    {
        const Card lower = makeCard();
        const Card upper = makeCard();
        m_host->show(lower.card);
        const Pending p = track(m_host->open(upper.card));
        QCOMPARE(m_host->openCount(), 2);
        QCOMPARE(m_host->topCard(), upper.card);
        // A widget added to the window later still sits under the dialogs and the toasts.
        auto *late = new QLabel(QStringLiteral("late"), m_window.get());
        late->show();
        // For sibling widgets the order of children is the stacking order, later ones on top. The
        // indices must therefore rise from the late label through the lower and upper veils to the
        // toasts.
        const QObjectList kids = m_window->children();
        QWidget *toasts = m_host->toastLayer();
        // The toast layer covers the whole window, so it has to let clicks through to the dialogs
        // below.
        QVERIFY(toasts->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(kids.indexOf(toasts) > kids.indexOf(upper.card->parentWidget()));
        QVERIFY(kids.indexOf(upper.card->parentWidget()) > kids.indexOf(lower.card->parentWidget()));
        QVERIFY(kids.indexOf(lower.card->parentWidget()) > kids.indexOf(late));

        QTest::keyClick(upper.first, Qt::Key_Escape); // closes only the top one
        QVERIFY(p.result->has_value());
        QCOMPARE(m_host->openCount(), 1);
        QCOMPARE(m_host->topCard(), lower.card);
        // With a dialog still open, the focus goes back to that card and not to the workspace
        // field.
        QVERIFY(lower.card->isAncestorOf(QApplication::focusWidget()));

        m_window->resize(700, 500);
        QCOMPARE(toasts->size(), QSize(700, 500));
        QCOMPARE(lower.card->parentWidget()->size(), QSize(700, 500));
    }

    void closingTheWindowEndsThePendingOpen()
    {
        const Card c = makeCard();
        const Pending p = track(m_host->open(c.card));
        // Destroying the window must finish the task, or code awaiting open() would never resume.
        // The result can still be read because it lives in the shared optional, outside the
        // window.
        m_window.reset();
        QVERIFY(p.result->has_value());
        QVERIFY(p.result->value().isNull());
    }

    void screenshot()
    {
        const Card c = makeCard();
        m_host->show(c.card);
        auto *toast = new QLabel(QStringLiteral("  Copied  "), m_host->toastLayer());
        // Makes the label paint its palette's Window colour, which the pixel check at the end
        // compares with.
        toast->setAutoFillBackground(true);
        toast->move(400, 540);
        toast->show();
        const QImage shot = test::screenshot(m_window.get(), QStringLiteral("dialog_host.png"));
        QVERIFY(!shot.isNull());
        // The card stands centred over the window; the toast is drawn on top, in its own colour.
        const QRect card(c.card->mapTo(m_window.get(), QPoint(0, 0)), c.card->size());
        // One pixel of slack is for integer rounding: a card 400 wide at x 250 in a 900 wide
        // window has its centre at 449, while half the window is 450.
        QVERIFY(std::abs(card.center().x() - m_window->width() / 2) <= 1);
        const QPoint toastCorner = toast->mapTo(m_window.get(), QPoint(2, 2));
        QCOMPARE(shot.pixelColor(toastCorner), toast->palette().color(QPalette::Window));
    }

private:
    // Owns the window and through it the central widget and the field; the two pointers below are
    // only borrowed.
    std::unique_ptr<QMainWindow> m_window;
    QLineEdit *m_workspaceField = nullptr;
    DialogHost *m_host = nullptr;
};

QTEST_MAIN(TestDialogHost)
#include "tst_dialog_host_gui.moc"
