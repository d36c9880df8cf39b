/*
 * Checks colour tokens, text styles, key caps and the look and input handling of stock controls
 * inside a real QApplication. Style and palette belong to the application and outlive a test, so a
 * test that depends on the theme applies the one it needs first and does not rely on the order of
 * the tests. Colours are compared with literal values or with the token structs; painting is
 * checked by grabbing widgets into images and comparing pixels. The wheel and focus ring tests
 * need an active window, since focus moves only there.
 */
#include "screenshots.h"
#include "ui/key_caps.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace kv;

// Qt Test pairs a slot with the slot of the same name plus _data: the latter declares typed
// columns and rows, and the former runs once a row, reading its cells with QFETCH. Column names
// and types must match the QFETCH lines exactly.
class TestTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void colorsAreTheTokens_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<quint32>("dark");
        QTest::addColumn<quint32>("light");
        // Values are 0xAARRGGBB, alpha first: hairline in dark, 0x12FFFFFF, is white at alpha 18
        // of 255. The rows must stand in the order of the pointer table in the test below, because
        // only the position links the two.
        const struct { const char *name; quint32 dark, light; } rows[] = {
            {"bg", 0xFF17191D, 0xFFF7F8FA},       {"panel", 0xFF121417, 0xFFEFF1F4},
            {"surface", 0xFF1C1F24, 0xFFFFFFFF},  {"raised", 0xFF1D2126, 0xFFFFFFFF},
            {"raisedHigh", 0xFF23272D, 0xFFE6E9EF}, {"hairline", 0x12FFFFFF, 0x14000000},
            {"border", 0x1AFFFFFF, 0x1F000000},   {"text", 0xFFE8EAED, 0xFF15171A},
            {"textBody", 0xFFD9DDE3, 0xFF24272C}, {"textMuted", 0xFFB4BAC3, 0xFF4A5059},
            {"textFaint", 0xFF8D949E, 0xFF6F7680}, {"textDim", 0xFF6F7680, 0xFF8D949E},
            {"accent", 0xFF9DBCF5, 0xFF3B6FD6},   {"onAccent", 0xFF0F1A2E, 0xFFFFFFFF},
            {"accentSoft", 0x1F9DBCF5, 0x1F3B6FD6}, {"ok", 0xFF7FC98B, 0xFF2F9E4F},
            {"warn", 0xFFF2B36B, 0xFFC97A14},     {"danger", 0xFFF07A7A, 0xFFD64545},
            {"hover", 0x0AFFFFFF, 0x0A000000},
        };
        int i = 0;
        // The running number becomes the index column: "bg" gets 0, "hairline" 5 and "hover", the
        // last row, 18.
        for (const auto &r : rows)
            QTest::newRow(r.name) << i++ << r.dark << r.light;
    }

    void colorsAreTheTokens()
    {
        QFETCH(int, index);
        QFETCH(quint32, dark);
        QFETCH(quint32, light);
        // Pointers to members let one index pick the same token from the dark and the light set.
        // An entry put in the middle shifts the ones after it, so its row has to go in at the same
        // place.
        static const QColor KvColors::*const tokens[] = {
            &KvColors::bg, &KvColors::panel, &KvColors::surface, &KvColors::raised, &KvColors::raisedHigh,
            &KvColors::hairline, &KvColors::border, &KvColors::text, &KvColors::textBody, &KvColors::textMuted,
            &KvColors::textFaint, &KvColors::textDim, &KvColors::accent, &KvColors::onAccent, &KvColors::accentSoft,
            &KvColors::ok, &KvColors::warn, &KvColors::danger, &KvColors::hover};
        // Stops the build when a colour is added to KvColors but not to this table, so that no
        // token goes untested.
        static_assert(sizeof(KvColors) == std::size(tokens) * sizeof(QColor));
        // rgba() keeps the alpha, which the translucent tokens need: with rgb(), hairline and
        // hover in dark would both read as opaque white.
        QCOMPARE((KvColors::dark().*tokens[index]).rgba(), dark);
        QCOMPARE((KvColors::light().*tokens[index]).rgba(), light);
    }

    void kvFallsBackToDarkWithoutOurTheme()
    {
        // Puts a foreign style in force, whatever theme an earlier test left behind, so that kv()
        // has to use its fallback.
        QApplication::setStyle(QStringLiteral("Fusion"));
        QCOMPARE(KvTheme::kv(), KvColors::dark());
        // Light is the telling choice here: a dark result would look the same as the fallback.
        applyKvTheme(kvThemeData(Brightness::Light));
        QCOMPARE(KvTheme::kv(), KvColors::light());
        QCOMPARE(QApplication::palette().color(QPalette::Window), KvColors::light().bg);
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), KvColors::light().accent);
    }

    void lightAndDarkDifferOnlyInColours()
    {
        const KvThemeData dark = kvThemeData(Brightness::Dark);
        const KvThemeData light = kvThemeData(Brightness::Light);
        QCOMPARE(dark.font, light.font);
        // Guards the font comparison above: two identical data sets would pass that one as well.
        QVERIFY(dark.palette != light.palette);
        // 13.5 * 0.75 is 10.125 pt. QCOMPARE compares floating point values with a tolerance, so
        // the product needs no rounding.
        QCOMPARE(dark.font.pointSizeF(), 13.5 * 0.75);
    }

    // A palette role given through themeRoles follows every switch; a second call replaces the token
    // of its role instead of adding a second subscription that would fight the first.
    void themeRolesFollowTheSwitch()
    {
        applyKvTheme(kvThemeData(Brightness::Dark));
        QLabel label(QStringLiteral("status"));
        themeText(&label, &KvColors::ok);
        // Same role as the line before, so warn has to replace ok; the fill below uses another
        // role and must leave this one alone.
        themeText(&label, &KvColors::warn);
        themeFill(&label, &KvColors::panel);
        QCOMPARE(label.palette().color(QPalette::WindowText), KvColors::dark().warn);
        // The label is not touched again after this switch, so new colours can reach it only
        // through its subscription.
        applyKvTheme(kvThemeData(Brightness::Light));
        QCOMPARE(label.palette().color(QPalette::WindowText), KvColors::light().warn);
        QCOMPARE(label.palette().color(QPalette::Window), KvColors::light().panel);
        // Without this flag the label would carry the Window colour in its palette and never paint
        // it.
        QVERIFY(label.autoFillBackground());
        // Three calls on two roles share one helper object, found by its name.
        QCOMPARE(label.findChildren<QObject *>(QStringLiteral("kvThemeRoles")).size(), 1);
    }

    // Over a page that scrolls, a slider or drop-down without the focus leaves its value alone and
    // the page scrolls (through its own scroll bar, which is a slider as well); once focused it
    // takes the wheel.
    void wheelChangesAValueOnlyWithFocus_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("slider") << QStringLiteral("slider");
        QTest::newRow("drop-down") << QStringLiteral("combo");
    }

    void wheelChangesAValueOnlyWithFocus()
    {
        QFETCH(QString, kind);
        applyKvTheme(kvThemeData(Brightness::Dark));
        QScrollArea page;
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        auto *field = new QLineEdit;
        layout->addWidget(field);
        QWidget *control;
        // Captures control by reference because it has no value yet; the lambda may be called only
        // after the branches below have set it.
        const auto value = [&control]() {
            if (auto *slider = qobject_cast<QSlider *>(control))
                return slider->value();
            return qobject_cast<QComboBox *>(control)->currentIndex();
        };
        if (kind == QLatin1String("slider")) {
            auto *slider = new QSlider(Qt::Horizontal);
            // Starting at 4 in 0 to 9, like index 1 of three entries below, leaves room both ways,
            // so a step in either direction would show.
            slider->setRange(0, 9);
            slider->setValue(4);
            control = slider;
        } else {
            auto *combo = new QComboBox;
            combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
            combo->setCurrentIndex(1);
            control = combo;
        }
        layout->addWidget(control);
        // Makes the column far taller than the 300 px page, which gives the scroll bar a range to
        // move in.
        layout->addSpacing(2000);
        page.setWidget(column);
        page.resize(300, 300);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // StrongFocus takes Tab and clicks but not the wheel. With WheelFocus, the usual policy of
        // a combo box, the wheel itself would hand over the focus and then change the value.
        QCOMPARE(control->focusPolicy(), Qt::StrongFocus);
        field->setFocus();
        page.ensureWidgetVisible(control);
        // Read after ensureWidgetVisible, which may scroll the page itself; otherwise that
        // movement could pass for the effect of the wheel.
        const int scrolled = page.verticalScrollBar()->value();
        const int before = value();
        const auto wheel = [control] {
            const QPointF at(control->width() / 2.0, control->height() / 2.0);
            // An angle delta of -120 is one notch towards the user, which scrolls down, so the
            // page's scroll bar value has to grow.
            QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QSpontaneKeyEvent::setSpontaneous(&event); // as from the window system
            // Calls notify directly because sendEvent would clear the spontaneous flag set above.
            // notify also passes an ignored wheel event on to the parents, which is how it gets
            // from the control to the page.
            qApp->notify(control, &event);
        };
        wheel();
        QCOMPARE(value(), before);
        QVERIFY(field->hasFocus());
        QVERIFY(page.verticalScrollBar()->value() > scrolled);

        control->setFocus();
        wheel();
        // Asks only for a change, since the same notch lowers a slider but moves a combo box to
        // its next entry.
        QVERIFY(value() != before);
    }

    // Every stock control marks the keyboard focus with the ring, in both themes.
    void stockControlsShowTheFocusRing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("dark");
        // The first four are values of the kvButton property and end in the push button branch of
        // the test; the others name a widget class. Eight kinds in two themes make 16 rows.
        for (const char *kind : {"outlined", "text", "filled", "filledDanger", "field", "check", "slider", "combo"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 dark").arg(QLatin1String(kind)))) << QString::fromLatin1(kind) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1 light").arg(QLatin1String(kind)))) << QString::fromLatin1(kind) << false;
        }
    }

    void stockControlsShowTheFocusRing()
    {
        QFETCH(QString, kind);
        QFETCH(bool, dark);
        applyKvTheme(kvThemeData(dark ? Brightness::Dark : Brightness::Light));
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *other = new QPushButton(QStringLiteral("Other"));
        layout->addWidget(other);
        QWidget *control;
        if (kind == QLatin1String("field")) {
            control = new QLineEdit(QStringLiteral("text"));
        } else if (kind == QLatin1String("check")) {
            control = new QCheckBox(QStringLiteral("Tick"));
        } else if (kind == QLatin1String("slider")) {
            control = new QSlider(Qt::Horizontal);
        } else if (kind == QLatin1String("combo")) {
            auto *combo = new QComboBox;
            combo->addItem(QStringLiteral("One"));
            control = combo;
        } else {
            control = new QPushButton(QStringLiteral("Button"));
            control->setProperty("kvButton", kind);
        }
        layout->addWidget(control);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Parks the focus on the neighbour, so the first grab shows the control without it.
        other->setFocus();
        const QImage without = control->grab().toImage();
        // Tab moves the focus as a keyboard user would, to the next widget in the tab order. The
        // control must therefore be the one that follows the other button.
        QTest::keyClick(other, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control);
        const QImage with = control->grab().toImage();
        QVERIFY(with != without);
        (void)test::saveScreenshot(&window, QStringLiteral("focus-ring-%1-%2.png").arg(kind, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }

    void textStyles()
    {
        applyKvTheme(kvThemeData(Brightness::Dark));
        const KvTextStyle mono = kvMono();
        // QFontInfo reports the font really matched, not the one asked for, so this fails on a
        // system where the family is not installed.
        QCOMPARE(QFontInfo(mono.font).family(), QStringLiteral("DejaVu Sans Mono"));
        QCOMPARE(mono.font.pointSizeF(), 11 * 0.75);
        QCOMPARE(mono.lineHeight, 1.3);

        const KvTextStyle label = kvSectionLabel();
        QCOMPARE(label.font.pointSizeF(), 10.5 * 0.75);
        QCOMPARE(label.font.weight(), QFont::Medium);
        // 0.84 * 64 is 53.76, so the stored step is 53/64 or 54/64, and both lie within 1/64 of
        // 0.84. The 2.5 below is exactly 160/64 and can be compared directly.
        QVERIFY(qAbs(label.font.letterSpacing() - 0.84) < 1.0 / 64); // QFont keeps 1/64 px steps
        QCOMPARE(label.color, KvColors::dark().textDim);

        const KvTextStyle hint = kvKeyHint(Qt::red);
        QCOMPARE(hint.font.pointSizeF(), 10.5 * 0.75);
        QCOMPARE(hint.font.letterSpacing(), 2.5);
        QCOMPARE(hint.color, QColor(Qt::red));
        QCOMPARE(QFontInfo(hint.font).family(), QStringLiteral("DejaVu Sans Mono"));
    }

    void keyCapsSplit_data()
    {
        QTest::addColumn<QString>("shortcut");
        // The outer list holds the alternatives, the inner one the caps of each.
        QTest::addColumn<QList<QStringList>>("caps");
        QTest::newRow("empty") << "" << QList<QStringList>{};
        QTest::newRow("two characters") << QStringLiteral("⇧↩") << QList<QStringList>{{"⇧", "↩"}};
        QTest::newRow("two alternatives") << QStringLiteral("⌘K / ⌘F")
                                          << QList<QStringList>{{"⌘", "K"}, {"⌘", "F"}};
        // This character takes two UTF-16 units; a split by QChar would tear it into two broken
        // caps.
        QTest::newRow("outside the basic plane") << QStringLiteral("\U0001F600A")
                                                 << QList<QStringList>{{QStringLiteral("\U0001F600"), "A"}};
        QTest::newRow("linux keys") << "Ctrl+N" << QList<QStringList>{{"Ctrl", "N"}};
        QTest::newRow("linux alternatives") << "Ctrl+K / Ctrl+F" << QList<QStringList>{{"Ctrl", "K"}, {"Ctrl", "F"}};
        QTest::newRow("three keys") << "Ctrl+Shift+M" << QList<QStringList>{{"Ctrl", "Shift", "M"}};
        // The first plus separates, the second is the key. A plain split at each plus would give
        // "Ctrl" and two empty strings.
        QTest::newRow("plus key") << "Ctrl++" << QList<QStringList>{{"Ctrl", "+"}};
        QTest::newRow("comma key") << "Ctrl+," << QList<QStringList>{{"Ctrl", ","}};
    }

    void keyCapsSplit()
    {
        QFETCH(QString, shortcut);
        QFETCH(QList<QStringList>, caps);
        QCOMPARE(KeyCaps::split(shortcut), caps);
    }

    void keyCapsSize()
    {
        applyKvTheme(kvThemeData(Brightness::Dark));
        QCOMPARE(KeyCaps(QString()).sizeHint(), QSize(0, 0));
        // Two single-character caps: 22 wide each, 3 apart.
        QCOMPARE(KeyCaps(QStringLiteral("⌘K")).sizeHint(), QSize(47, 22));
        // At the minimum width these two caps would also come to 22 + 3 + 22 = 47.
        const QSize ctrl = KeyCaps(QStringLiteral("Ctrl+N")).sizeHint();
        QCOMPARE(ctrl.height(), 22);
        QVERIFY(ctrl.width() > 47); // "Ctrl" needs more than the minimum width
    }

    void screenshot()
    {
        for (const Brightness b : {Brightness::Dark, Brightness::Light}) {
            applyKvTheme(kvThemeData(b));
            QWidget w;
            w.setAutoFillBackground(true);
            auto *row = new QHBoxLayout(&w);
            auto *filled = new QPushButton(QStringLiteral("I understand and accept"));
            filled->setProperty("kvButton", QStringLiteral("filled"));
            auto *text = new QPushButton(QStringLiteral("Quit"));
            text->setProperty("kvButton", QStringLiteral("text"));
            row->addWidget(text);
            row->addWidget(new QPushButton(QStringLiteral("Keep chats")));
            row->addWidget(filled);
            row->addWidget(new KeyCaps(QStringLiteral("Ctrl+K / Ctrl+F")));
            auto *label = new QLabel(QStringLiteral("SECTION"));
            label->setFont(kvSectionLabel().font);
            row->addWidget(label);
            w.resize(620, 60);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            const QString name = b == Brightness::Dark ? QStringLiteral("theme_dark.png") : QStringLiteral("theme_light.png");
            const QImage shot = test::screenshot(&w, name);
            QVERIFY(!shot.isNull());
            // The row on the theme's background, the filled button in the accent colour.
            const KvColors &colors = b == Brightness::Dark ? KvColors::dark() : KvColors::light();
            // The point lies in the margin of the layout, clear of the children, so it shows the
            // bare background.
            QCOMPARE(shot.pixelColor(1, 1), colors.bg);
            // Maps the button into window coordinates, the ones the screenshot uses.
            const QRect button(filled->mapTo(&w, QPoint(0, 0)), filled->size());
            // A third is enough because the label covers part of the fill: a button of 150 x 30
            // has 4500 pixels and needs more than 1500 in the exact accent colour.
            QVERIFY(test::countPixels(shot, colors.accent, button) > button.width() * button.height() / 3);
        }
    }
};

// Creates a full QApplication, which widgets, styles and palettes need. The moc include has to
// follow because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestTheme)
#include "tst_theme_gui.moc"
