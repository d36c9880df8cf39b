/*
 * Checks an icon button as the user meets it: which input clicks it, when it shows a focus ring,
 * what it tells assistive tools and how each state looks. plainButton() supplies a button of fixed
 * size with a different colour for each state, and the tests send it events, then compare grabbed
 * images, signal counts or size hints. Looks are compared with one another, not with stored
 * pictures, so an idle grab has to be taken before the state is changed.
 */
#include "screenshots.h"
#include "ui/icon_button.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace kv;

namespace {

// A plus glyph over a hover fill, a darker press fill and a checked fill: every state paints apart.
IconButton *plainButton(QWidget *parent = nullptr)
{
    auto *b = new IconButton(parent);
    // One fixed size makes all grabs equally large, so two images that differ do so by their
    // paint. textBesideTheGlyph lifts this limit again.
    b->setFixedSize(28, 28);
    b->setToolTip(QStringLiteral("Add"));
    IconButton::Look look;
    // The colours differ from one another on purpose: if two states shared theirs,
    // statesPaintApart could not tell them apart.
    look.ink = QColor(180, 180, 180);
    look.hoverInk = QColor(250, 250, 250);
    look.disabledInk = QColor(90, 90, 90);
    look.fill = QColor(30, 30, 30);
    look.hoverFill = QColor(60, 60, 60);
    look.pressedFill = QColor(20, 40, 120);
    look.checkedFill = QColor(20, 100, 40);
    b->setLook(look);
    // The button passes in the box and the ink for its current state, so the glyph follows hover
    // and disabled without knowing of them. Each arm reaches 6 pixels from the centre, 12 in all.
    b->setGlyph([](QPainter &p, const QRectF &box, const QColor &ink) {
        p.setPen(QPen(ink, 2));
        p.drawLine(QPointF(box.center().x() - 6, box.center().y()), QPointF(box.center().x() + 6, box.center().y()));
        p.drawLine(QPointF(box.center().x(), box.center().y() - 6), QPointF(box.center().x(), box.center().y() + 6));
    });
    return b;
}

// Sends the enter or leave event straight to the widget, so the result doesn't hang on where the
// real pointer is. sendEvent delivers before it returns, which is why the events can live on the
// stack.
void hover(QWidget *w, bool in)
{
    if (in) {
        const QPointF centre = QRectF(w->rect()).center();
        QEnterEvent e(centre, w->mapToGlobal(centre), w->mapToGlobal(centre));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

} // namespace

class TestIconButton : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void activation_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("clicks");
        // Each way of pressing gets an enabled row that expects one click and a disabled row that
        // expects none.
        for (const char *how : {"mouse", "space", "enter", "return"}) {
            QTest::newRow((QByteArray(how) + " enabled").constData()) << QString::fromLatin1(how) << true << 1;
            QTest::newRow((QByteArray(how) + " disabled").constData()) << QString::fromLatin1(how) << false << 0;
        }
        QTest::newRow("right button") << QStringLiteral("right") << true << 0;
        QTest::newRow("released outside") << QStringLiteral("outside") << true << 0;
    }

    void activation()
    {
        QFETCH(QString, how);
        QFETCH(bool, enabled);
        QFETCH(int, clicks);
        // The layout makes the button a child of this window, which deletes it at the end of the
        // test.
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        IconButton *b = plainButton();
        layout->addWidget(b);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        b->setEnabled(enabled);
        // A disabled button can't take the focus, so those rows skip this; the key events below
        // are still sent to the button directly.
        if (enabled && how != QLatin1String("mouse"))
            b->setFocus(Qt::TabFocusReason);
        QSignalSpy clicked(b, &QAbstractButton::clicked);
        if (how == QLatin1String("mouse"))
            QTest::mouseClick(b, Qt::LeftButton);
        else if (how == QLatin1String("right"))
            QTest::mouseClick(b, Qt::RightButton);
        else if (how == QLatin1String("outside")) {
            QTest::mousePress(b, Qt::LeftButton);
            // For the 28 pixel button this is the point (48, 48), well outside, so the press must
            // be dropped without a click.
            QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(b->width() + 20, b->height() + 20));
        } else if (how == QLatin1String("space"))
            QTest::keyClick(b, Qt::Key_Space);
        else if (how == QLatin1String("enter"))
            QTest::keyClick(b, Qt::Key_Enter);
        else
            QTest::keyClick(b, Qt::Key_Return);
        QCOMPARE(clicked.count(), clicks);
        // Whatever the input was, the button must not stay pressed, above all after the release
        // outside.
        QVERIFY(!b->isDown());
    }

    // Tab reaches the button and rings it; a mouse click leaves the focus in the field the user types in,
    // and a window that hands the button its first focus shows no ring.
    void focus()
    {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *field = new QLineEdit(&window);
        layout->addWidget(field);
        IconButton *b = plainButton();
        layout->addWidget(b);
        window.show();
        // hasFocus() is true only in the active window, so being visible isn't enough here.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QImage idle = b->grab().toImage();
        // This reason stands for the window handing out focus by itself; the grab must match idle
        // although the button does have the focus.
        b->setFocus(Qt::ActiveWindowFocusReason);
        QTRY_VERIFY(b->hasFocus());
        QCOMPARE(b->grab().toImage(), idle);
        // Moves the focus away first, so that the click below could be seen to steal it.
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QSignalSpy clicked(b, &QAbstractButton::clicked);
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(field->hasFocus());
        // The field precedes the button in the tab order, so one Tab lands on it, this time with a
        // reason that shows the ring.
        QTest::keyClick(field, Qt::Key_Tab);
        QTRY_VERIFY(b->hasFocus());
        QVERIFY(b->grab().toImage() != idle);
        QTest::keyClick(b, Qt::Key_Space);
        // The same spy counts on from the mouse click, so the space key brings it to two.
        QCOMPARE(clicked.count(), 2);
    }

    void accessibleNameIsTheTooltip()
    {
        // The button has no parent here, so the test must own it. The accessible interface belongs
        // to Qt's cache and must not be deleted.
        std::unique_ptr<IconButton> b(plainButton());
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b.get());
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::Button);
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Add"));
        b->setToolTip(QStringLiteral("Stop  Ctrl+."));
        // The interface fetched before the change is asked again: the name has to follow the
        // tooltip and not be fixed at creation.
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Stop  Ctrl+."));
    }

    // Idle, hovered, held, checked and disabled each paint differently; leaving the hover paints idle again.
    void statesPaintApart()
    {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        IconButton *b = plainButton();
        layout->addWidget(b);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage idle = b->grab().toImage();
        hover(b, true);
        QVERIFY(b->isHovered());
        const QImage hovered = b->grab().toImage();
        // The press comes while the button is hovered, as with a real mouse, so the press fill has
        // to win over the hover fill.
        QTest::mousePress(b, Qt::LeftButton);
        QVERIFY(b->isDown());
        const QImage held = b->grab().toImage();
        QTest::mouseRelease(b, Qt::LeftButton);
        hover(b, false);
        // Release and leave together must bring back the exact idle image, so no trace of either
        // state may remain.
        QCOMPARE(b->grab().toImage(), idle);
        // Made checkable only now, because the earlier click would otherwise have left it checked
        // and spoiled the idle comparison.
        b->setCheckable(true);
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(b->isChecked());
        // Takes away any hover the click brought, so the shot shows the checked fill alone.
        hover(b, false);
        const QImage checked = b->grab().toImage();
        b->setChecked(false);
        b->setEnabled(false);
        // Hovering the disabled button checks that it doesn't light up: its image must still
        // differ from the hovered one.
        hover(b, true);
        const QImage disabled = b->grab().toImage();

        const QList<QPair<const char *, QImage>> shots = {
            {"idle", idle}, {"hovered", hovered}, {"held", held}, {"checked", checked}, {"disabled", disabled}};
        for (int i = 0; i < shots.size(); ++i) {
            // Starting at i + 1 compares each pair once and no image with itself; five shots make
            // ten comparisons.
            for (int j = i + 1; j < shots.size(); ++j)
                QVERIFY2(shots[i].second != shots[j].second,
                         (QByteArray(shots[i].first) + " paints like " + shots[j].first).constData());
        }
        QImage strip(idle.width() * int(shots.size()), idle.height(), QImage::Format_ARGB32_Premultiplied);
        strip.fill(Qt::transparent);
        QPainter p(&strip);
        for (int i = 0; i < shots.size(); ++i)
            p.drawImage(i * idle.width(), 0, shots[i].second);
        // The painter has to be finished before the image it draws on is saved.
        p.end();
        QVERIFY(strip.save(test::screenshotDir() + QStringLiteral("/icon_button_states.png")));
    }

    // The same glyph with a label needs more room and paints the label.
    void textBesideTheGlyph()
    {
        std::unique_ptr<IconButton> b(plainButton());
        // Undoes the fixed size from plainButton(); otherwise resize(labelled) below would be held
        // at 28 by 28.
        b->setMinimumSize(0, 0);
        b->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        b->setGlyph([](QPainter &p, const QRectF &box, const QColor &ink) { p.fillRect(box, ink); }, QSizeF(14, 14));
        const QSize bare = b->sizeHint();
        b->setText(QStringLiteral("Refresh"));
        const QSize labelled = b->sizeHint();
        // Half the width of the word is a loose bound that leaves spacing open but still fails if
        // the hint ignores the label.
        QVERIFY(labelled.width() > bare.width() + b->fontMetrics().horizontalAdvance(QStringLiteral("Refresh")) / 2);
        b->resize(labelled);
        const QImage withText = b->grab().toImage();
        b->setText({});
        // Back to the same size without the text, so the images can differ only by the label and
        // not by their dimensions.
        b->resize(labelled);
        QVERIFY(b->grab().toImage() != withText);
    }
};

QTEST_MAIN(TestIconButton)
#include "tst_icon_button_gui.moc"
