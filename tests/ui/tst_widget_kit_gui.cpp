// The shared widget pieces: the yes/no question answered through the real card, labels and
// rounded panels that follow a theme switch, the shared button looks.
#include "screenshots.h"
#include "ui/dialog_host.h"
#include "ui/icon_button.h"
#include "ui/labels.h"
#include "ui/question_card.h"
#include "ui/rounded_panel.h"
#include "ui/theme.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>

using namespace kv;
using namespace kv::test;

namespace {

// The answer once the question is closed; QCoro::waitFor would hang on an open card.
std::shared_ptr<std::optional<bool>> track(QCoro::Task<bool> task)
{
    // Empty means not answered yet, which a plain bool could not tell from a no. The continuation
    // holds a share of its own, so an answer that comes after a failed test has returned still has
    // a place to land.
    auto answer = std::make_shared<std::optional<bool>>();
    task.then([answer](bool yes) { *answer = yes; });
    return answer;
}

QColor pixelAt(QWidget *widget, QPoint at)
{
    // grab() paints the widget on the spot, so the pixel shows the present state without waiting
    // for a repaint. The point is in the widget's own coordinates.
    return widget->grab().toImage().pixelColor(at);
}

} // namespace

// Qt Test runs init() and cleanup() around each test and each data row, so every case gets a fresh
// window.
class TestWidgetKit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Some tests here end in the light theme; going back to dark lets the others compare with
        // the dark tokens straight away.
        applyKvTheme(kvThemeData(Brightness::Dark));
        m_window = std::make_unique<QMainWindow>();
        m_window->setCentralWidget(new QWidget);
        m_window->resize(900, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // Deletes the central widget too, and with it the labels and panels that tests create there
    // with plain new.
    void cleanup() { m_window.reset(); }

    void confirmQuestion_data()
    {
        // A comma-separated list of steps, carried out from left to right.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("outsideCloses");
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirming button") << "confirm" << true << true;
        QTest::newRow("cancel button") << "cancel" << true << false;
        QTest::newRow("escape") << "escape" << true << false;
        QTest::newRow("click outside") << "outside" << true << false;
        // The only row that forbids closing from outside: the first click must leave the card
        // open, so the yes can come only from the second step.
        QTest::newRow("click outside refused, then confirm") << "outside,confirm" << false << true;
    }

    void confirmQuestion()
    {
        QFETCH(QString, action);
        QFETCH(bool, outsideCloses);
        QFETCH(bool, answer);
        DialogHost *host = DialogHost::of(m_window.get());
        // Some of these strings come back as object names below: cardName names the card and
        // confirmValue the confirming button. Change them together with the lookups.
        ConfirmQuestion question{.title = QStringLiteral("Delete \"Notes\"?"),
                                 .text = QStringLiteral("It cannot be undone."),
                                 .confirmLabel = QStringLiteral("Delete"),
                                 .confirmValue = QStringLiteral("delete"),
                                 .confirmKind = QStringLiteral("filledDanger"),
                                 .cardName = QStringLiteral("deleteNotes"),
                                 .options = {.closeOnOutsideClick = outsideCloses}};
        const auto result = track(askConfirm(host, question));
        // The card may appear only after the event loop has run, so its pointer is fetched after
        // this wait.
        QTRY_VERIFY(host->topCard() && host->topCard()->isVisible());
        DialogCard *card = host->topCard();
        QCOMPARE(card->objectName(), QStringLiteral("deleteNotes"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("Delete \"Notes\"?"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("text"))->text(), QStringLiteral("It cannot be undone."));
        auto *confirm = card->findChild<QPushButton *>(QStringLiteral("delete"));
        auto *cancel = card->findChild<QPushButton *>(QStringLiteral("cancel"));
        QVERIFY(confirm && cancel);
        QCOMPARE(confirm->text(), QStringLiteral("Delete"));
        QCOMPARE(confirm->property("kvButton").toString(), QStringLiteral("filledDanger"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(cancel->property("kvButton").toString(), QStringLiteral("text"));

        for (const QString &step : action.split(QLatin1Char(','))) {
            // Checked before each step: for "outside,confirm" the second pass makes sure that the
            // refused click has not answered the question.
            QVERIFY(!result->has_value());
            // Escape goes to the card itself. The last branch clicks the card's parent near its
            // top left corner, away from the card in the middle of a 900 x 600 window.
            if (step == QLatin1String("confirm"))
                QTest::mouseClick(confirm, Qt::LeftButton);
            else if (step == QLatin1String("cancel"))
                QTest::mouseClick(cancel, Qt::LeftButton);
            else if (step == QLatin1String("escape"))
                QTest::keyClick(card, Qt::Key_Escape);
            else
                QTest::mouseClick(card->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        }
        // The wait lets the answer arrive through the event loop, and it must come before value(),
        // which throws on an empty optional.
        QTRY_VERIFY(result->has_value());
        QCOMPARE(result->value(), answer);
        QCOMPARE(host->openCount(), 0);
    }

    void confirmQuestionWithoutHostIsNo()
    {
        // With no host there is nowhere to show a card; the task must still finish, with the same
        // false that cancelling gives. Waiting for a value first tells that no from a question
        // left hanging.
        const auto result = track(askConfirm(nullptr, {.title = QStringLiteral("Go?")}));
        QTRY_VERIFY(result->has_value());
        QCOMPARE(result->value(), false);
    }

    void labelVariants_data()
    {
        // Holds a QFont::Weight as a plain int, cast back where it is used.
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("plain") << int(QFont::Normal) << false;
        QTest::newRow("medium, wrapping") << int(QFont::Medium) << true;
    }

    void labelVariants()
    {
        QFETCH(int, weight);
        QFETCH(bool, wraps);
        QLabel *label = kvLabel(QStringLiteral("Memory"), 12, &KvColors::textMuted, m_window->centralWidget(),
                                QFont::Weight(weight), wraps ? LabelWrap::words : LabelWrap::none);
        QCOMPARE(label->parentWidget(), m_window->centralWidget());
        QCOMPARE(label->wordWrap(), wraps);
        QCOMPARE(label->font().weight(), QFont::Weight(weight));
        QCOMPARE(label->font().pointSizeF(), kvFont(12).pointSizeF());
        QCOMPARE(label->palette().color(QPalette::WindowText), KvColors::dark().textMuted);
        // Nothing is set on the label after this, so the new colour shows that it remembers the
        // token and not the colour it had when created.
        applyKvTheme(kvThemeData(Brightness::Light));
        QCOMPARE(label->palette().color(QPalette::WindowText), KvColors::light().textMuted);
    }

    // A panel paints with the colours of the theme in force, each time it is painted.
    void roundedPanelRepaintsOnThemeSwitch()
    {
        auto *panel = new RoundedPanel(&KvColors::raisedHigh, &KvColors::border, 8, m_window->centralWidget());
        panel->setGeometry(20, 20, 200, 80);
        panel->show();
        // The centre of the 200 x 80 panel, away from border and rounding.
        const QPoint middle(100, 40);
        QCOMPARE(pixelAt(panel, middle).rgb(), KvColors::dark().raisedHigh.rgb());
        applyKvTheme(kvThemeData(Brightness::Light));
        QCOMPARE(pixelAt(panel, middle).rgb(), KvColors::light().raisedHigh.rgb());
        // Switching back as well catches a panel that changes once and then keeps its colours.
        applyKvTheme(kvThemeData(Brightness::Dark));
        QCOMPARE(pixelAt(panel, middle).rgb(), KvColors::dark().raisedHigh.rgb());
        // The corner lies outside the rounding: the window shows through.
        QCOMPARE(pixelAt(panel, QPoint(0, 0)).rgb(), KvColors::dark().bg.rgb());
    }

    // A look read at paint time also follows the state it reads.
    void roundedPanelReadsItsLookWhenPainted()
    {
        // Captured by reference below, so the look sees later changes of this variable.
        bool current = false;
        auto *panel = new RoundedPanel(
            [&current] {
                // An invalid QColor means no fill, so the window's background shows in the middle
                // until current is set.
                return RoundedPanel::Look{current ? KvTheme::kv().accent : QColor(), KvTheme::kv().hairline, 6};
            },
            m_window->centralWidget());
        panel->setGeometry(20, 20, 120, 30);
        panel->show();
        QCOMPARE(pixelAt(panel, QPoint(60, 15)).rgb(), KvColors::dark().bg.rgb());
        // No update() is needed, because the next grab paints again and so calls the look function
        // again.
        current = true;
        QCOMPARE(pixelAt(panel, QPoint(60, 15)).rgb(), KvColors::dark().accent.rgb());
    }

    void iconLooksFollowTheTheme_data()
    {
        QTest::addColumn<int>("preset");
        QTest::addColumn<bool>("lifts");
        QTest::addColumn<bool>("round");
        QTest::newRow("muted") << int(IconLook::muted) << false << false;
        QTest::newRow("muted round") << int(IconLook::mutedRound) << false << true;
        QTest::newRow("lifting") << int(IconLook::lifting) << true << false;
        QTest::newRow("lifting round") << int(IconLook::liftingRound) << true << true;
    }

    void iconLooksFollowTheTheme()
    {
        QFETCH(int, preset);
        QFETCH(bool, lifts);
        QFETCH(bool, round);
        IconButton button;
        // Set once, before the loop: the look has to follow both themes without being set again.
        button.setLook(IconLook(preset));
        for (const Brightness brightness : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(brightness));
            // Taken after the switch, inside the loop, so the expected colours belong to the theme
            // just applied.
            const KvColors &c = KvTheme::kv();
            const IconButton::Look look = button.look();
            QCOMPARE(look.ink, c.textMuted);
            QCOMPARE(look.hoverFill, c.hover);
            // A look that does not lift reports an invalid colour here, meaning it has no separate
            // ink for hovering.
            QCOMPARE(look.hoverInk, lifts ? c.text : QColor());
            QCOMPARE(look.round, round);
        }
    }

private:
    // Owns the window between init() and cleanup(); pointers to its children are valid only within
    // one test.
    std::unique_ptr<QMainWindow> m_window;
};

QTEST_MAIN(TestWidgetKit)
#include "tst_widget_kit_gui.moc"
