// The chat settings sheet over a real store: what Save writes, and what it leaves alone.
#include "core/state/app_providers.h"
#include "data/app_database.h"
#include "data_folder.h"
#include "features/chat/header/chat_settings_sheet.h"
#include "screenshots.h"
#include "test_env.h"
#include "ui/dialog_host.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "wait_task.h"
#include "dialog_shot.h"
#include "drain_events.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>

using namespace kv;
using namespace kv::test;

// savedTexts_data(), temperature_data() and thinking_data() put these optionals in test columns,
// and a column type has to be known to the meta-type system. The macro works only at global scope,
// so these lines stay outside the namespace below.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// One fixed id is enough because init() makes a new DataFolder for each test and each data row.
const QString kId = QStringLiteral("chat-1");

// A fixed moment well in the past. A row stored with it has an updatedAt older than the current
// clock, so the tests can ask for a strictly later time after a save without sleeping.
QDateTime opened() { return QDateTime::fromSecsSinceEpoch(1'700'000'000); }

// Turns the end of the awaited call into a flag that a test can poll. Callers drop the task, so
// the id is taken by value: the coroutine keeps its own copy while it is suspended. The flag is
// held by pointer and must outlive the coroutine.
QCoro::Task<> showAndMark(QWidget *context, QString id, bool *closed)
{
    co_await showChatSettings(context, std::move(id));
    *closed = true;
}

} // namespace

// Drives the sheet the way a user would and judges it by the database row. A test stores a
// conversation, opens the sheet on it, sends key and mouse events to widgets found by object name,
// saves or closes, then reads the row back. Some tests also write to the row while the sheet is
// open, to see which side wins for each column.
class TestChatSettingsSheet : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<QMainWindow> m_window;
    // Set by showAndMark() once the sheet's call has ended, and cleared by open().
    bool m_closed = false;

    // Read from the provider at each call instead of being kept in a field, so the fixture holds
    // no database handle when cleanup() resets the data folder.
    std::shared_ptr<AppDatabase> db() const { return databaseProvider.read(); }
    // Dereferences the result unchecked, so store() must have run first.
    Conversation row() const { return *waitTask(db()->getConversation(kId)); }
    // Writes to the row behind the sheet's back. The tests use it to play the part of another
    // writer while the sheet is open.
    void edit(ConversationPatch change) const { (void)waitTask(db()->updateConversation(kId, change)); }

    // The stored row the sheet opens on: a titled chat with every setting set.
    void store(std::optional<double> temperature = 0.9, std::optional<QString> effort = std::nullopt,
               bool thinking = true)
    {
        ConversationPatch c = ConversationPatch::insert(kId, QStringLiteral("p1"), opened(), opened());
        c.title = QStringLiteral("Original");
        c.systemPrompt = std::optional<QString>(QStringLiteral("Be terse."));
        c.model = std::optional<QString>(QStringLiteral("m1"));
        c.temperature = temperature;
        c.maxTokens = std::optional<qint64>(1024);
        c.reasoningEffort = effort;
        c.thinkingEnabled = thinking;
        c.toolsEnabled = true;
        // Pinned, context limit and project path are given values too, so that a save which
        // dropped one of them would show up when savedTexts() compares the row before and after.
        c.pinned = true;
        c.contextLimit = std::optional<qint64>(30000);
        c.projectPath = std::optional<QString>(QStringLiteral("/tmp/project"));
        waitTask(db()->insertConversation(c));
    }

    void open()
    {
        // A test may open the sheet twice. A flag left true from the first time would let the next
        // save() return before the sheet had closed.
        m_closed = false;
        (void)showAndMark(m_window->centralWidget(), kId, &m_closed);
        // The card is not expected at once, so this polls until it is on top.
        QTRY_VERIFY_WITH_TIMEOUT(sheet(), 5000);
    }
    ChatSettingsSheet *sheet() const
    {
        // Null while no card is on top or when the top card is of another type, which is what
        // makes it usable as a condition in open().
        return qobject_cast<ChatSettingsSheet *>(DialogHost::of(m_window.get())->topCard());
    }
    // Object names are the contract between these tests and the sheet. A renamed widget, or one of
    // another class, gives null here, and the callers use the result unchecked.
    template <typename W>
    W *child(const char *name) const
    {
        return sheet()->findChild<W *>(QLatin1String(name));
    }
    // Replaces the field's text with key events, so the edit passes through the widget's own input
    // handling, which setText() would skip. The selection is deleted first because an empty text
    // sends no keys at all: typing "" has to leave the field empty, not at its old value.
    void type(const char *name, const QString &text)
    {
        auto *field = child<QLineEdit>(name);
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // The same steps as type(), for the multi-line editor, which is not a QLineEdit.
    void typeSystem(const QString &text)
    {
        auto *field = child<QPlainTextEdit>("systemPrompt");
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // Waits for the whole showChatSettings() call to finish, since the tests read the row straight
    // afterwards.
    void save()
    {
        QTest::mouseClick(child<QPushButton>("save"), Qt::LeftButton);
        QTRY_VERIFY(m_closed);
    }
    // Presses and releases the handle without moving it, so the slider's value stays as it was.
    // Where the handle lies depends on the style, the size and the value, so the style is asked
    // for its rectangle.
    void pressSliderHandle(QSlider *slider)
    {
        QStyleOptionSlider option;
        // initFrom() fills in only what is common to all widgets. The slider's own fields must be
        // set by hand, or the rectangle would be worked out for some other range and position.
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->value();
        option.sliderValue = slider->value();
        const QRect handle =
            slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        QTest::mousePress(slider, Qt::LeftButton, {}, handle.center());
        QTest::mouseRelease(slider, Qt::LeftButton, {}, handle.center());
    }
    void shoot(const QString &name, Brightness brightness)
    {
        applyKvTheme(kvThemeData(brightness));
        kv::test::shootDialog(m_window.get(), name + QStringLiteral(".png"),
                              brightness == Brightness::Dark ? KvColors::dark() : KvColors::light());
        // Dark is the theme initTestCase() sets, so it is put back for the checks that follow.
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        applyKvTheme(kvThemeData(Brightness::Dark));
    }

    void init()
    {
        // Comes before the first db() call below; cleanup() undoes it last.
        m_data = std::make_unique<DataFolder>();
        const QDateTime now = QDateTime::currentDateTime();
        // The profile that store() names in its conversation. Its address is on the local machine.
        waitTask(db()->upsertProfile(ProfilePatch::insert(QStringLiteral("p1"), QStringLiteral("Local"),
                                                               QStringLiteral("http://127.0.0.1:9/v1"), now, now)));
        m_window = std::make_unique<QMainWindow>();
        m_window->setCentralWidget(new QWidget);
        m_window->resize(900, 760);
        m_window->show();
        // The tests send mouse and key events, so the window has to be on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // The order matters: the window goes first, taking its widgets with it, then queued
        // database work is finished, and only then does the data folder go.
        m_window.reset();
        waitTask(db()->drain());
        m_data.reset();
    }

    void opensOnTheStoredRow()
    {
        store(std::nullopt, QStringLiteral("low"));
        open();
        QCOMPARE(child<QLineEdit>("title")->text(), QStringLiteral("Original"));
        QCOMPARE(child<QPlainTextEdit>("systemPrompt")->toPlainText(), QStringLiteral("Be terse."));
        QCOMPARE(child<QLabel>("temperatureLabel")->text(), QStringLiteral("Temperature: server default"));
        // One slider step is 0.05, so position 14 stands for 14 × 0.05 = 0.70. With no stored
        // temperature the handle rests there while the label still says that the server decides.
        QCOMPARE(child<QSlider>("temperature")->value(), 14);
        // There is nothing to reset while no temperature is set.
        QVERIFY(!child<QPushButton>("defaultTemperature")->isEnabled());
        QCOMPARE(child<QLineEdit>("maxTokens")->text(), QStringLiteral("1024"));
        QCOMPARE(child<QComboBox>("thinking")->currentText(), QStringLiteral("Low"));
        // The first entry spells out the level that the default currently means.
        QCOMPARE(child<QComboBox>("thinking")->itemText(0), QStringLiteral("Default (medium)"));
        QVERIFY(child<ToggleSwitch>("tools")->isChecked());
        shoot(QStringLiteral("chat_settings_dark"), Brightness::Dark);
        shoot(QStringLiteral("chat_settings_light"), Brightness::Light);

        // The default's label follows the setting while the sheet is open.
        waitTask(db()->setSetting(QStringLiteral("thinking.chatEffort"), QStringLiteral("high")));
        QTRY_COMPARE(child<QComboBox>("thinking")->itemText(0), QStringLiteral("Default (high)"));
    }

    void savedTexts_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("title");
        QTest::addColumn<std::optional<QString>>("system");
        QTest::addColumn<std::optional<qint64>>("maxTokens");
        // The values store() writes. Each row below lists the expected result for all three
        // columns, so the two fields that were not typed in are checked as well.
        const std::optional<QString> terse = QStringLiteral("Be terse.");
        const std::optional<qint64> kept = 1024;
        const QString original = QStringLiteral("Original");
        // A title cannot be cleared: blank input falls back to the stored one. The other two
        // fields differ, since blank input there saves no value.
        QTest::newRow("cleared title keeps the old one") << "title" << QString() << original << terse << kept;
        QTest::newRow("title of spaces keeps the old one") << "title" << "   " << original << terse << kept;
        QTest::newRow("title trimmed") << "title" << "  Release notes " << "Release notes" << terse << kept;
        QTest::newRow("system prompt of spaces is none") << "system" << "   " << original << std::optional<QString>() << kept;
        QTest::newRow("system prompt trimmed") << "system" << " Answer in French. " << original
                                               << std::optional<QString>(QStringLiteral("Answer in French.")) << kept;
        // Text that is not a whole number saves no limit; it does not bring back the stored 1024.
        QTest::newRow("max tokens empty") << "maxTokens" << QString() << original << terse << std::optional<qint64>();
        QTest::newRow("max tokens not whole") << "maxTokens" << "1.5" << original << terse << std::optional<qint64>();
        QTest::newRow("max tokens words") << "maxTokens" << "lots" << original << terse << std::optional<qint64>();
        QTest::newRow("max tokens with a space") << "maxTokens" << "512 " << original << terse << std::optional<qint64>(512);
    }

    void savedTexts()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        store();
        const Conversation before = row();
        open();
        if (field == QLatin1String("system"))
            typeSystem(typed);
        else
            type(field == QLatin1String("title") ? "title" : "maxTokens", typed);
        // The second of slack lets the later check hold even if the stored time is coarser than
        // the clock. Pressed at 5.4 s and stored as 5.0 s, it still passes against 4.4 s.
        const QDateTime pressed = QDateTime::currentDateTime().addSecs(-1);
        save();

        const Conversation after = row();
        // QTEST compares with the column of that name in the current data row, so these three need
        // no QFETCH.
        QTEST(after.title, "title");
        QTEST(after.systemPrompt, "system");
        QTEST(after.maxTokens, "maxTokens");
        QVERIFY(after.updatedAt >= pressed);
        // Nothing else moved.
        QCOMPARE(after.temperature, before.temperature);
        QCOMPARE(after.reasoningEffort, before.reasoningEffort);
        QCOMPARE(after.thinkingEnabled, before.thinkingEnabled);
        QCOMPARE(after.toolsEnabled, before.toolsEnabled);
        QCOMPARE(after.model, before.model);
        QCOMPARE(after.pinned, before.pinned);
        QCOMPARE(after.contextLimit, before.contextLimit);
        QCOMPARE(after.projectPath, before.projectPath);
        QCOMPARE(after.createdAt, before.createdAt);
    }

    void temperature_data()
    {
        QTest::addColumn<std::optional<double>>("stored");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("label");
        QTest::addColumn<std::optional<double>>("saved");
        // Pressing the handle does not change the slider's value, yet it counts as a choice: the
        // resting 0.70 becomes a stored temperature.
        QTest::newRow("touching the resting slider takes 0.70")
            << std::optional<double>() << "press" << "Temperature: 0.70" << std::optional<double>(0.7);
        // One step from the resting position: 15 × 0.05 = 0.75.
        QTest::newRow("one step up from the default")
            << std::optional<double>() << "right" << "Temperature: 0.75" << std::optional<double>(0.75);
        QTest::newRow("Default goes back to the server's")
            << std::optional<double>(0.9) << "default" << "Temperature: server default" << std::optional<double>();
        // The action column is a comma-separated list, carried out from left to right on the same
        // open sheet.
        QTest::newRow("moved then Default")
            << std::optional<double>() << "right,default" << "Temperature: server default" << std::optional<double>();
        QTest::newRow("to the top") << std::optional<double>(1.2) << "end" << "Temperature: 2.00" << std::optional<double>(2.0);
    }

    void temperature()
    {
        QFETCH(std::optional<double>, stored);
        QFETCH(QString, action);
        store(stored);
        open();
        auto *slider = child<QSlider>("temperature");
        for (const QString &step : action.split(QLatin1Char(','))) {
            if (step == QLatin1String("press")) {
                pressSliderHandle(slider);
            } else if (step == QLatin1String("default")) {
                QTest::mouseClick(child<QPushButton>("defaultTemperature"), Qt::LeftButton);
            } else {
                slider->setFocus();
                QTest::keyClick(slider, step == QLatin1String("end") ? Qt::Key_End : Qt::Key_Right);
            }
        }
        QTEST(child<QLabel>("temperatureLabel")->text(), "label");
        QFETCH(std::optional<double>, saved);
        // The button is enabled exactly when the sheet holds a temperature of its own.
        QCOMPARE(child<QPushButton>("defaultTemperature")->isEnabled(), saved.has_value());
        save();
        // Optionals are compared with ==, without the tolerance QCOMPARE gives plain doubles, so
        // the saved number must equal the literal exactly.
        QCOMPARE(row().temperature, saved);
    }

    void thinking_data()
    {
        QTest::addColumn<std::optional<QString>>("effort");
        QTest::addColumn<bool>("thinking");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<std::optional<QString>>("savedEffort");
        QTest::addColumn<bool>("savedThinking");
        const std::optional<QString> none;
        // Off is stored as the word "none" with the flag cleared. A null effort means something
        // else: follow the default.
        QTest::newRow("off") << none << true << "Off" << std::optional<QString>(QStringLiteral("none")) << false;
        QTest::newRow("a level turns thinking on")
            << none << false << "High" << std::optional<QString>(QStringLiteral("high")) << true;
        // Going back to the default clears the effort and leaves the flag as stored, so both
        // starting values of the flag are tried.
        QTest::newRow("default keeps the flag on") << std::optional<QString>(QStringLiteral("low")) << true
                                                   << "Default (medium)" << none << true;
        QTest::newRow("default keeps the flag off") << std::optional<QString>(QStringLiteral("high")) << false
                                                    << "Default (medium)" << none << false;
    }

    void thinking()
    {
        QFETCH(std::optional<QString>, effort);
        QFETCH(bool, thinking);
        QFETCH(QString, choice);
        store(0.9, effort, thinking);
        open();
        auto *combo = child<QComboBox>("thinking");
        combo->setCurrentIndex(combo->findText(choice));
        // findText() gives -1 for an unknown label, which would leave the box with no selection.
        // This catches that before the save.
        QCOMPARE(combo->currentText(), choice);
        save();
        const Conversation after = row();
        QTEST(after.reasoningEffort, "savedEffort");
        QTEST(after.thinkingEnabled, "savedThinking");
    }

    // The composer's chips write the row while the sheet is open; Save keeps what it did not change.
    void chipChangesMadeMeanwhileSurvive()
    {
        store(0.9, std::nullopt, true);
        open();
        type("title", QStringLiteral("Renamed"));

        // A patch carries only the columns assigned to it, so the title is not part of this write.
        ConversationPatch chips;
        chips.toolsEnabled = false;
        chips.reasoningEffort = std::optional<QString>(QStringLiteral("high"));
        chips.thinkingEnabled = true;
        chips.model = std::optional<QString>(QStringLiteral("m2"));
        edit(chips);
        save();

        Conversation after = row();
        QCOMPARE(after.title, QStringLiteral("Renamed"));
        QVERIFY(!after.toolsEnabled);
        QCOMPARE(after.reasoningEffort, std::optional<QString>(QStringLiteral("high")));
        QCOMPARE(after.model, std::optional<QString>(QStringLiteral("m2")));
        QVERIFY(after.updatedAt > opened());

        // Switched back and forth is no change: the chip's later value stays.
        open();
        // The sheet opened on the tools value the chips left, which is off. That is its starting
        // point for telling what the user changed.
        QVERIFY(!child<ToggleSwitch>("tools")->isChecked());
        ConversationPatch chip;
        chip.toolsEnabled = true;
        edit(chip);
        // The store now says on while the sheet started from off. Two clicks bring the switch back
        // to off, its starting value, so Save must leave the column alone. Writing the shown value
        // would turn the tools off again.
        QTest::mouseClick(child<ToggleSwitch>("tools"), Qt::LeftButton);
        // Shows that the first click landed; two clicks that both missed would otherwise pass
        // unnoticed.
        QVERIFY(child<ToggleSwitch>("tools")->isChecked());
        QTest::mouseClick(child<ToggleSwitch>("tools"), Qt::LeftButton);
        save();
        QVERIFY(row().toolsEnabled);
    }

    // A control the user changed is written, over a chip's change of the same column.
    void changedControlsWin()
    {
        store(0.9, std::nullopt, true);
        open();
        QTest::mouseClick(child<ToggleSwitch>("tools"), Qt::LeftButton);
        // Picked by the item's data, the value that is stored, and not by its label.
        child<QComboBox>("thinking")->setCurrentIndex(child<QComboBox>("thinking")->findData(QStringLiteral("low")));
        ConversationPatch chips;
        chips.toolsEnabled = true;
        chips.reasoningEffort = std::optional<QString>(QStringLiteral("high"));
        chips.thinkingEnabled = false;
        edit(chips);
        save();
        const Conversation after = row();
        QVERIFY(!after.toolsEnabled);
        QCOMPARE(after.reasoningEffort, std::optional<QString>(QStringLiteral("low")));
        // Choosing a level writes the effort and the flag together, so the chip's false is
        // overwritten too.
        QVERIFY(after.thinkingEnabled);
    }

    void savingWithNoChangeWritesOnlyTheTime()
    {
        store();
        const Conversation before = row();
        open();
        save();
        const Conversation after = row();
        // Strictly later, which is certain because store() dates the row with opened().
        QVERIFY(after.updatedAt > before.updatedAt);
        // Copying the new time into the old row lets one comparison cover the whole conversation,
        // without a list of columns to keep up to date.
        Conversation expected = before;
        expected.updatedAt = after.updatedAt;
        QCOMPARE(after, expected);
    }

    void closingWithoutSaveWritesNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("Escape") << "escape";
    }

    void closingWithoutSaveWritesNothing()
    {
        QFETCH(QString, how);
        store();
        const Conversation before = row();
        open();
        type("title", QStringLiteral("Never saved"));
        type("maxTokens", QStringLiteral("77"));
        QTest::mouseClick(child<ToggleSwitch>("tools"), Qt::LeftButton);
        // Entry 0 is the default, which is what a row without an effort shows, so entry 1 is a
        // real change.
        child<QComboBox>("thinking")->setCurrentIndex(1);

        // A click outside keeps the edits on screen.
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(4, 4));
        kv::test::drainEvents(); // a dismissal would be handled by now
        // Nothing happening cannot be waited for, so this is checked once, after the events have
        // been handled.
        QVERIFY(sheet());

        if (how == QLatin1String("cancel"))
            QTest::mouseClick(child<QPushButton>("cancel"), Qt::LeftButton);
        else
            QTest::keyClick(child<QLineEdit>("title"), Qt::Key_Escape);
        QTRY_VERIFY(m_closed);
        QCOMPARE(DialogHost::of(m_window.get())->openCount(), 0);
        // Lets any write still in the queue reach the store, so that an unwanted one would be seen
        // by the comparison.
        waitTask(db()->drain());
        QCOMPARE(row(), before);
    }

    // The call has to end by itself for an id that has no row, since there is no sheet a user
    // could close.
    void missingConversationOpensNothing()
    {
        bool done = false;
        (void)showAndMark(m_window->centralWidget(), QStringLiteral("gone"), &done);
        QTRY_VERIFY(done);
        QCOMPARE(DialogHost::of(m_window.get())->openCount(), 0);
    }
};

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_MAIN(TestChatSettingsSheet)
#include "tst_chat_settings_sheet_gui.moc"
